// The host bridge of the Linux desktop host, injected into the main frame before the page's own script runs.
// Its presence (window.lumenHost) is what tells the page it runs inside the application.
//
// Calls travel as one JSON string each way. Ordinary calls go through the WebKit message handler, whose promise
// the host settles with the result or rejects with the failure sentence; a large answer (load_state) comes first in
// pieces handed to the page one task each. Large arguments (invokeRaw, used for the whole-document save) go as
// POSTs to the app's own origin instead: the host reads the bodies off its UI thread, and a large call is cut into
// pieces, so the page's own main thread is never held for long and the island keeps animating while tens of
// megabytes move.
(() => {
  'use strict';
  if (window.lumenHost) return;

  const handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !handlers.lumen) return;
  const channel = handlers.lumen;
  const focusChannel = handlers.lumenFocus;

  const listeners = new Map();
  const dragHandlers = [];
  const quitHandlers = [];
  // Parts of large answers (a long history's load_state), by call id, until the call's reply says they are all here.
  const answers = new Map();
  let nextId = 1;

  const failure = (reason) =>
    reason instanceof Error ? reason : new Error(typeof reason === 'string' ? reason : String(reason));

  // Characters per POST body. The engine copies a body out on the page's main thread, a few milliseconds per
  // piece of this size here, so the page stays responsive however large the call.
  const PIECE = 256 * 1024;
  // Pieces in flight at once: the host reads one while the page sends the next.
  const IN_FLIGHT = 2;

  // Random, so a reloaded page cannot meet the pieces its previous life left half sent.
  function transferId() {
    const [high, low] = crypto.getRandomValues(new Uint32Array(2));
    return (high & 0x1fffff) * 0x100000000 + low;
  }

  async function send(address, bodyText) {
    let response;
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
  // holds whole characters (invokeRaw's contract), so a piece may end wherever a text ends.
  function cut(texts) {
    const pieces = [];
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
  async function post(texts) {
    let total = 0;
    for (const text of texts) total += text.length;
    let text;
    if (total <= PIECE) {
      text = await send('/__lumen/invoke', texts.join(''));
    } else {
      // A few pieces in flight, the next sent as one is answered, so the page's main thread gets its turn between
      // them. Every piece is answered with nothing except the one that completed the call, which carries its answer.
      const transfer = transferId();
      const pieces = cut(texts);
      let failed = null;
      let active = 0;
      let wake = null;
      const sent = [];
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
        if (active >= IN_FLIGHT) await new Promise((resolve) => (wake = resolve));
        wake = null;
      }
      await Promise.all(sent);
      if (failed !== null) throw failed;
      // Every call's answer is JSON text; none means the call never ran (its pieces were dropped on the way).
      if (text === '') throw new Error('The call was lost on its way to Lumen. Please try again.');
    }
    return text === '' ? null : JSON.parse(text);
  }

  // What a host answers when it no longer holds the pieces a call refers to (it restarted, or the last call
  // failed): the call is sent again whole.
  const REUSE_REFUSED = 'The pieces of the previous call are not held.';
  const MARK = '\u0001';

  // A call that reuses pieces of an earlier one: MARK, a header naming the call and the reused pieces, then MARK
  // before each piece that travels. JSON text never holds a raw control character, so MARK cannot occur inside.
  function reusing(name, texts, id, base, same) {
    const header = { id: nextId++, cmd: String(name), save: id, base, same };
    const out = [MARK, JSON.stringify(header)];
    texts.forEach((text, at) => {
      if (same[at] < 0) out.push(MARK, text);
    });
    return out;
  }

  function callText(name, argsJson) {
    return `{"id":${nextId++},"cmd":${JSON.stringify(String(name))},"args":${argsJson}}`;
  }

  const host = {
    platform: 'linux',
    // The native helper's recognizer carries one acoustic model, US English.
    dictationLanguages: Object.freeze(['en-US']),
    invoke(name, args) {
      const argsJson = JSON.stringify(args === undefined || args === null ? {} : args);
      const id = nextId;
      return channel.postMessage(callText(name, argsJson)).then(
        (result) => {
          // A large answer arrived beforehand in pieces; this reply only says it is complete.
          if (result !== null && typeof result === 'object' && result.lumenPieces === id) {
            const answer = answers.get(id);
            answers.delete(id);
            if (answer.frame === undefined) return JSON.parse(answer.texts.join(''));
            answer.frame[answer.key] = answer.elements;
            return answer.frame;
          }
          return result === undefined ? null : result;
        },
        (reason) => {
          answers.delete(id);
          return Promise.reject(failure(reason));
        },
      );
    },
    async invokeRaw(name, argsJson, reuse) {
      const texts = Array.isArray(argsJson) ? argsJson.map(String) : [String(argsJson)];
      if (!reuse) return post([`{"id":${nextId++},"cmd":${JSON.stringify(String(name))},"args":`, ...texts, '}']);
      const id = Number(reuse.id);
      const same = texts.map((_, at) => (reuse.base >= 0 ? Number(reuse.same[at] ?? -1) : -1));
      if (same.some((at) => at >= 0)) {
        try {
          return await post(reusing(name, texts, id, Number(reuse.base), same));
        } catch (reason) {
          if (!(reason instanceof Error) || reason.message !== REUSE_REFUSED) throw reason;
        }
      }
      const none = same.map(() => -1);
      return post(reusing(name, texts, id, -1, none));
    },
    beforeQuit(handler) {
      quitHandlers.push(handler);
    },
    listen(event, handler) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(handler);
      return () => listeners.get(name).delete(handler);
    },
    focusWindow() {
      return focusChannel ? focusChannel.postMessage('') : Promise.resolve(null);
    },
    onDragDrop(handler) {
      dragHandlers.push(handler);
      return () => {
        const at = dragHandlers.indexOf(handler);
        if (at >= 0) dragHandlers.splice(at, 1);
      };
    },
  };

  const deliver = (handler, payload) => {
    try {
      handler(payload);
    } catch (error) {
      setTimeout(() => {
        throw error;
      });
    }
  };

  // Called by the host with the event name and its payload as JSON text.
  Object.defineProperty(window, '__lumenDeliver', {
    value(name, payloadJson) {
      const set = listeners.get(name);
      if (!set) return;
      const payload = JSON.parse(payloadJson);
      for (const handler of [...set]) deliver(handler, payload);
    },
  });
  // Called by the host with each piece of a large answer, one task each, so the page keeps its turns while tens of
  // megabytes arrive.
  const answer = (id) => {
    if (!answers.has(id)) answers.set(id, { texts: [], frame: undefined, key: '', elements: [] });
    return answers.get(id);
  };
  Object.defineProperty(window, '__lumenPiece', {
    value(id, text) {
      answer(id).texts.push(text);
    },
  });
  // A history comes as its frame (its conversations array emptied), then its conversations in groups (one string,
  // the conversations apart by U+0001, which JSON text never holds raw), each read on its own as it arrives.
  Object.defineProperty(window, '__lumenFrame', {
    value(id, frame, key) {
      Object.assign(answer(id), { frame: JSON.parse(frame), key });
    },
  });
  Object.defineProperty(window, '__lumenElements', {
    value(id, texts) {
      const elements = answer(id).elements;
      for (const text of texts.split('\u0001')) elements.push(JSON.parse(text));
    },
  });
  Object.defineProperty(window, '__lumenDrag', {
    value(type) {
      for (const handler of [...dragHandlers]) deliver(handler, { type });
    },
  });
  // Called by the host before the program ends; it waits (for a bounded time) for the answer.
  Object.defineProperty(window, '__lumenBeforeQuit', {
    value() {
      return Promise.allSettled(quitHandlers.map((handler) => Promise.resolve().then(handler))).then(() => null);
    },
  });
  Object.defineProperty(window, 'lumenHost', { value: Object.freeze(host), enumerable: true });
})();
