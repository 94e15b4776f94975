// The page's state and what every layer above may ask of it: a render, a dialog, a save. Nothing here builds
// markup or talks to the backend's commands; saving reaches the host's bridge directly, being the store's own
// persistence.

import {
  defaultDocument,
  type Attachment,
  type Conversation,
  type LumenDocument,
  type Message,
} from '../base/document.ts';
import { DocumentJson } from '../base/document-json.ts';
import { bareErrorText, toBackendError } from '../base/errors.ts';
import { getHost, PREVIEW_KEY } from '../base/host.ts';
import type { PreparedAnswer } from '../base/prepared.ts';

export type RequestKind = 'chat' | 'grammar' | 'pastes';
export interface ActiveRequest {
  id: string;
  chat: string;
  kind: RequestKind;
  text: string;
}

export type MainView = 'home' | 'chat' | 'history';
/** The dialogs that cover the main view; one at a time. */
export type Modal =
  'rename' | 'delete' | 'menu' | 'settings' | 'models' | 'licenses' | 'grammar' | 'pastes' | 'pdf' | 'preview';

/** A PDF of more pages than are sent at once, waiting for the student to name the pages. */
export interface PdfChoice {
  name: string;
  total: number;
  value: string;
  error: string;
  resolve: ((pages: number[] | null) => void) | null;
  cancel: () => void;
}

/** The History list shows this many rows at first, and this many more on each Show more: a year of conversations
 * is thousands, and the list's cost (its build, its search, its mascots' motions) follows what it shows. */
export const HISTORY_PAGE_ROWS = 50;

export function initialState() {
  return {
    document: defaultDocument() as LumenDocument,
    loaded: false,
    loadFailed: false,
    /** Home is shown from the first conversations while the others still arrive; saving waits for all of them. */
    loadingRest: false,
    /** The status line; empty when nothing is to be said. */
    statusText: '',
    /** The one generation that may run at a time (chat, writing check or prepared pastes). */
    activeRequest: null as ActiveRequest | null,
    view: {
      main: 'home' as MainView,
      modal: null as Modal | null,
      compact: false,
      frozen: false,
      /** Raised by every move to another view or dialog: a flow that waited drops a result meant for the old one. */
      navigationEpoch: 0,
      historyQuery: '',
      /** How many of the matching conversations the History list shows; it grows a page at a time. */
      historyShown: HISTORY_PAGE_ROWS,
      /** The conversation the rename or delete dialog is about. */
      targetConversation: '',
      hovered: false,
      hoverReopenSuppressed: false,
      composing: false,
    },
    /** The other application: its selected text, the field a reply or correction goes into, its clipboard. */
    context: {
      selectedText: '',
      destination: null as unknown,
      addToApp: false,
      snapshotting: false,
      canRestoreClipboard: false,
    },
    dictation: { active: false, epoch: 0 },
    attachments: {
      attaching: false,
      pdfChoice: null as PdfChoice | null,
      preview: null as Attachment | null,
    },
    keys: {
      /** Which key providers hold a saved key. */
      status: {} as Record<string, boolean>,
      editing: '',
      saving: '',
    },
    models: { list: [] as string[], loading: false, error: '', filter: '', ticket: 0, manualEntry: false },
    settingsView: { displayNames: [] as string[], licensesText: '' },
    grammar: { original: '', corrected: '' },
    pastes: {
      prepared: new Map<string, PreparedAnswer[]>(),
      queueActive: false,
      instruction: '',
      includeSelection: true,
      sources: new Set<string>(),
    },
    render: { lastKey: '', messageHtmlCache: new Map<string, { text: string; html: string }>() },
  };
}

export type PageState = ReturnType<typeof initialState>;

/** The one page-state object. */
export const state: PageState = initialState();

export const SAVE_DELAY_MS = 180;
/** While a reply streams, its text is saved this often at most: the save writes the whole history, and a delta
 * arrives every few milliseconds. A kill loses at most this much of the reply; the student's own edits still save
 * after SAVE_DELAY_MS. */
export const STREAM_SAVE_MIN_MS = 3000;
// A slow disk or a long history makes each save dearer: the wait grows with it, so streaming keeps saving to a
// bounded share of the machine.
const STREAM_SAVE_FACTOR = 8;

// ---- what the shell does for the layers below it ----------------------------------------------------------------
//
// The render cycle and the dialogs belong to the shell, which imports every feature; features and views reach them
// through these, installed by main.ts at start-up.

export interface ShellHooks {
  render(): void;
  openModal(name: Modal): Promise<void>;
  closeModal(): void;
}

let shell: ShellHooks = {
  render() {},
  openModal: async () => {},
  closeModal() {},
};

export function connectShell(hooks: ShellHooks): void {
  shell = hooks;
}

/** Renders the shell now (a render during an IME composition waits for its end). */
export function requestRender(): void {
  shell.render();
}

