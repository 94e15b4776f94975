// The shell's markup for every view, and moving between views.

import { iconSvg, mascotSvg } from './art.ts';
import { chipMarkup, cancelPdfChoice, pdfModalMarkup, previewModalMarkup } from './attachments.ts';
import { callBackend, current, isBusy, settings, showError, state, touch, scheduleSave } from './bridge.ts';
import { stopRequest } from './chat.ts';
import { isNonEmpty, newConversation, recentConversations, type Conversation, type Message } from './document.ts';
import { grammarModalMarkup } from './grammar.ts';
import { cancelCollapseTimer, expand } from './motion.ts';
import { pastesModalMarkup, queueStripMarkup, stopQueue } from './pastes.ts';
import { bubbleMarkup, escapeHtml as esc, iconButton, render, textButton } from './render.ts';
import {
  licensesModalMarkup,
  loadLicenses,
  loadModels,
  modelsModalMarkup,
  providerName,
  settingsModalMarkup,
} from './settings.ts';

// ---- shell ----------------------------------------------------------------------------------------------------

/** Files are being dragged over the window; kept here so a render during the drag keeps the outline. */
let dragOver = false;
export function setDragOver(over: boolean): void {
  dragOver = over;
  document.getElementById('lumen-shell')?.classList.toggle('drop-zone', over);
}

export function shellMarkup(): string {
  const drop = dragOver ? ' drop-zone' : '';
  if (state.compact && !state.modal) {
    const idle = settings().hideIdle ? ' idle' : '';
    return `<section id="lumen-shell" class="shell compact${idle}${drop}">${mascotSvg(0)}${recentGrid(true)}</section>`;
  }
  const classes = ['shell', state.modal ? 'modal-shell' : state.mainView];
  if (isBusy()) classes.push('busy');
  const body = state.modal ? modalMarkup(state.modal) : headerMarkup() + mainViewMarkup();
  const notice = state.statusText
    ? `<div class="notice" role="status"><span>${esc(state.statusText)}</span>` +
      `${iconButton('Dismiss message', 'close', 'dismiss-status')}</div>`
    : '';
  const restore = state.canRestoreClipboard
    ? textButton('Restore previous clipboard', 'restore-clipboard', 'link')
    : '';
  return `<section id="lumen-shell" class="${classes.join(' ')}${drop}">${body}${notice}${restore}</section>`;
}

function headerMarkup(): string {
  const view = state.mainView;
  const freeze = state.frozen
    ? iconButton('Unfreeze Lumen', 'snow', 'freeze', 'frozen')
    : iconButton('Freeze Lumen open', 'snow', 'freeze');
  return (
    '<header class="header">' +
    `<button type="button" class="brand" data-action="home" aria-label="Lumen home">${mascotSvg(0)}<span>Lumen</span></button>` +
    iconButton('Home', 'home', 'home', view === 'home' ? 'selected' : '') +
    iconButton('Chat', 'chat', 'chat', view === 'chat' ? 'selected' : '') +
    freeze +
    iconButton('Settings', 'settings', 'settings') +
    iconButton('Collapse Lumen', 'down', 'collapse') +
    '</header>'
  );
}

function mainViewMarkup(): string {
  if (state.mainView === 'chat') return chatMarkup();
  if (state.mainView === 'history') return historyMarkup();
  return homeMarkup();
}

// ---- home -----------------------------------------------------------------------------------------------------

const NO_CONVERSATION = 'No conversation yet';

export function recentGrid(mini: boolean): string {
  const recents = recentConversations(state.document).slice(0, 4);
  let slots = '';
  for (let i = 0; i < 4; i++) {
    const conversation = recents[i];
    const title = conversation ? conversation.title : NO_CONVERSATION;
    const label = conversation ? `Open conversation: ${conversation.title}` : NO_CONVERSATION;
    slots +=
      `<button type="button" class="recent" data-action="conversation:${esc(conversation?.id ?? '')}" ` +
      `aria-label="${esc(label)}" title="${esc(title)}"${conversation ? '' : ' disabled'}>` +
      `${mascotSvg(i + 1)}${mini ? '' : `<span>${esc(title)}</span>`}</button>`;
  }
  return `<div class="${mini ? 'mini-grid' : 'recent-grid'}">${slots}</div>`;
}

function homeMarkup(): string {
  const action = (icon: string, label: string, verb: string) =>
    `<button type="button" class="action" data-action="${verb}">${iconSvg(icon)}<span>${esc(label)}</span></button>`;
  return (
    '<div class="home-content"><div class="actions">' +
    action('plus', 'New chat', 'new') +
    action('attach', 'Attach', 'attach') +
    action('camera', 'Screenshot', 'screenshot') +
    action('history', 'History', 'history') +
    '</div><div class="recents"><h2 class="recents-title">Recent conversations</h2>' +
    recentGrid(false) +
    '</div></div>' +
    composerMarkup()
  );
}

