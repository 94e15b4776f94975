// The shell's markup for every view: the header, Home, the composer, the chat, History and the dialogs' frames.

import { iconSvg, mascotSvg } from '../base/art.ts';
import { chipMarkup, pdfModalMarkup, previewModalMarkup } from '../features/attachments/attachments.ts';
import { recentConversations, type Conversation, type Message } from '../base/document.ts';
import { grammarModalMarkup } from '../features/grammar/grammar.ts';
import { escapeHtml as esc, iconButton, modalHeader, textButton } from '../markup/markup.ts';
import { bubbleMarkup } from '../markup/message-html.ts';
import { pastesModalMarkup, queueStripMarkup } from '../features/pastes/pastes.ts';
import {
  licensesModalMarkup,
  modelsModalMarkup,
  providerName,
  settingsModalMarkup,
} from '../features/settings/settings.ts';
import { current, HISTORY_PAGE_ROWS, isBusy, settings, state, type Modal } from '../store/store.ts';

// ---- shell ----------------------------------------------------------------------------------------------------

/** Files are being dragged over the window; kept here so a render during the drag keeps the outline. */
let dragOver = false;
export function setDragOver(over: boolean): void {
  dragOver = over;
  document.getElementById('lumen-shell')?.classList.toggle('drop-zone', over);
}

export function shellMarkup(): string {
  const drop = dragOver ? ' drop-zone' : '';
  if (state.view.compact && !state.view.modal) {
    const idle = settings().hideIdle ? ' idle' : '';
    return `<section id="lumen-shell" class="shell compact${idle}${drop}">${mascotSvg(0)}${recentGrid(true)}</section>`;
  }
  const classes = ['shell', state.view.modal ? 'modal-shell' : state.view.main];
  if (isBusy()) classes.push('busy');
  const body = state.view.modal ? modalMarkup(state.view.modal) : headerMarkup() + mainViewMarkup();
  const notice = state.statusText
    ? `<div class="notice" role="status"><span>${esc(state.statusText)}</span>` +
      `${iconButton('Dismiss message', 'close', 'dismiss-status')}</div>`
    : '';
  const restore = state.context.canRestoreClipboard
    ? textButton('Restore previous clipboard', 'restore-clipboard', 'link')
    : '';
  return `<section id="lumen-shell" class="${classes.join(' ')}${drop}">${body}${notice}${restore}</section>`;
}

function headerMarkup(): string {
  const view = state.view.main;
  const freeze = state.view.frozen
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
  if (state.view.main === 'chat') return chatMarkup();
  if (state.view.main === 'history') return historyMarkup();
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
  return !state.activeRequest && (draft.trim() === '' || state.attachments.attaching || state.context.snapshotting);
}