export function requestModal(name: Modal): Promise<void> {
  return shell.openModal(name);
}

export function requestModalClose(): void {
  shell.closeModal();
}

export function showError(error: unknown): void {
  state.statusText = bareErrorText(error);
  shell.render();
}

// ---- saving -----------------------------------------------------------------------------------------------------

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
let streamSaveTimer: ReturnType<typeof setTimeout> | undefined;
/** How long the latest save took, from its start to the files on disk. */
let lastSaveMs = 0;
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
      // This save takes every change made until now: a timer still pending for some of them would only write the
      // same document again after it.
      clearTimers();
      const started = performance.now();
      const pieces = documentJson.parts(state.document);
      const detail = { serialise: performance.now() - started, reused: documentJson.reused };
      return saveDocumentText(pieces).then(() => {
        lastSaveMs = performance.now() - started;
        // The latest save's duration, from the timer firing to the files on disk, for the save benchmark; one entry
        // is kept so a long session does not grow the timeline.
        performance.clearMeasures('lumen-save');
        performance.measure('lumen-save', { start: fired, end: performance.now(), detail });
      });
    })
    .catch(showError);
}

function clearTimers(): void {
  clearTimeout(saveTimer);
  saveTimer = undefined;
  clearTimeout(streamSaveTimer);
  streamSaveTimer = undefined;
}

// A change made while the rest of the history still arrives: it is saved once all of it is in memory, as nothing may
// be written over the saved history before then.
let changedWhileLoading = false;

let wholeHistory: () => void = () => {};
const historyInMemory = new Promise<void>((resolve) => (wholeHistory = resolve));

/** The whole history is in memory: saving is allowed, and a change made meanwhile is saved now. */
export function historyLoaded(): void {
  state.loadingRest = false;
  state.loaded = true;
  if (changedWhileLoading) {
    changedWhileLoading = false;
    scheduleSave();
  }
  wholeHistory();
}

export function scheduleSave(): void {
  if (state.loadingRest) changedWhileLoading = true;
  if (!state.loaded || state.loadFailed || saveTimer !== undefined) return;
  saveTimer = setTimeout(() => {
    saveTimer = undefined;
    queueSave(performance.now());
  }, SAVE_DELAY_MS);
}

/** A save for text a reply streamed into `conversation`: it waits a few seconds, or several times as long as the
 * last save took. A save scheduled meanwhile for anything else takes the reply's text with it. */
export function scheduleStreamSave(conversation: Conversation): void {
  changed(conversation);
  if (state.loadingRest) changedWhileLoading = true;
  if (!state.loaded || state.loadFailed || saveTimer !== undefined || streamSaveTimer !== undefined) return;
  streamSaveTimer = setTimeout(
    () => {
      streamSaveTimer = undefined;
      queueSave(performance.now());
    },
    Math.max(STREAM_SAVE_MIN_MS, STREAM_SAVE_FACTOR * lastSaveMs),
  );
}

/** Resolves when every save taken so far has finished (used by flows and tests that must not race a save). */
export function savesSettled(): Promise<void> {
  return saveChain;
}

/** Starts a save whose timer is still pending at once, and resolves when the document in memory is on disk (or its
 * save failed): what the host waits for before the program ends (for a bounded time). */
export function flushSaves(): Promise<void> {
  // A change made while the rest of the history arrives is saved once it is all in memory, even at the end.
  if (state.loadingRest) return historyInMemory.then(flushSaves);
  if (saveTimer !== undefined || streamSaveTimer !== undefined) {
    clearTimers();
    queueSave(performance.now());
  }
  return saveChain;
}

/** Says that `conversation` was edited since the last save, so the next save writes it again. A save reuses the
 * text of every conversation not named here since its last save, so each edit of a conversation calls this (or
 * `touch`, or `scheduleStreamSave`) after making it. */
export function changed(conversation: Conversation): void {
  documentJson.changed(conversation);
}

/** A conversation was edited: it moves to the front of the recents and is saved soon. */
export function touch(conversation?: Conversation): void {
  const target = conversation ?? current();
  target.updated = Date.now();
  changed(target);
  scheduleSave();
}

export function current(): Conversation {
  const doc = state.document;
  return doc.conversations.find((c) => c.id === doc.current) ?? doc.conversations[0];
}

/** The reply a conversation's deltas go into: its last reply still streaming. */
export function streamingReply(chat: string): Message | undefined {
  const messages = state.document.conversations.find((c) => c.id === chat)?.messages ?? [];
  for (let i = messages.length - 1; i >= 0; i--) {
    if (messages[i].role === 'assistant' && messages[i].status === 'streaming') return messages[i];
  }
  return undefined;
}

export function settings() {
  return state.document.settings;
}

export function isBusy(): boolean {
  return state.activeRequest !== null || state.attachments.attaching || state.context.snapshotting;
}