// ---- composer -------------------------------------------------------------------------------------------------

export function sendDisabled(draft: string): boolean {
  return !state.activeRequest && (draft.trim() === '' || state.attaching || state.snapshotting);
}

function composerMarkup(): string {
  const conversation = current();
  const chat = state.mainView === 'chat';
  const placeholder = !chat ? 'Ask Lumen anything…' : conversation.messages.length ? 'Continue…' : 'Ask me anything…';
  const running = state.activeRequest !== null;
  const sendLabel = running ? 'Stop response' : 'Send message';
  const sendIcon = running ? 'stop' : chat ? 'send' : 'right';
  let middle = '';
  if (!chat && conversation.attachments.length > 0) {
    middle = textButton(`${conversation.attachments.length} attached`, 'chat', 'link');
  } else if (chat) {
    middle = state.dictating
      ? iconButton('Stop dictation', 'mic', 'dictate', 'recording')
      : iconButton('Dictate', 'mic', 'dictate');
  }
  return (
    '<form class="composer" id="composer">' +
    (chat ? iconButton('Attach a document or image', 'attach', 'attach') : '') +
    `<input id="draft" type="text" aria-label="Message" autocomplete="off" placeholder="${placeholder}" ` +
    `value="${esc(conversation.draft)}">` +
    middle +
    `<button type="submit" class="send" data-action="send" title="${sendLabel}" aria-label="${sendLabel}"` +
    `${sendDisabled(conversation.draft) ? ' disabled' : ''}>${iconSvg(sendIcon)}</button>` +
    '</form>'
  );
}

// ---- chat -----------------------------------------------------------------------------------------------------

function messageMarkup(message: Message): string {
  const role = message.role === 'user' ? 'user' : 'assistant';
  let markup = `<article id="message-${esc(message.id)}" class="message ${role}">` + bubbleMarkup(message);
  const attachments = Array.isArray(message.attachments) ? message.attachments : [];
  if (attachments.length) markup += `<div class="chips">${attachments.map((a) => chipMarkup(a, false)).join('')}</div>`;
  if (message.context) markup += `<small>Selection: ${esc(String(message.context).slice(0, 120))}</small>`;
  if (role === 'assistant') {
    const ended = message.status === 'stopped' || message.status === 'failed';
    markup +=
      '<div class="meta">' +
      textButton('Copy', `copy:${message.id}`, 'link') +
      (message.status === 'stopped' ? '<span>Response stopped</span>' : '') +
      (message.status === 'failed' ? '<span>Response interrupted</span>' : '') +
      (ended ? textButton('Retry response', `retry:${message.id}`, 'link', isBusy()) : '') +
      '</div>';
  }
  return markup + '</article>';
}

function chatMarkup(): string {
  const conversation = current();
  const busy = isBusy();
  const s = settings();
  const request = state.activeRequest;
  let list = conversation.messages.length
    ? conversation.messages.map(messageMarkup).join('')
    : '<p class="empty-chat">Ask a question, attach your schoolwork, or capture a page.</p>';
  if (request && request.chat === conversation.id && request.kind === 'chat' && request.text === '') {
    list += '<p class="busy-indicator">Lumen is thinking…</p>';
  }
  const selection = state.selectedText
    ? `<div class="selection"><span title="${esc(state.selectedText)}">${esc(state.selectedText)}</span>` +
      `${iconButton('Remove selected text context', 'close', 'clear-context')}</div>`
    : '';
  const contextActions =
    '<div class="context-actions">' +
    textButton('Fix grammar', 'grammar', 'link', busy) +
    textButton('Prepare pastes', 'pastes', 'link', busy) +
    '<span class="spacer"></span>' +
    `<button type="button" class="context-button" data-action="context" aria-label="Add page context"${busy ? ' disabled' : ''}>` +
    `${iconSvg('plus')}<span>Page context</span></button></div>`;
  const chips = conversation.attachments.length
    ? `<div class="chips">${conversation.attachments.map((a) => chipMarkup(a, true)).join('')}</div>`
    : '';
  const model = typeof s.models[s.provider] === 'string' ? (s.models[s.provider] as string) : '';
  const modelLabel = model
    ? `Choose a model: ${providerName(s.provider)} ${model}`
    : `${providerName(s.provider)} Choose a model`;
  const toolbar =
    '<div class="toolbar">' +
    `<label class="switch"><input type="checkbox" id="writing" role="switch"` +
    `${state.addToApp || state.snapshotting ? ' checked' : ''}${busy || state.snapshotting ? ' disabled' : ''}>` +
    '<span class="switch-track"></span><span>Add to app</span></label>' +
    // The accessible name carries the visible provider and model so that voice control can target the button.
    `<button type="button" class="model-button" data-action="models" aria-label="${esc(modelLabel)}" ` +
    `title="${esc(model || 'Choose a model')}"${busy ? ' disabled' : ''}>` +
    `<span class="model-provider">${esc(providerName(s.provider))}</span> ` +
    `<span class="model-name">${esc(model || 'Choose a model')}</span>${iconSvg('down')}</button></div>`;
  return (
    '<div class="chat-body">' +
    `<div class="messages" aria-live="polite" aria-relevant="additions text">${list}</div>` +
    selection +
    contextActions +
    chips +
    toolbar +
    composerMarkup() +
    queueStripMarkup(conversation) +
    '</div>'
  );
}

