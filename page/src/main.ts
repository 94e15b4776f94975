// Entry point: builds the skeleton, connects what lower layers call upward (the shell's render and dialogs, the
// render cycle's catch-up and opening, the features' render hooks, the host's quit flush), wires the page-wide
// listeners and backend events, and boots.

import { dispatch } from './shell/actions.ts';
import { attachDropped, captureWithContext, chooseFiles } from './features/attachments/attachments.ts';
import { callBackend } from './backend/backend.ts';
import { send } from './features/chat/chat.ts';
import { defaultDocument, normaliseLoaded, type Conversation } from './base/document.ts';
import { fullErrorText, toBackendError } from './base/errors.ts';
import { completeDocument } from './base/history-load.ts';
import { focusDraft } from './markup/focus.ts';
import { correctionStream, queueCorrectionText } from './features/grammar/stream.ts';
import { getHost, type HistoryLoad } from './base/host.ts';
import { collapse, createMotion, expand, setFilesOver, type ResizeFunction } from './features/motion/motion.ts';
import { closeModal, openModal, startNewChat } from './shell/navigation.ts';
import { isRecord } from './base/records.ts';
import { connectCatchUp } from './markup/message-html.ts';
import { connectOpening } from './render/opening.ts';
import { addRenderHook, finishCaughtUp, patchCaughtUp, render, renderKey, renderStreaming } from './render/render.ts';
import { stopRequest } from './backend/request.ts';
import { loadRich } from './markup/rich.ts';
import { chooseModel } from './features/settings/settings.ts';
import {
  connectShell,
  current,
  flushSaves,
  historyLoaded,
  scheduleSave,
  scheduleStreamSave,
  settings,
  showError,
  state,
  streamingReply,
} from './store/store.ts';
import { onFieldChange, onFieldInput } from './shell/fields.ts';
import { installTooltips } from './shell/tooltips.ts';
import { setDragOver } from './shell/views.ts';

function start(): void {
  const inApp = getHost() !== undefined;
  // Linux machines have none of the fonts the stack asks for first, and the engine asks its font matcher for each
  // of them, for every style, before it takes the system's own: there the stack starts with the system's.
  if (getHost()?.platform === 'linux') document.documentElement.classList.add('linux');
  const app = document.getElementById('app')!;
  app.innerHTML = '<div class="surface"><section id="lumen-shell" class="shell"></section></div>';
  const surface = app.querySelector<HTMLElement>('.surface')!;
  connectShell({ render, openModal, closeModal });
  connectCatchUp({ progress: patchCaughtUp, finished: finishCaughtUp });
  connectOpening({ render, key: renderKey });
  addRenderHook(correctionStream);
  // The host waits for the saves in flight before the program ends.
  getHost()?.beforeQuit?.(flushSaves);

  const resize: ResizeFunction = inApp
    ? (width, height, display) => callBackend('resize', { width, height, display })
    : async (width, height) => ({
        width: Math.min(width, window.innerWidth),
        height: Math.min(height, window.innerHeight),
      });
  createMotion(surface, resize);
  installTooltips(surface);

  registerListeners(app);
  boot(inApp).catch(showError);
}

async function boot(inApp: boolean): Promise<void> {
  if (!inApp) document.documentElement.classList.add('preview');
  // The backend may have something to say about the history it is about to hand over (an old key it had to
  // drop), so this listener is in place before the history is asked for.
  if (inApp) getHost()!.listen('notice', onNotice);
  let rest: HistoryLoad['rest'] = null;
  try {
    const history = await loadHistory();
    state.document = normaliseLoaded(history.first);
    rest = history.rest;
    state.keys.status = (await callBackend('key_status')) ?? {};
  } catch (error) {
    state.loadFailed = true;
    state.statusText = fullErrorText(error);
  }
  // With only Home's conversations in memory, nothing is saved until the others are in too.
  if (rest) state.loadingRest = true;
  else state.loaded = true;

  if (inApp) {
    const host = getHost()!;
    host.listen('generation-delta', onGenerationDelta);
    host.listen('context-request', () => void captureWithContext().catch(showError));
    // The tray's entries and a second start bring the window forward with the keyboard: it goes to the message box
    // (a dialog they open takes it itself), so the student can type at once without touching the mouse.
    host.listen(
      'navigate',
      (payload) =>
        void dispatch(String(payload))
          .then(() => {
            if (!state.view.modal) focusDraft();
          })
          .catch(showError),
    );
    host.listen('queue-sent', onQueueSent);
    host.listen('queue-error', onQueueError);
    host.onDragDrop(onDragDrop);
    try {
      await callBackend('set_context_shortcut', { enabled: Boolean(settings().contextShortcut) });
    } catch (error) {
      settings().contextShortcut = false;
      state.statusText = fullErrorText(error);
    }
  }
  render();
  focusDraft();
  // Start-up is measured to the first frame that shows the loaded home view: the mark lands after that frame paints.
  // Reply formatting is not part of that frame; it loads right after it.
  requestAnimationFrame(() =>
    setTimeout(() => {
      performance.mark('lumen-home-drawn');
      if (rest) void loadRest(rest, state.document.conversations.slice());
      loadRich().catch(showError);
    }, 0),
  );
}

