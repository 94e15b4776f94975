// The page's one path to the backend, the page state, the status line and debounced saving.
//
// Host bridge contract (injected by each platform's host before this script runs; its presence means in-app mode):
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
//     beforeQuit?(handler)        -> optional; the host calls handler() when the program is about to end and waits
//                                    (for a bounded time) for the promise it returns
//     listen(event, handler)      -> subscribes handler(payload) to a backend event
//     focusWindow()               -> asks for focus for the current window
//     onDragDrop(handler)         -> handler({type}) with type "enter", "over", "drop" or "leave"
//     platform?                   -> "windows" or "linux": the system the host runs on (Windows when absent)
//     dictationLanguages?         -> the language tags the host's speech recognizer accepts besides "Automatic"
//                                    (the full list of the Settings view when absent)
//   }

import { defaultDocument, type Conversation, type LumenDocument } from './document.ts';
import { DocumentJson } from './document-json.ts';

export interface PieceReuse {
  /** This call's number; the host keeps its pieces under it once it answered. */
  id: number;
  /** The answered call whose pieces may be reused, or -1. */
  base: number;
  /** For each piece, the index of the identical piece in `base`, or -1. */
  same: number[];
}

export interface LumenHost {
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  invokeRaw?(name: string, argsJson: string | readonly string[], reuse?: PieceReuse): Promise<unknown>;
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

export type RequestKind = 'chat' | 'grammar' | 'pastes';
export interface ActiveRequest {
  id: string;
  chat: string;
  kind: RequestKind;
  text: string;
}
export interface PreparedAnswer {
  id: string;
  label: string;
  text: string;
  included: boolean;
  sent: boolean;
}

export type MainView = 'home' | 'chat' | 'history';

export function initialState() {
  return {
    document: defaultDocument() as LumenDocument,
    loaded: false,
    loadFailed: false,
    mainView: 'home' as MainView,
    modal: '',
    compact: false,
    frozen: false,
    statusText: '',
    activeRequest: null as ActiveRequest | null,
    attaching: false,
    snapshotting: false,
    dictating: false,
    dictationEpoch: 0,
    navigationEpoch: 0,
    selectedText: '',
    destination: null as unknown,
    addToApp: false,
    canRestoreClipboard: false,
    keyStatus: {} as Record<string, boolean>,
    displayNames: [] as string[],
    modelList: [] as string[],
    modelsLoading: false,
    modelsError: '',
    modelFilter: '',
    modelsTicket: 0,
    editingKeyProvider: '',
    savingKeyProvider: '',
    manualModelEntry: false,
    historyQuery: '',
    grammarOriginal: '',
    grammarCorrected: '',
    preparedPastes: new Map<string, PreparedAnswer[]>(),
    queueActive: false,
    pastesInstruction: '',
    includeSelection: true,
    pasteSources: new Set<string>(),
    pdfChoice: null as null | { cancel?: () => void; value?: string; [k: string]: unknown },
    previewAttachment: null as unknown,
    targetConversation: '',
    licensesText: '',
    hovered: false,
    hoverReopenSuppressed: false,
    composing: false,
    lastRenderKey: '',
    messageHtmlCache: new Map<string, { text: string; html: string }>(),
  };
}

export type PageState = ReturnType<typeof initialState>;

/** The one page-state object. */
export const state: PageState = initialState();

export const PREVIEW_KEY = 'lumen-preview';
export const PREVIEW_UNAVAILABLE = 'Open the Windows app to use this feature.';
export const SAVE_DELAY_MS = 180;

export function getHost(): LumenHost | undefined {
  return typeof window === 'undefined' ? undefined : window.lumenHost;
}

export const inApp = (): boolean => getHost() !== undefined;

/** A failure reported by the backend: its sentence is shown as it stands, never prefixed. */
export class BackendError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'BackendError';
  }
}

function toBackendError(reason: unknown): BackendError {
  if (reason instanceof BackendError) return reason;
  if (reason instanceof Error) return new BackendError(reason.message);
  return new BackendError(typeof reason === 'string' ? reason : String(reason));
}

/** The text a flow that keeps the full failure shows: the backend's sentence unchanged; "Error: " and the message
 * for the page's own checks (plain Error); the engine's kind and message for decoder failures (TypeError,
 * SyntaxError, DOMException names such as EncodingError). */
export function fullErrorText(error: unknown): string {
  if (error instanceof BackendError) return error.message;
  if (error instanceof Error || (typeof DOMException !== 'undefined' && error instanceof DOMException)) {
    return `${error.name}: ${error.message}`;
  }
  return String(error);
}

/** The bare message, for showError. */
export function bareErrorText(error: unknown): string {
  if (error instanceof Error || (typeof DOMException !== 'undefined' && error instanceof DOMException)) {
    return error.message;
  }
  return String(error);
}

// render is installed by main.ts: the bridge sits under every view module and must not import them.
let renderHook: () => void = () => {};
export function setRenderHook(hook: () => void): void {
  renderHook = hook;
}
export function requestRender(): void {
  renderHook();
}

