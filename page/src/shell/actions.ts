// The action vocabulary: every data-action text, tray navigation and a few flows run through dispatch.

import {
  captureScreenshot,
  captureWithContext,
  cancelPdfChoice,
  chooseFiles,
  confirmPdfChoice,
  previewAttachment,
  removeAttachment,
} from '../features/attachments/attachments.ts';
import { nativeAction } from '../backend/backend.ts';
import { clearContext, copyMessage, retry, send, toggleDictation } from '../features/chat/chat.ts';
import { copyGrammar, generateGrammar, openGrammar, replaceGrammar } from '../features/grammar/grammar.ts';
import { collapse } from '../features/motion/motion.ts';
import {
  closeModal,
  confirmDelete,
  openConversation,
  openDelete,
  openModal,
  openRename,
  saveRename,
  showChat,
  showMainView,
  showMoreHistory,
  startNewChat,
} from './navigation.ts';
import { generatePastes, pauseQueue, queueItemAction, refreshSources, startQueue } from '../features/pastes/pastes.ts';
import { stopRequest } from '../backend/request.ts';
import { providerAction } from '../features/settings/settings.ts';
import { requestRender, state } from '../store/store.ts';

type Handler = (argument: string) => unknown;

const ACTIONS: Record<string, Handler> = {
  home: () => showMainView('home'),
  chat: () => showChat(),
  history: () => showMainView('history'),
  'history-more': () => showMoreHistory(),
  new: () => {
    state.view.modal = null;
    return startNewChat();
  },
  conversation: (id) => (id ? openConversation(id) : undefined),
  freeze: () => {
    state.view.frozen = !state.view.frozen;
    requestRender();
  },
  collapse: () => collapse(true),
  settings: () => openModal('settings'),
  models: () => openModal('models'),
  pastes: () => openModal('pastes'),
  menu: () => openModal('menu'),
  licenses: () => openModal('licenses'),
  'close-modal': () => closeModal(),
  'dismiss-status': () => {
    state.statusText = '';
    requestRender();
  },
  'restore-clipboard': async () => {
    await nativeAction('restore-clipboard');
    state.context.canRestoreClipboard = false;
    state.statusText = '';
    requestRender();
  },
  attach: () => chooseFiles(),
  screenshot: () => captureScreenshot(),
  context: () => captureWithContext(),
  remove: (id) => removeAttachment(id),
  preview: (id) => previewAttachment(id),
  'pdf-confirm': () => confirmPdfChoice(),
  send: () => send(),
  stop: () => stopRequest(),
  retry: (id) => retry(id),
  copy: (id) => copyMessage(id),
  dictate: () => toggleDictation(),
  'clear-context': () => clearContext(),
  grammar: () => openGrammar(),
  'generate-grammar': () => generateGrammar(),
  'copy-grammar': () => copyGrammar(),
  'replace-grammar': () => replaceGrammar(),
  'generate-pastes': () => generatePastes(),
  'refresh-sources': () => refreshSources(),
  'start-queue': () => startQueue(),
  'pause-queue': () => pauseQueue(),
  'copy-paste': (id) => queueItemAction('copy-paste', id),
  again: (id) => queueItemAction('again', id),
  next: (id) => queueItemAction('next', id),
  'move-up': (id) => queueItemAction('move-up', id),
  'move-down': (id) => queueItemAction('move-down', id),
  'select-provider': (id) => providerAction('select-provider', id),
  'edit-key': (id) => providerAction('edit-key', id),
  'cancel-key': () => providerAction('cancel-key', ''),
  'save-key': (id) => providerAction('save-key', id),
  'remove-key': (id) => providerAction('remove-key', id),
  'save-endpoint': (id) => providerAction('save-endpoint', id),
  'refresh-models': () => providerAction('refresh-models', ''),
  'toggle-custom-model': () => providerAction('toggle-custom-model', ''),
  'use-model': () => providerAction('use-model', ''),
  'writing-settings': () => nativeAction('writing-settings'),
  'microphone-settings': () => nativeAction('microphone-settings'),
  rename: (id) => openRename(id),
  delete: (id) => openDelete(id),
  'save-rename': () => saveRename(),
  'confirm-delete': () => confirmDelete(),
};

const NAVIGATION_VERBS = new Set(['home', 'chat', 'new', 'history']);

/** Runs one action text: the verb before the first ":" and the rest as its argument. Unknown verbs do nothing. */
export async function dispatch(action: string): Promise<void> {
  const colon = action.indexOf(':');
  const verb = colon < 0 ? action : action.slice(0, colon);
  const argument = colon < 0 ? '' : action.slice(colon + 1);
  if (!Object.hasOwn(ACTIONS, verb)) return;
  if (NAVIGATION_VERBS.has(verb)) {
    state.view.navigationEpoch += 1;
    cancelPdfChoice();
  }
  await ACTIONS[verb](argument);
}