/** The saved history: as it arrives where the host serves it so (Home's conversations first), else whole. A failure
 * reads as load_state's would. */
async function loadHistory(): Promise<HistoryLoad> {
  const host = getHost();
  if (!host?.loadState) return { first: await callBackend('load_state'), rest: null };
  try {
    return await host.loadState();
  } catch (reason) {
    throw asLoadFailure(reason);
  }
}

// The engine's own JSON failures keep their kind; anything else is the host's sentence.
const asLoadFailure = (reason: unknown) => (reason instanceof SyntaxError ? reason : toBackendError(reason));

/** The conversations after Home's, once Home is drawn. A history found damaged only now is handled as one found so
 * at the start: the default document, and nothing saved for as long as the page runs. */
async function loadRest(rest: NonNullable<HistoryLoad['rest']>, first: Conversation[]): Promise<void> {
  try {
    state.document = completeDocument(
      state.document,
      first,
      await rest().catch((reason) => {
        throw asLoadFailure(reason);
      }),
    );
  } catch (error) {
    state.loadFailed = true;
    state.document = defaultDocument();
    state.statusText = fullErrorText(error);
  }
  historyLoaded();
  render();
}

// ---- backend events -------------------------------------------------------------------------------------------

function onNotice(payload: unknown): void {
  if (typeof payload !== 'string' || payload === '') return;
  state.statusText = payload;
  if (state.loaded) render();
}

export function onGenerationDelta(payload: unknown): void {
  const request = state.activeRequest;
  if (!request || !isRecord(payload) || payload.id !== request.id) return;
  request.text += String(payload.text ?? '');
  if (request.kind === 'chat') {
    const conversation = state.document.conversations.find((c) => c.id === request.chat);
    const reply = streamingReply(request.chat);
    if (conversation && reply) {
      reply.text = request.text;
      scheduleStreamSave(conversation);
    }
    // A chat delta changes one bubble; it shows on the next frame together with the deltas that follow it.
    renderStreaming();
    return;
  }
  if (request.kind === 'grammar') {
    state.grammar.corrected = request.text;
    queueCorrectionText(String(payload.text ?? ''));
    // Like a chat reply, a correction shows on the next frame with the deltas that follow it.
    renderStreaming();
    return;
  }
  render();
}

function onQueueSent(payload: unknown): void {
  if (!isRecord(payload)) return;
  state.context.canRestoreClipboard = Boolean(payload.canRestore);
  const list = state.pastes.prepared.get(String(payload.session)) ?? [];
  const item = list.find((answer) => answer.id === payload.itemId);
  if (item) item.sent = true;
  if (payload.session === current().id && !list.some((answer) => answer.included && !answer.sent)) {
    state.pastes.queueActive = false;
  }
  render();
}

function onQueueError(payload: unknown): void {
  if (!isRecord(payload) || payload.session !== current().id) return;
  state.pastes.queueActive = false;
  showError(String(payload.error ?? ''));
}

/** The compact island is a small target for a drop: files dragged onto it open the panel, and the panel closes
 * again when they are taken away undropped. A leave is only believed after the close delay, as the window changes
 * size under the drag. */
let openedByDrag = false;
let dragLeaveTimer: ReturnType<typeof setTimeout> | undefined;