export function showError(error: unknown): void {
  state.statusText = bareErrorText(error);
  renderHook();
}

const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

export async function callBackend(name: string, args: Record<string, unknown> = {}): Promise<any> {
  const host = getHost();
  if (!host) return previewAnswer(name, args);
  let result: unknown;
  try {
    result = await host.invoke(name, args);
  } catch (reason) {
    throw toBackendError(reason);
  }
  if (name === 'native_action' && isRecord(result) && 'canRestore' in result) {
    state.canRestoreClipboard = Boolean(result.canRestore);
  }
  return result;
}

async function previewAnswer(name: string, args: Record<string, unknown>): Promise<unknown> {
  switch (name) {
    case 'save_state':
      localStorage.setItem(PREVIEW_KEY, JSON.stringify(args.state));
      return null;
    case 'load_state': {
      const stored = localStorage.getItem(PREVIEW_KEY);
      return stored === null ? null : JSON.parse(stored);
    }
    case 'key_status':
      return {};
    case 'displays':
      return ['Preview display'];
    case 'resize':
    case 'set_context_shortcut':
    case 'set_queue':
      return null;
    case 'native_action':
      if (args.action === 'copy') {
        await navigator.clipboard.writeText(String(args.text ?? ''));
        return { status: 'Copied' };
      }
      break;
  }
  throw new Error(PREVIEW_UNAVAILABLE);
}

// Pieces shorter than this always travel: looking them up costs more than sending them.
const REUSE_MIN_LENGTH = 1024;

/** The pieces of the last save the host answered, by text, with their places. */
let answeredSave: { id: number; places: Map<string, number> } | null = null;
let saveNumber = 0;

/** save_state with the document already serialised: the text is the snapshot, taken once when the save starts. */
async function saveDocumentText(pieces: string[]): Promise<void> {
  const host = getHost();
  if (!host) {
    localStorage.setItem(PREVIEW_KEY, pieces.join(''));
    return;
  }
  try {
    if (host.invokeRaw) {
      const texts = ['{"state":', ...pieces, '}'];
      const id = ++saveNumber;
      const base = answeredSave;
      const same = texts.map((text) =>
        base !== null && text.length >= REUSE_MIN_LENGTH ? (base.places.get(text) ?? -1) : -1,
      );
      answeredSave = null;
      await host.invokeRaw('save_state', texts, { id, base: base?.id ?? -1, same });
      const places = new Map<string, number>();
      texts.forEach((text, at) => {
        if (text.length >= REUSE_MIN_LENGTH) places.set(text, at);
      });
      answeredSave = { id, places };
    } else {
      await host.invoke('save_state', { state: JSON.parse(pieces.join('')) });
    }
  } catch (reason) {
    throw toBackendError(reason);
  }
}

let saveTimer: ReturnType<typeof setTimeout> | undefined;
const documentJson = new DocumentJson();
let saveChain: Promise<void> = Promise.resolve();
// A save is waiting behind the one in flight. It takes the document when its turn comes, so it writes every change
// made until then: edits made while one save runs cost one more save, not one each.
let saveWaiting = false;

function queueSave(fired: number): void {
  if (saveWaiting) return;
  saveWaiting = true;
  saveChain = saveChain
    .then(() => {
      saveWaiting = false;
      const started = performance.now();
      const pieces = documentJson.parts(state.document);
      const detail = { serialise: performance.now() - started, reused: documentJson.reused };
      return saveDocumentText(pieces).then(() => {
        // The latest save's duration, from the timer firing to the files on disk, for the save benchmark; one entry
        // is kept so a long session does not grow the timeline.
        performance.clearMeasures('lumen-save');
        performance.measure('lumen-save', { start: fired, end: performance.now(), detail });
      });
    })
    .catch(showError);
}

export function scheduleSave(): void {
  if (!state.loaded || state.loadFailed || saveTimer !== undefined) return;
  saveTimer = setTimeout(() => {
    saveTimer = undefined;
    queueSave(performance.now());
  }, SAVE_DELAY_MS);
}

/** Resolves when every save taken so far has finished (used by flows and tests that must not race a save). */
export function savesSettled(): Promise<void> {
  return saveChain;
}

/** Starts a save whose timer is still pending at once, and resolves when the document in memory is on disk (or its
 * save failed): what the host waits for before the program ends. */
export function flushSaves(): Promise<void> {
  if (saveTimer !== undefined) {
    clearTimeout(saveTimer);
    saveTimer = undefined;
    queueSave(performance.now());
  }
  return saveChain;
}

// The host waits for the saves in flight before the program ends.
getHost()?.beforeQuit?.(flushSaves);

export function touch(conversation?: Conversation): void {
  const target = conversation ?? current();
  target.updated = Date.now();
  scheduleSave();
}

export function current(): Conversation {
  const doc = state.document;
  return doc.conversations.find((c) => c.id === doc.current) ?? doc.conversations[0];
}

export function settings() {
  return state.document.settings;
}

export function isBusy(): boolean {
  return state.activeRequest !== null || state.attaching || state.snapshotting;
}
