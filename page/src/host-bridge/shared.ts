// What every desktop host's bridge script does the same way: call ids and the answers waiting for them, events
// and drag notifications handed to the page's handlers, quit handlers, large answers that arrive in parts, and
// saves that reuse the pieces of the previous one. A host's transport (linux.ts, windows.ts) says only how a
// call's text goes out and how answers, events and notifications come back in.
//
// Each host's entry is bundled on its own into one script that the host injects before the page's own script
// runs; window.lumenHost is what tells the page it runs inside the application.

import type { HistoryLoad, HistoryRest, LumenHost, PieceReuse } from '../base/host.ts';

export type DragType = 'enter' | 'over' | 'drop' | 'leave';

export interface Transport {
  readonly platform: 'linux' | 'windows';
  /** The language tags the host's speech recognizer accepts, when it is not every language of the settings. */
  readonly dictationLanguages?: readonly string[];
  /**
   * Sends call `id`, whose text is the concatenation of `texts` (each of whole characters). `large` marks the
   * page's big calls (invokeRaw), which a transport may move another way. The answer comes back through
   * `Inbound.answer` or `Inbound.fail`, however it arrives.
   */
  send(id: number, texts: readonly string[], large: boolean): void;
  focusWindow(): Promise<unknown>;
  /** Where the host serves the saved history as a response body (readHistory), when it does. */
  readonly historyAddress?: string;
}

/** How a transport hands the page what the host sends it. */
export interface Inbound {
  /** The result of call `id`. */
  answer(id: number, result: unknown): void;
  /** The failure of call `id`: its sentence, or what the transport failed with. */
  fail(id: number, reason: unknown): void;
  /** Part of a large answer: a piece of its JSON text. */
  piece(id: number, text: string): void;
  /** Part of a large answer: the answer with the array at `key` emptied, the array's elements following. */
  frame(id: number, frame: Record<string, unknown>, key: string): void;
  /** Part of a large answer: elements of the frame's array, in order. */
  elements(id: number, elements: readonly unknown[]): void;
  /** A backend event; `payload` is read only when someone listens. */
  event(name: string, payload: () => unknown): void;
  drag(type: DragType): void;
  /** Runs the quit handlers; settles once every one of them has. */
  quit(): Promise<null>;
}

// What a host answers when it no longer holds the pieces a call refers to (it restarted, or the last call
// failed): the call is sent again whole.
export const REUSE_REFUSED = 'The pieces of the previous call are not held.';
// Starts a call that reuses pieces of an earlier one. JSON text never holds a raw control character, so it cannot
// occur inside one.
export const MARK = String.fromCharCode(1);

export const failure = (reason: unknown): Error =>
  reason instanceof Error ? reason : new Error(typeof reason === 'string' ? reason : String(reason));

// A handler that throws must not keep the others from hearing; its error still reaches the console.
function deliver<T>(handler: (payload: T) => void, payload: T): void {
  try {
    handler(payload);
  } catch (error) {
    setTimeout(() => {
      throw error;
    });
  }
}

interface Waiting {
  resolve(result: unknown): void;
  reject(reason: Error): void;
  texts: string[];
  frame?: Record<string, unknown>;
  key: string;
  elements: unknown[];
}