// ---- history --------------------------------------------------------------------------------------------------

export function historyMatches(conversation: Conversation, query: string): boolean {
  const haystack = [conversation.title, ...conversation.messages.map((m) => m.text)].join(' ').toLowerCase();
  return haystack.includes(query.toLowerCase());
}

function historyMarkup(): string {
  const rows = recentConversations(state.document).filter((c) => historyMatches(c, state.historyQuery));
  const body = rows.length
    ? rows
        .map((c, i) => {
          const meta =
            `${esc(new Date(c.updated).toLocaleDateString())} · ${c.messages.length} messages` +
            (c.draft !== '' ? ' · Draft' : '');
          return (
            '<div class="history-row">' +
            `<button type="button" class="history-open" data-action="conversation:${esc(c.id)}">` +
            `${mascotSvg((i % 4) + 1)}<span class="history-text"><span class="history-title">${esc(c.title)}</span>` +
            `<small>${meta}</small></span></button>` +
            textButton('Rename', `rename:${c.id}`, 'link') +
            textButton('Delete', `delete:${c.id}`, 'link danger') +
            '</div>'
          );
        })
        .join('')
    : '<p class="muted">Your conversations will appear here.</p>';
  return (
    '<div class="panel-body"><div class="history-head"><h2>Chat history</h2>' +
    `<input id="history-search" type="search" placeholder="Search conversations" aria-label="Search conversations" ` +
    `value="${esc(state.historyQuery)}">` +
    iconButton('New chat', 'plus', 'new') +
    `</div><div class="history-list">${body}</div></div>`
  );
}

// ---- modals ---------------------------------------------------------------------------------------------------

export function modalHeader(title: string): string {
  return `<header class="header"><h2>${esc(title)}</h2>${iconButton('Close', 'close', 'close-modal')}</header>`;
}

const target = () => state.document.conversations.find((c) => c.id === state.targetConversation);

function modalMarkup(name: string): string {
  switch (name) {
    case 'rename':
      return (
        modalHeader('Rename conversation') +
        '<div class="panel-body stack">' +
        `<input id="rename-title" type="text" aria-label="Conversation title" value="${esc(target()?.title ?? '')}">` +
        `<div class="row">${textButton('Save', 'save-rename', 'btn primary')}</div></div>`
      );
    case 'delete':
      return (
        modalHeader('Delete conversation?') +
        `<div class="panel-body stack"><p class="target-title">${esc(target()?.title ?? '')}</p>` +
        '<p class="muted">This removes the conversation and its attachments from Lumen.</p>' +
        `<div class="row">${textButton('Cancel', 'close-modal')}${textButton('Delete', 'confirm-delete', 'btn danger')}</div></div>`
      );
    case 'menu':
      return (
        modalHeader('Lumen') +
        '<div class="panel-body menu-list">' +
        textButton('New chat', 'new') +
        textButton('Open with page context', 'context') +
        textButton('Fix grammar', 'grammar') +
        textButton('Prepare pastes', 'pastes') +
        textButton('History', 'history') +
        textButton('Settings', 'settings') +
        '</div>'
      );
    case 'settings':
      return settingsModalMarkup();
    case 'models':
      return modelsModalMarkup();
    case 'licenses':
      return licensesModalMarkup();
    case 'grammar':
      return grammarModalMarkup();
    case 'pastes':
      return pastesModalMarkup();
    case 'pdf':
      return pdfModalMarkup();
    case 'preview':
      return previewModalMarkup();
    default:
      return modalHeader('Lumen');
  }
}

// ---- navigation -----------------------------------------------------------------------------------------------

export async function openModal(name: string): Promise<void> {
  state.navigationEpoch += 1;
  cancelPdfChoice();
  if (name === 'pastes') await stopQueue();
  rememberListPosition();
  state.modal = name;
  state.editingKeyProvider = '';
  state.manualModelEntry = false;
  state.modelFilter = '';
  state.statusText = '';
  state.compact = false;
  cancelCollapseTimer();
  if (name === 'pastes') {
    state.pasteSources = new Set(current().attachments.map((a) => a.id));
    state.includeSelection = true;
  }
  render();
  focusFirstField();
  if (name === 'models') {
    await loadModels();
  } else if (name === 'licenses') {
    await loadLicenses();
    render();
  } else if (name === 'settings') {
    try {
      state.keyStatus = (await callBackend('key_status')) ?? {};
      const names = await callBackend('displays');
      state.displayNames = Array.isArray(names) ? names.map(String) : [];
    } catch (error) {
      showError(error);
      return;
    }
    render();
  }
}