function composerMarkup(): string {
  const conversation = current();
  const chat = state.view.main === 'chat';
  const placeholder = !chat ? 'Ask Lumen anything…' : conversation.messages.length ? 'Continue…' : 'Ask me anything…';
  const running = state.activeRequest !== null;
  const sendLabel = running ? 'Stop response' : 'Send message';
  const sendIcon = running ? 'stop' : chat ? 'send' : 'right';
  let middle = '';
  if (!chat && conversation.attachments.length > 0) {
    middle = textButton(`${conversation.attachments.length} attached`, 'chat', 'link');
  } else if (chat) {
    middle = state.dictation.active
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
    const meta =
      // A reply with no text yet has nothing to copy; "Lumen is thinking…" stands below it meanwhile.
      (message.text ? textButton('Copy', `copy:${message.id}`, 'link') : '') +
      (message.status === 'stopped' ? '<span>Response stopped</span>' : '') +
      (message.status === 'failed' ? '<span>Response interrupted</span>' : '') +
      (ended ? textButton('Retry response', `retry:${message.id}`, 'link', isBusy()) : '');
    if (meta) markup += `<div class="meta">${meta}</div>`;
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
  const selection = state.context.selectedText
    ? `<div class="selection"><span title="${esc(state.context.selectedText)}">${esc(state.context.selectedText)}</span>` +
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
    `${state.context.addToApp || state.context.snapshotting ? ' checked' : ''}${busy || state.context.snapshotting ? ' disabled' : ''}>` +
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

/** A conversation's text as the search reads it, lowercased once: kept while its title and each message's text are
 * the same strings (an untouched conversation's are the very same objects, so the check costs a comparison a
 * message), and made again when any changed. */
const searchTexts = new WeakMap<Conversation, { title: string; texts: string[]; lower: string }>();

function searchText(conversation: Conversation): string {
  const kept = searchTexts.get(conversation);
  const messages = conversation.messages;
  if (
    kept !== undefined &&
    kept.title === conversation.title &&
    kept.texts.length === messages.length &&
    messages.every((m, i) => m.text === kept.texts[i])
  ) {
    return kept.lower;
  }
  const texts = messages.map((m) => m.text);
  const lower = [conversation.title, ...texts].join(' ').toLowerCase();
  searchTexts.set(conversation, { title: conversation.title, texts, lower });
  return lower;
}

// Date.prototype.toLocaleDateString makes a formatter of its own on every call, and in WebKit each one holds tens of
// kilobytes outside the script's heap until a collection comes: a list of rows drawn again on every search keystroke
// left megabytes behind each time. One formatter with the same defaults (the engine's default locale and date form)
// serves every row.
let dateFormat: Intl.DateTimeFormat | null = null;

const rowDate = (time: number) => (dateFormat ??= new Intl.DateTimeFormat()).format(new Date(time));

export function historyMatches(conversation: Conversation, query: string): boolean {
  return query === '' || searchText(conversation).includes(query.toLowerCase());
}

function historyMarkup(): string {
  const all = recentConversations(state.document);
  const query = state.view.historyQuery;
  const rows = query === '' ? all : all.filter((c) => historyMatches(c, query));
  const shown = rows.slice(0, state.view.historyShown);
  // Each row says where it stands among all the matches, so a screen reader tells the whole list's size while
  // only a page of it is in the document.
  const body = rows.length
    ? '<div role="list" aria-label="Conversations" class="history-rows">' +
      shown
        .map((c, i) => {
          const meta =
            `${esc(rowDate(c.updated))} · ${c.messages.length} messages` + (c.draft !== '' ? ' · Draft' : '');
          return (
            `<div class="history-row" role="listitem" aria-setsize="${rows.length}" aria-posinset="${i + 1}">` +
            `<button type="button" class="history-open" data-action="conversation:${esc(c.id)}">` +
            `${mascotSvg((i % 4) + 1)}<span class="history-text"><span class="history-title">${esc(c.title)}</span>` +
            `<small>${meta}</small></span></button>` +
            textButton('Rename', `rename:${c.id}`, 'link') +
            textButton('Delete', `delete:${c.id}`, 'link danger') +
            '</div>'
          );
        })
        .join('') +
      '</div>' +
      (rows.length > shown.length
        ? textButton(
            `Show ${Math.min(HISTORY_PAGE_ROWS, rows.length - shown.length)} more of ${rows.length - shown.length}`,
            'history-more',
            'link history-more',
          )
        : '')
    : query !== '' && all.length > 0
      ? '<p class="muted">No conversation matches your search.</p>'
      : '<p class="muted">Your conversations will appear here.</p>';
  return (
    '<div class="panel-body"><div class="history-head"><h2>Chat history</h2>' +
    `<input id="history-search" type="search" placeholder="Search conversations" aria-label="Search conversations" ` +
    `value="${esc(state.view.historyQuery)}">` +
    iconButton('New chat', 'plus', 'new') +
    `</div><div class="history-list">${body}</div></div>`
  );
}

// ---- modals ---------------------------------------------------------------------------------------------------

const target = () => state.document.conversations.find((c) => c.id === state.view.targetConversation);

function modalMarkup(name: Modal): string {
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