/** Builds the host object over `transport` and answers it with the entry points the transport delivers to. */
export function createHost(transport: Transport): { host: LumenHost; inbound: Inbound } {
  const waiting = new Map<number, Waiting>();
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const dragHandlers: ((payload: { type: string }) => void)[] = [];
  const quitHandlers: (() => unknown)[] = [];
  let nextId = 1;
  // The history is asked for as the document starts, so the host's answer overlaps the page's own script; the page
  // takes it when its boot asks. What the backend says while loading it (a notice) may then come before the page
  // listens: until the page has taken the history, an event nobody hears yet waits for its first listener.
  let early: Promise<HistoryLoad> | null = null;
  let holding = transport.historyAddress !== undefined;
  const held = new Map<string, unknown[]>();
  if (transport.historyAddress) {
    early = readHistory(transport.historyAddress);
    // Its failure is the page's to show once it asks; until then it is no unhandled rejection.
    early.catch(() => {});
  }
  const loadState = (): Promise<HistoryLoad> => {
    const load = early ?? readHistory(transport.historyAddress!);
    early = null;
    holding = false;
    return load;
  };

  function call(texts: (id: number) => string[], large: boolean): Promise<unknown> {
    const id = nextId++;
    return new Promise((resolve, reject) => {
      waiting.set(id, { resolve, reject, texts: [], key: '', elements: [] });
      try {
        transport.send(id, texts(id), large);
      } catch (reason) {
        inbound.fail(id, reason);
      }
    });
  }

  const start = (id: number, name: string) => `{"id":${id},"cmd":${JSON.stringify(String(name))},"args":`;

  // MARK, a header naming the call and the reused pieces, then MARK before each piece that travels.
  function reusing(name: string, texts: readonly string[], save: number, base: number, same: readonly number[]) {
    return call((id) => {
      const out = [MARK, JSON.stringify({ id, cmd: String(name), save, base, same })];
      texts.forEach((text, at) => {
        if (same[at] < 0) out.push(MARK, text);
      });
      return out;
    }, true);
  }

  const host = {
    platform: transport.platform,
    ...(transport.historyAddress ? { loadState } : {}),
    ...(transport.dictationLanguages ? { dictationLanguages: Object.freeze([...transport.dictationLanguages]) } : {}),
    invoke(name: string, args: Record<string, unknown>) {
      const argsJson = JSON.stringify(args === undefined || args === null ? {} : args);
      return call((id) => [`${start(id, name)}${argsJson}}`], false);
    },
    async invokeRaw(name: string, argsJson: string | readonly string[], reuse?: PieceReuse) {
      const texts = Array.isArray(argsJson) ? argsJson.map(String) : [String(argsJson)];
      if (!reuse) return call((id) => [start(id, name), ...texts, '}'], true);
      const save = Number(reuse.id);
      const same = texts.map((_, at) => (reuse.base >= 0 ? Number(reuse.same[at] ?? -1) : -1));
      if (same.some((at) => at >= 0)) {
        try {
          return await reusing(name, texts, save, Number(reuse.base), same);
        } catch (reason) {
          if (!(reason instanceof Error) || reason.message !== REUSE_REFUSED) throw reason;
        }
      }
      return reusing(
        name,
        texts,
        save,
        -1,
        same.map(() => -1),
      );
    },
    beforeQuit(handler: () => unknown) {
      quitHandlers.push(handler);
    },
    listen(event: string, handler: (payload: unknown) => void) {
      const name = String(event);
      const set = listeners.get(name) ?? new Set();
      listeners.set(name, set);
      set.add(handler);
      const waited = held.get(name);
      held.delete(name);
      for (const payload of waited ?? []) deliver(handler, payload);
      return () => set.delete(handler);
    },
    focusWindow() {
      return transport.focusWindow();
    },
    onDragDrop(handler: (payload: { type: string }) => void) {
      dragHandlers.push(handler);
      return () => {
        const at = dragHandlers.indexOf(handler);
        if (at >= 0) dragHandlers.splice(at, 1);
      };
    },
  } satisfies LumenHost;

  const inbound: Inbound = {
    answer(id, result) {
      const call = waiting.get(id);
      if (!call) return;
      waiting.delete(id);
      // A large answer arrived beforehand in parts; this reply only says they are all here.
      if (result !== null && typeof result === 'object' && (result as { lumenPieces?: unknown }).lumenPieces === id) {
        if (call.frame !== undefined) {
          call.frame[call.key] = call.elements;
          call.resolve(call.frame);
          return;
        }
        let whole: unknown;
        try {
          whole = JSON.parse(call.texts.join(''));
        } catch (reason) {
          call.reject(failure(reason));
          return;
        }
        call.resolve(whole);
        return;
      }
      call.resolve(result === undefined ? null : result);
    },
    fail(id, reason) {
      const call = waiting.get(id);
      if (!call) return;
      waiting.delete(id);
      call.reject(failure(reason));
    },
    piece(id, text) {
      waiting.get(id)?.texts.push(text);
    },
    frame(id, frame, key) {
      const call = waiting.get(id);
      if (!call) return;
      call.frame = frame;
      call.key = String(key);
      call.elements = [];
    },
    elements(id, elements) {
      const call = waiting.get(id);
      if (call) for (const element of elements) call.elements.push(element);
    },
    event(name, payload) {
      const set = listeners.get(name);
      if (!set || set.size === 0) {
        if (holding) held.set(name, [...(held.get(name) ?? []), payload()]);
        return;
      }
      const value = payload();
      for (const handler of [...set]) deliver(handler, value);
    },
    drag(type) {
      for (const handler of [...dragHandlers]) deliver(handler, { type });
    },
    quit() {
      return Promise.allSettled(quitHandlers.map((handler) => Promise.resolve().then(handler))).then(() => null);
    },
  };

  return { host, inbound };
}

export const HISTORY_INCOMPLETE = 'The saved history did not arrive whole. Restart Lumen to read it again.';

