// The Linux desktop host's transport: WebKitGTK script message handlers, and POSTs to the app's own origin.
//
// Ordinary calls go through the message handler, whose promise the host settles with the result or rejects with
// the failure sentence; a large answer (load_state) comes first in parts handed to the page one task each. Large
// arguments (invokeRaw, used for the whole-document save) go as POSTs instead: the host reads the bodies off its
// UI thread, and a large call is cut into pieces, so the page's own main thread is never held for long and the
// island keeps animating while tens of megabytes move. Drags are seen by the window itself, which tells the page.

import { createHost, failure, installHost, type DragType, type Transport } from './shared.ts';

interface MessageHandler {
  postMessage(message: string): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
  }
}

// Characters per POST body. The engine copies a body out on the page's main thread, a few milliseconds per piece
// of this size here, so the page stays responsive however large the call.
const PIECE = 256 * 1024;
// Pieces in flight at once: the host reads one while the page sends the next.
const IN_FLIGHT = 2;

// Random, so a reloaded page cannot meet the pieces its previous life left half sent.
function transferId(): number {
  const [high, low] = crypto.getRandomValues(new Uint32Array(2));
  return (high & 0x1fffff) * 0x100000000 + low;
}

async function send(address: string, bodyText: string): Promise<string> {
  let response: Response;
  try {
    response = await fetch(address, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: bodyText,
    });
  } catch (reason) {
    throw failure(reason);
  }
  const text = await response.text();
  if (!response.ok) throw new Error(text);
  return text;
}

// Cuts consecutive texts into pieces of at most PIECE characters. Short texts are joined (the engine keeps a
// concatenation as a rope until the piece is sent, so only that piece is copied); long ones are cut, never between
// the two halves of a surrogate pair, which would not survive the conversion of each piece to UTF-8. Each text
// holds whole characters, so a piece may end wherever a text ends.
function cut(texts: readonly string[]): string[] {
  const pieces: string[] = [];
  let piece = '';
  for (let text of texts) {
    while (piece.length + text.length > PIECE) {
      let end = PIECE - piece.length;
      const last = text.charCodeAt(end - 1);
      if (last >= 0xd800 && last <= 0xdbff) end -= 1;
      pieces.push(piece + text.slice(0, end));
      piece = '';
      text = text.slice(end);
    }
    piece += text;
  }
  if (piece !== '' || pieces.length === 0) pieces.push(piece);
  return pieces;
}

// `texts` are consecutive pieces of one call's JSON text.
async function post(texts: readonly string[]): Promise<unknown> {
  let total = 0;
  for (const text of texts) total += text.length;
  let text: string;
  if (total <= PIECE) {
    text = await send('/__lumen/invoke', texts.join(''));
  } else {
    // A few pieces in flight, the next sent as one is answered, so the page's main thread gets its turn between
    // them. Every piece is answered with nothing except the one that completed the call, which carries its answer.
    const transfer = transferId();
    const pieces = cut(texts);
    let failed: unknown = null;
    let active = 0;
    let wake: (() => void) | null = null;
    const sent: Promise<void>[] = [];
    text = '';
    for (let part = 0; part < pieces.length && failed === null; part++) {
      active += 1;
      const address = `/__lumen/invoke?transfer=${transfer}&part=${part}&parts=${pieces.length}`;
      const request = send(address, pieces[part]).then(
        (answer) => {
          if (answer !== '') text = answer;
        },
        (reason) => {
          if (failed === null) failed = reason;
        },
      );
      sent.push(
        request.then(() => {
          active -= 1;
          if (wake) wake();
        }),
      );
      if (active >= IN_FLIGHT) await new Promise<void>((resolve) => (wake = resolve));
      wake = null;
    }
    await Promise.all(sent);
    if (failed !== null) throw failed;
    // Every call's answer is JSON text; none means the call never ran (its pieces were dropped on the way).
    if (text === '') throw new Error('The call was lost on its way to Lumen. Please try again.');
  }
  return text === '' ? null : JSON.parse(text);
}

// Between the conversations of one group of a large answer.
const APART = String.fromCharCode(1);

// The host calls these by name with JSON it produced itself; they cannot be replaced by the page.
function define(name: string, value: (...args: never[]) => unknown): void {
  Object.defineProperty(window, name, { value });
}

const handlers = window.webkit?.messageHandlers;
const channel = handlers?.lumen;
if (!window.lumenHost && channel) {
  const focusChannel = handlers.lumenFocus;
  const transport: Transport = {
    platform: 'linux',
    // The history comes as a response body, read as it arrives, not as strings the host converts for the page.
    historyAddress: '/__lumen/history',
    // The native helper's recognizer carries one acoustic model, US English.
    dictationLanguages: ['en-US'],
    send(id, texts, large) {
      const answer = large ? post(texts) : channel.postMessage(texts.join(''));
      answer.then(
        (result) => inbound.answer(id, result),
        (reason) => inbound.fail(id, reason),
      );
    },
    focusWindow() {
      return focusChannel ? focusChannel.postMessage('') : Promise.resolve(null);
    },
  };
  const { host, inbound } = createHost(transport);

  // Called by the host with the event name and its payload as JSON text.
  define('__lumenDeliver', (name: string, payloadJson: string) => inbound.event(name, () => JSON.parse(payloadJson)));
  // Called by the host with each piece of a large answer, one task each, so the page keeps its turns while tens of
  // megabytes arrive.
  define('__lumenPiece', (id: number, text: string) => inbound.piece(id, text));
  // A history comes as its frame (its conversations array emptied), then its conversations in groups (one string,
  // the conversations apart by U+0001, which JSON text never holds raw), each read on its own as it arrives.
  define('__lumenFrame', (id: number, frame: string, key: string) => inbound.frame(id, JSON.parse(frame), key));
  define('__lumenElements', (id: number, texts: string) =>
    inbound.elements(
      id,
      texts.split(APART).map((text) => JSON.parse(text)),
    ),
  );
  define('__lumenDrag', (type: DragType) => inbound.drag(type));
  // Called by the host before the program ends; it waits (for a bounded time) for the answer.
  define('__lumenBeforeQuit', () => inbound.quit());
  installHost(host);
}