function onDragDrop(payload: { type: string }): void {
  const type = payload?.type;
  setDragOver(type === 'over');
  setFilesOver(type === 'enter' || type === 'over');
  if (type === 'enter' || type === 'over') {
    clearTimeout(dragLeaveTimer);
    if (state.view.compact && !state.view.modal) {
      openedByDrag = true;
      expand();
    }
  } else if (type === 'leave' && openedByDrag) {
    clearTimeout(dragLeaveTimer);
    dragLeaveTimer = setTimeout(
      () => {
        openedByDrag = false;
        if (!state.view.hovered && !state.view.modal) collapse(false);
      },
      Math.max(0, Number(settings().closeDelay) * 1000 || 0),
    );
  } else if (type === 'drop') {
    openedByDrag = false;
    clearTimeout(dragLeaveTimer);
    attachDropped().catch(showError);
  }
}

// ---- page-wide listeners --------------------------------------------------------------------------------------

function run(work: () => unknown): void {
  try {
    const result = work();
    if (result instanceof Promise) result.catch(showError);
  } catch (error) {
    showError(error);
  }
}

function registerListeners(app: HTMLElement): void {
  app.addEventListener('click', (event) => {
    const target = event.target as Element;
    const link = target.closest('a');
    if (link) {
      event.preventDefault();
      // The page never navigates: links open in the user's browser through the backend.
      if (link.hasAttribute('href')) run(() => callBackend('open_link', { url: link.href }));
      return;
    }
    const actionable = target.closest<HTMLElement>('[data-action], [data-model]');
    if (actionable) {
      event.preventDefault();
      if (actionable.hasAttribute('disabled')) return;
      const model = actionable.dataset.model;
      if (model !== undefined && actionable.dataset.action === undefined) chooseModel(model);
      else run(() => dispatch(actionable.dataset.action ?? ''));
      return;
    }
    if (state.view.compact) expand();
  });

  app.addEventListener('submit', (event) => {
    event.preventDefault();
    if ((event.target as HTMLElement).id === 'composer') run(() => send());
  });

  // Enter in a one-line field of a dialog does what the button beside it does.
  app.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' || event.isComposing || event.shiftKey || event.ctrlKey || event.altKey) return;
    const action = enterAction(event.target as HTMLElement);
    if (action === undefined) return;
    event.preventDefault();
    run(() => dispatch(action));
  });

  app.addEventListener('input', (event) => run(() => onFieldInput(event.target as HTMLElement)));
  app.addEventListener('change', (event) => run(() => onFieldChange(event.target as HTMLElement)));

  app.addEventListener('compositionstart', () => {
    state.view.composing = true;
  });
  app.addEventListener('compositionend', () => {
    state.view.composing = false;
    render();
  });

  document.addEventListener('contextmenu', (event) => {
    event.preventDefault();
    const onMic = (event.target as Element | null)?.closest?.('[data-action="dictate"]');
    run(() => openModal(onMic ? 'settings' : 'menu'));
  });

  document.addEventListener('keydown', (event) => {
    if (event.isComposing) return;
    if (event.key === 'Escape') {
      if (state.view.modal) run(closeModal);
      else if (state.activeRequest) run(stopRequest);
      else run(() => collapse(true));
      return;
    }
    // The compact island with the keyboard (brought forward by the window manager or the tray): Enter, Space or
    // Down opens the panel with the keyboard in the message box. A focused mini-grid slot keeps its own Enter.
    if (
      state.view.compact &&
      !state.view.modal &&
      ['Enter', ' ', 'ArrowDown'].includes(event.key) &&
      !(event.target instanceof HTMLButtonElement)
    ) {
      event.preventDefault();
      run(() => {
        expand();
        focusDraft();
      });
      return;
    }
    if (!event.ctrlKey) return;
    const key = event.key.toLowerCase();
    if (key === 'n') {
      event.preventDefault();
      run(startNewChat);
    } else if (key === ',') {
      event.preventDefault();
      run(() => openModal('settings'));
    } else if (key === 'o') {
      event.preventDefault();
      run(chooseFiles);
    }
  });
}

const ENTER_ACTIONS: Record<string, string> = {
  'rename-title': 'save-rename',
  'pdf-pages': 'pdf-confirm',
  'custom-model': 'use-model',
};

function enterAction(target: HTMLElement): string | undefined {
  if (!(target instanceof HTMLInputElement)) return undefined;
  const id = target.id;
  if (id.startsWith('key-')) return `save-key:${id.slice('key-'.length)}`;
  if (id.startsWith('endpoint-')) return `save-endpoint:${id.slice('endpoint-'.length)}`;
  return Object.hasOwn(ENTER_ACTIONS, id) ? ENTER_ACTIONS[id] : undefined;
}

start();