async function linesAt(address: string): Promise<{ next(): Promise<string | null> }> {
  let response: Response;
  try {
    response = await fetch(address, { cache: 'no-store' });
  } catch (reason) {
    throw failure(reason);
  }
  if (!response.ok || !response.body) throw new Error(await response.text());
  return lineReader(response.body);
}

/**
 * Reads the saved history from the host's responses (hosts/common/history_body.h: lines of JSON text; the head at
 * `address` holds the frame, the order and Home's conversations, the rest at `address`/rest every other one). The
 * promise settles with the head read; the rest is asked for only when the page is ready for it. A failure's
 * status comes with its sentence as the body.
 */
export async function readHistory(address: string): Promise<HistoryLoad> {
  const head = await linesAt(address);
  const firstLine = await head.next();
  if (firstLine === null) throw new Error(HISTORY_INCOMPLETE);
  const frame = JSON.parse(firstLine);
  const orderLine = await head.next();
  if (orderLine === null) return { first: frame, rest: null };
  const order = JSON.parse(orderLine) as { count: number; first: number[] };
  const count = Number(order.count);
  const firstAt = order.first.map(Number);
  const firstOnes: { at: number; conversation: unknown }[] = [];
  for (let line = await head.next(); line !== null; line = await head.next()) {
    firstOnes.push({ at: firstAt[firstOnes.length], conversation: JSON.parse(line) });
  }
  if (firstOnes.length !== firstAt.length) throw new Error(HISTORY_INCOMPLETE);
  firstOnes.sort((a, b) => a.at - b.at);
  frame.conversations = firstOnes.map((one) => one.conversation);
  const rest = async (): Promise<HistoryRest> => {
    const lines = await linesAt(`${address}/rest`);
    const others: unknown[] = [];
    for (let line = await lines.next(); line !== null; line = await lines.next()) others.push(JSON.parse(line));
    if (others.length !== count - firstAt.length) throw new Error(HISTORY_INCOMPLETE);
    return { count, firstAt, others };
  };
  return { first: frame, rest: count > firstAt.length ? rest : null };
}

/** The lines of a UTF-8 body one at a time, each joined from the chunks it arrived in; null once it ended. */
function lineReader(body: ReadableStream<Uint8Array>): { next(): Promise<string | null> } {
  const reader = body.getReader();
  const decoder = new TextDecoder();
  const ready: string[] = [];
  let head = 0;
  let partial: string[] = [];
  let ended = false;
  const take = (text: string) => {
    const cut = text.split('\n');
    partial.push(cut[0]);
    for (let i = 1; i < cut.length; i++) {
      ready.push(partial.join(''));
      partial = [cut[i]];
    }
  };
  return {
    async next() {
      while (head >= ready.length) {
        if (ended) return null;
        const { value, done } = await reader.read();
        if (done) {
          take(decoder.decode());
          ended = true;
          // The last line has no break after it.
          if (partial.length > 1 || partial[0] !== '') ready.push(partial.join(''));
          partial = [];
        } else {
          take(decoder.decode(value, { stream: true }));
        }
      }
      const line = ready[head];
      ready[head++] = '';
      if (head === ready.length) {
        ready.length = 0;
        head = 0;
      }
      return line;
    },
  };
}

/** Makes `host` the page's window.lumenHost, fixed for the page's life. */
export function installHost(host: LumenHost): void {
  Object.defineProperty(window, 'lumenHost', { value: Object.freeze(host), enumerable: true });
}

/**
 * Watches file drags over the page through its own DOM events: enter and leave fire for every element crossed,
 * so a depth count finds the real ones. The default action (opening the file) is refused. A drop goes to
 * `dropped` with its files; the page hears of it once the host has them.
 */
export function watchFileDrags(drag: (type: DragType) => void, dropped: (files: FileList) => void): void {
  let depth = 0;
  const carriesFiles = (event: DragEvent) => !!event.dataTransfer && [...event.dataTransfer.types].includes('Files');
  const on = (type: string, listener: (event: DragEvent) => void) =>
    window.addEventListener(
      type,
      (event) => {
        if (carriesFiles(event as DragEvent)) listener(event as DragEvent);
      },
      true,
    );
  on('dragenter', (event) => {
    event.preventDefault();
    if (depth++ === 0) drag('enter');
  });
  on('dragover', (event) => {
    event.preventDefault();
    drag('over');
  });
  on('dragleave', () => {
    if (depth > 0 && --depth === 0) drag('leave');
  });
  on('drop', (event) => {
    event.preventDefault();
    depth = 0;
    dropped(event.dataTransfer!.files);
  });
}