export function closeModal(): void {
  state.navigationEpoch += 1;
  if (state.dictating) {
    state.dictating = false;
    state.dictationEpoch += 1;
    callBackend('native_action', { action: 'stop-dictation', text: '', target: null }).catch(() => {});
  }
  cancelPdfChoice();
  state.modal = '';
  render();
  restoreListPosition();
  focusDraft();
}

export function focusDraft(): void {
  requestAnimationFrame(() => document.getElementById('draft')?.focus({ preventScroll: true }));
}

// ---- focus and the message list around dialogs ------------------------------------------------------------------

const TEXT_ENTRY =
  'input:not([type=checkbox]):not([type=radio]):not([type=range]):not([disabled]), textarea:not([disabled]), select:not([disabled])';

/** A dialog opens with its first field focused, or its first button when it has no field, so the keyboard starts
 * inside it rather than on the page body. Focus the student already moved into the dialog stays where it is. */
export function focusFirstField(): void {
  requestAnimationFrame(() => {
    const shell = document.getElementById('lumen-shell');
    if (!state.modal || !shell || shell.contains(document.activeElement)) return;
    const target =
      shell.querySelector<HTMLElement>(`.panel-body :is(${TEXT_ENTRY})`) ??
      shell.querySelector<HTMLElement>('.panel-body button:not([disabled])') ??
      shell.querySelector<HTMLElement>('header [data-action="close-modal"]');
    target?.focus();
  });
}

/** Where the message list stood when a dialog covered it: the dialog's close puts it back there. */
let listPosition: { chat: string; top: number; atEnd: boolean } | null = null;

const messageList = () => document.querySelector<HTMLElement>('#lumen-shell .messages');

export function rememberListPosition(): void {
  if (state.modal) return;
  const list = messageList();
  const atEnd = list ? list.scrollHeight - list.clientHeight - list.scrollTop < 36 : true;
  listPosition = list ? { chat: state.document.current, top: list.scrollTop, atEnd } : null;
}

/** Runs after the render that closed a dialog, once the shell has taken its new size (the list is laid out for the
 * dialog's size during that render). */
export function restoreListPosition(): void {
  const list = messageList();
  const position = listPosition;
  listPosition = null;
  if (!list || !position || position.chat !== state.document.current) return;
  list.scrollTop = position.atEnd ? list.scrollHeight : position.top;
}

/** The end of the message list, where a message just sent is. */
export function showLatestMessages(): void {
  const list = messageList();
  if (list) list.scrollTop = list.scrollHeight;
}

export async function openConversation(id: string): Promise<void> {
  const conversation = state.document.conversations.find((c) => c.id === id);
  if (!conversation) return;
  state.navigationEpoch += 1;
  cancelPdfChoice();
  await stopQueue();
  if (state.dictating) {
    // The result of a stopped dictation is voided by the epoch below; a failure to stop changes nothing here.
    await callBackend('native_action', { action: 'stop-dictation', text: '', target: null }).catch(() => {});
  }
  state.dictating = false;
  state.dictationEpoch += 1;
  state.selectedText = '';
  state.destination = null;
  state.addToApp = false;
  state.document.current = conversation.id;
  state.mainView = 'chat';
  state.compact = false;
  state.modal = '';
  state.statusText = '';
  touch(conversation);
  render();
  focusDraft();
}

export async function showChat(): Promise<void> {
  state.modal = '';
  const latest = recentConversations(state.document)[0] ?? current();
  if (latest.id !== state.document.current) return openConversation(latest.id);
  state.mainView = 'chat';
  expand();
  render();
  focusDraft();
}

export function showMainView(view: 'home' | 'history'): void {
  state.modal = '';
  state.mainView = view;
  expand();
  render();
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
  state.targetConversation = id;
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
  state.targetConversation = id;
  return openModal('delete');
}

export async function confirmDelete(): Promise<void> {
  const doc = state.document;
  const id = state.targetConversation;
  if (state.activeRequest && state.activeRequest.chat === id) await stopRequest();
  const index = doc.conversations.findIndex((c) => c.id === id);
  if (index >= 0) {
    doc.conversations.splice(index, 1);
    state.preparedPastes.delete(id);
    if (doc.conversations.length === 0) doc.conversations.push(newConversation());
    if (doc.current === id) {
      await stopQueue();
      doc.current = doc.conversations[0].id;
    }
    scheduleSave();
  }
  closeModal();
}
