// Moving between views and dialogs: opening and closing a dialog, a conversation, the main views; renaming and
// deleting conversations.

import { callBackend, nativeAction } from '../backend/backend.ts';
import { cancelPdfChoice } from '../features/attachments/attachments.ts';
import { isNonEmpty, newConversation, recentConversations } from '../base/document.ts';
import { focusDraft, focusFirstField, rememberListPosition, restoreListPosition } from '../markup/focus.ts';
import { cancelCollapseTimer, expand } from '../features/motion/motion.ts';
import { stopQueue } from '../features/pastes/pastes.ts';
import { stopRequest } from '../backend/request.ts';
import { loadLicenses, loadModels } from '../features/settings/settings.ts';
import {
  current,
  HISTORY_PAGE_ROWS,
  requestRender,
  scheduleSave,
  showError,
  state,
  touch,
  type Modal,
} from '../store/store.ts';

const target = () => state.document.conversations.find((c) => c.id === state.view.targetConversation);

export async function openModal(name: Modal): Promise<void> {
  state.view.navigationEpoch += 1;
  cancelPdfChoice();
  if (name === 'pastes') await stopQueue();
  rememberListPosition();
  state.view.modal = name;
  state.keys.editing = '';
  state.models.manualEntry = false;
  state.models.filter = '';
  state.statusText = '';
  state.view.compact = false;
  cancelCollapseTimer();
  if (name === 'pastes') {
    state.pastes.sources = new Set(current().attachments.map((a) => a.id));
    state.pastes.includeSelection = true;
  }
  requestRender();
  focusFirstField();
  if (name === 'models') {
    await loadModels();
  } else if (name === 'licenses') {
    await loadLicenses();
    requestRender();
  } else if (name === 'settings') {
    try {
      state.keys.status = (await callBackend('key_status')) ?? {};
      const names = await callBackend('displays');
      state.settingsView.displayNames = Array.isArray(names) ? names.map(String) : [];
    } catch (error) {
      showError(error);
      return;
    }
    requestRender();
  }
}

export function closeModal(): void {
  state.view.navigationEpoch += 1;
  if (state.dictation.active) {
    state.dictation.active = false;
    state.dictation.epoch += 1;
    nativeAction('stop-dictation').catch(() => {});
  }
  cancelPdfChoice();
  state.view.modal = null;
  requestRender();
  restoreListPosition();
  focusDraft();
}

export async function openConversation(id: string): Promise<void> {
  const conversation = state.document.conversations.find((c) => c.id === id);
  if (!conversation) return;
  state.view.navigationEpoch += 1;
  cancelPdfChoice();
  await stopQueue();
  if (state.dictation.active) {
    // The result of a stopped dictation is voided by the epoch below; a failure to stop changes nothing here.
    await nativeAction('stop-dictation').catch(() => {});
  }
  state.dictation.active = false;
  state.dictation.epoch += 1;
  state.context.selectedText = '';
  state.context.destination = null;
  state.context.addToApp = false;
  state.document.current = conversation.id;
  state.view.main = 'chat';
  state.view.compact = false;
  state.view.modal = null;
  state.statusText = '';
  touch(conversation);
  requestRender();
  focusDraft();
}

export async function showChat(): Promise<void> {
  state.view.modal = null;
  const latest = recentConversations(state.document)[0] ?? current();
  if (latest.id !== state.document.current) return openConversation(latest.id);
  state.view.main = 'chat';
  expand();
  requestRender();
  focusDraft();
}

export function showMainView(view: 'home' | 'history'): void {
  state.view.modal = null;
  // The list opens on its first page again, so what was shown earlier in the session is let go.
  if (view === 'history' && state.view.main !== 'history') state.view.historyShown = HISTORY_PAGE_ROWS;
  state.view.main = view;
  expand();
  requestRender();
}

export async function startNewChat(): Promise<void> {
  const doc = state.document;
  let conversation = doc.conversations.find((c) => !isNonEmpty(c));
  if (!conversation) {
    conversation = newConversation();
    doc.conversations.push(conversation);
  }
  await openConversation(conversation.id);
}

export function openRename(id: string): Promise<void> {
  state.view.targetConversation = id;
  return openModal('rename');
}

export function saveRename(): void {
  const input = document.getElementById('rename-title') as HTMLInputElement | null;
  const title = (input?.value ?? '').trim();
  const conversation = target();
  if (!conversation || title === '') return;
  conversation.title = title;
  conversation.renamed = true;
  touch(conversation);
  closeModal();
}

export function openDelete(id: string): Promise<void> {
  state.view.targetConversation = id;
  return openModal('delete');
}

export async function confirmDelete(): Promise<void> {
  const doc = state.document;
  const id = state.view.targetConversation;
  if (state.activeRequest && state.activeRequest.chat === id) await stopRequest();
  const index = doc.conversations.findIndex((c) => c.id === id);
  if (index >= 0) {
    doc.conversations.splice(index, 1);
    state.pastes.prepared.delete(id);
    if (doc.conversations.length === 0) doc.conversations.push(newConversation());
    if (doc.current === id) {
      await stopQueue();
      doc.current = doc.conversations[0].id;
    }
    scheduleSave();
  }
  closeModal();
}

/** The History list's next page. The keyboard carries on from the first row added, where the button was. */
export function showMoreHistory(): void {
  const first = state.view.historyShown;
  state.view.historyShown += HISTORY_PAGE_ROWS;
  requestRender();
  document.querySelectorAll<HTMLElement>('.history-open')[first]?.focus();
}
