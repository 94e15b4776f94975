// The host bridge: the one object through which the page reaches the backend.
//
// Contract (injected by each platform's host before this script runs; its presence means in-app mode):
//
//   window.lumenHost = {
//     invoke(name, args)          -> Promise; resolves with the command's JSON result, rejects with its failure
//                                    sentence (a string, or an Error whose message is the sentence)
//     invokeRaw?(name, argsJson, reuse?)
//                                 -> Promise; optional, same contract, but the arguments arrive as the JSON text of
//                                    the argument object: one string, or an array of strings that are consecutive
//                                    pieces of it (each of whole characters: no surrogate pair split between two).
//                                    The page uses it for save_state, whose argument is the whole document (tens
//                                    of MB): the text is built once when the save starts
//                                    ('{"state":', the document's pieces, '}'), so a host that forwards strings
//                                    (fetch POST bodies, a postMessage string) can hand it to the command table
//                                    without the engine cloning and re-serialising an object graph, and without
//                                    the page copying the pieces into one string first.
//                                    `reuse` ({id, base, same}) lets a host send only what changed: this call's
//                                    pieces are kept by the host under `id` once it answered; `same[i]` is the
//                                    index of an identical piece in the answered call `base` (-1: none), so that
//                                    piece need not travel again. A host that no longer holds `base` sends every
//                                    piece instead; either way the command receives the same text.
//     loadState?()                -> optional; Promise of {first, rest}: the saved history as it arrives, for the
//                                    page's start. `first` is what load_state answers, except that its
//                                    conversations are only those Home shows (see HistoryLoad); rest() reads the
//                                    others. Rejects as invoke('load_state') would.
//     beforeQuit?(handler)        -> optional; the host calls handler() when the program is about to end and waits
//                                    (for a bounded time) for the promise it returns
//     listen(event, handler)      -> subscribes handler(payload) to a backend event
//     focusWindow()               -> asks for focus for the current window
//     onDragDrop(handler)         -> handler({type}) with type "enter", "over", "drop" or "leave"
//     platform?                   -> "windows" or "linux": the system the host runs on (Windows when absent)
//     dictationLanguages?         -> the language tags the host's speech recognizer accepts besides "Automatic"
//                                    (the full list of the Settings view when absent)
//   }

export interface PieceReuse {
  /** This call's number; the host keeps its pieces under it once it answered. */
  id: number;
  /** The answered call whose pieces may be reused, or -1. */
  base: number;
  /** For each piece, the index of the identical piece in `base`, or -1. */
  same: number[];
}

/** The conversations that came after Home's: `count` in all, `firstAt` the places in the saved array of those that
 * came first (in the order they came), `others` every other one in the array's order. */
export interface HistoryRest {
  count: number;
  firstAt: number[];
  others: unknown[];
}

export interface HistoryLoad {
  /** The saved document (null when none is stored) holding the conversations Home shows, in the array's order; all
   * of them when the history came whole. */
  first: unknown;
  /** Reads the rest; null when `first` is the whole document. */
  rest: (() => Promise<HistoryRest>) | null;
}

export interface LumenHost {
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  invokeRaw?(name: string, argsJson: string | readonly string[], reuse?: PieceReuse): Promise<unknown>;
  loadState?(): Promise<HistoryLoad>;
  beforeQuit?(handler: () => Promise<void>): unknown;
  listen(event: string, handler: (payload: unknown) => void): unknown;
  focusWindow(): unknown;
  onDragDrop(handler: (payload: { type: string }) => void): unknown;
  readonly platform?: string;
  readonly dictationLanguages?: readonly string[];
}

declare global {
  interface Window {
    lumenHost?: LumenHost;
  }
}

/** The host's bridge; none in the preview (the page opened in a browser on its own). */
export function getHost(): LumenHost | undefined {
  return typeof window === 'undefined' ? undefined : window.lumenHost;
}

export const inApp = (): boolean => getHost() !== undefined;

/** Where the preview keeps its document, in place of the state file. */
export const PREVIEW_KEY = 'lumen-preview';
