// Prepared pastes: the Prepare pastes view, asking the model for the list, the review list, and starting and
// pausing the backend's paste queue. The queue's progress arrives as queue-sent / queue-error events (main.ts).

import { callBackend } from '../../backend/backend.ts';
import { newId, type Conversation, type Message } from '../../base/document.ts';
import { fullErrorText } from '../../base/errors.ts';
import { escapeHtml as esc, iconButton, modalHeader, textArea, textButton } from '../../markup/markup.ts';
import { setButtonDisabled } from '../../markup/shell-query.ts';
import {
  editList,
  nextAnswerId,
  parsePreparedAnswers,
  PASTES_SYSTEM,
  queueItems,
  sentCounts,
  type PreparedAnswer,
} from '../../base/prepared.ts';
import { copyText, runRequest } from '../../backend/request.ts';
import { current, isBusy, requestModalClose, requestRender, state } from '../../store/store.ts';

const listOf = (conversation: Conversation): PreparedAnswer[] => state.pastes.prepared.get(conversation.id) ?? [];

// ---- markup ---------------------------------------------------------------------------------------------------

function contextMarkup(conversation: Conversation): string {
  let body = '';
  if (state.context.selectedText) {
    body +=
      `<label class="toggle-label"><input type="checkbox" id="queue-selection"${state.pastes.includeSelection ? ' checked' : ''}>` +
      'Selected text</label>' +
      `<small class="context-excerpt">${esc(state.context.selectedText.slice(0, 300))}</small>`;
  }
  for (const attachment of conversation.attachments) {
    const checked = state.pastes.sources.has(attachment.id) ? ' checked' : '';
    body +=
      `<label class="toggle-label"><input type="checkbox" data-source="${esc(attachment.id)}"${checked}>` +
      `${esc(attachment.name)}</label>`;
  }
  if (!state.context.selectedText && conversation.attachments.length === 0) {
    body += '<p class="muted">Use your instruction alone, or capture a page and attach material in chat.</p>';
  }
  body += `<div>${textButton('Refresh context from chat', 'refresh-sources', 'link')}</div>`;
  return `<fieldset class="review-block"><legend>Use as context</legend>${body}</fieldset>`;
}

function answerMarkup(answer: PreparedAnswer, position: number, next: string | undefined): string {
  const status = answer.sent ? 'Paste sent' : answer.id === next ? 'Next' : 'Pending';
  const id = esc(answer.id);
  return (
    `<div class="answer${answer.sent ? ' sent' : ''}">` +
    '<div class="row answer-head">' +
    `<label class="toggle-label"><input type="checkbox" data-include="${id}"` +
    `${answer.included ? ' checked' : ''}${answer.sent ? ' disabled' : ''}>` +
    `${esc(`${position}. ${answer.label}`)}</label>` +
    `<small class="answer-status">${status}</small></div>` +
    textArea(
      `data-answer="${id}" aria-label="${esc(`Answer for ${answer.label}`)}"${answer.sent ? ' readonly' : ''}`,
      answer.text,
    ) +
    '<div class="row answer-actions">' +
    textButton('Copy', `copy-paste:${answer.id}`, 'link') +
    (answer.sent
      ? textButton('Use again', `again:${answer.id}`, 'link')
      : textButton('Make next', `next:${answer.id}`, 'link')) +
    '<span class="spacer"></span>' +
    iconButton('Move answer up', 'up', `move-up:${answer.id}`) +
    iconButton('Move answer down', 'down', `move-down:${answer.id}`) +
    '</div></div>'
  );
}

export function pastesModalMarkup(): string {
  const conversation = current();
  const list = listOf(conversation);
  const busy = isBusy();
  const generating = state.activeRequest?.kind === 'pastes';
  const generate =
    '<div class="row">' +
    textButton(
      list.length ? 'Regenerate pastes' : 'Generate pastes',
      'generate-pastes',
      'btn',
      busy || state.pastes.instruction.trim() === '',
    ) +
    (generating ? textButton('Stop', 'stop') : '') +
    '</div>';
  let review = '';
  if (list.length) {
    const next = nextAnswerId(list);
    review =
      '<h3>Review the paste order</h3>' +
      '<p class="muted">Edit answers, leave out items, or move the next answer to the front. Sent answers stay available below.</p>' +
      list.map((answer, i) => answerMarkup(answer, i + 1, next)).join('');
  }
  const { sent, total } = sentCounts(list);
  const startable = queueItems(list).length > 0 && !busy;
  const footer =
    '<div class="review-footer">' +
    textButton('Close', 'close-modal') +
    '<span class="spacer"></span>' +
    `<small>${sent} of ${total} sent</small>` +
    textButton('Start pasting', 'start-queue', 'btn primary', !startable) +
    '</div>';
  return (
    modalHeader('Prepare pastes') +
    '<div class="panel-body stack review">' +
    '<p class="muted">Prepare your answers once. Then click each destination and press Ctrl+Shift+V to paste the next answer.</p>' +
    contextMarkup(conversation) +
    '<h3>What should Lumen prepare?</h3>' +
    textArea(
      'id="queue-instruction" aria-label="Instructions for prepared pastes" ' +
        'placeholder="Define these terms; answer questions 1–5; prepare a response for each blank."',
      state.pastes.instruction,
    ) +
    generate +
    review +
    footer +
    '</div>'
  );
}

/** Below the composer whenever the conversation has prepared answers. */
export function queueStripMarkup(conversation: Conversation): string {
  const list = listOf(conversation);
  if (list.length === 0) return '';
  const { sent, total } = sentCounts(list);
  const active = state.pastes.queueActive;
  return (
    '<div class="queue-strip">' +
    // Progress arrives while the student works in another application; a screen reader hears it as it changes.
    `<span role="status">${sent}/${total} sent · ${active ? 'Ctrl+Shift+V to paste next' : 'Pastes paused'}</span>` +
    '<span class="spacer"></span>' +
    (active ? textButton('Pause', 'pause-queue') : textButton('Resume', 'start-queue')) +
    textButton('Review', 'pastes') +
    '</div>'
  );
}

// ---- flows ----------------------------------------------------------------------------------------------------

/** Stops the paste queue and waits for the backend to free the shortcut. */
export async function stopQueue(): Promise<void> {
  state.pastes.queueActive = false;
  await callBackend('set_queue', { items: [], active: false, session: current().id });
}

export async function pauseQueue(): Promise<void> {
  await stopQueue();
  requestRender();
}

export async function generatePastes(): Promise<void> {
  if (state.pastes.instruction.trim() === '' || isBusy()) return;
  state.statusText = '';
  const conversation = current();
  const message: Message = {
    id: newId(),
    role: 'user',
    text: state.pastes.instruction,
    attachments: conversation.attachments.filter((a) => state.pastes.sources.has(a.id)),
    status: 'complete',
  };
  if (state.pastes.includeSelection && state.context.selectedText) message.context = state.context.selectedText;
  try {
    const reply = await runRequest('pastes', [message], PASTES_SYSTEM);
    const list = parsePreparedAnswers(reply);
    // The list belongs to the conversation the request was made for, even if another one is open by now.
    if (state.document.conversations.includes(conversation)) state.pastes.prepared.set(conversation.id, list);
  } catch (error) {
    state.statusText = fullErrorText(error);
  }
  requestRender();
}

export function refreshSources(): void {
  state.pastes.sources = new Set(current().attachments.map((a) => a.id));
  requestRender();
}

export async function startQueue(): Promise<void> {
  const session = current().id;
  const items = queueItems(listOf(current()));
  if (items.length === 0) return;
  await callBackend('set_queue', { items, active: true, session });
  // A conversation opened while the backend answered has already stopped this queue again.
  if (current().id !== session) return;
  state.pastes.queueActive = true;
  state.view.frozen = true;
  state.view.main = 'chat';
  if (state.view.modal) requestModalClose();
  else requestRender();
}

export async function queueItemAction(verb: string, id: string): Promise<void> {
  const list = listOf(current());
  if (verb === 'copy-paste') {
    const answer = list.find((a) => a.id === id);
    if (answer) await copyText(answer.text);
    return;
  }
  if (verb === 'again' || verb === 'next' || verb === 'move-up' || verb === 'move-down') {
    if (editList(list, verb, id)) requestRender();
  }
}

// ---- fields -----------------------------------------------------------------------------------------------------

export function editInstruction(instruction: string): void {
  state.pastes.instruction = instruction;
  setButtonDisabled('[data-action="generate-pastes"]', instruction.trim() === '' || isBusy());
}

export function includeSelection(include: boolean): void {
  state.pastes.includeSelection = include;
}

/** The answers by id, in every conversation's list: an id is unique across them. */
function answersWithId(id: string): PreparedAnswer[] {
  const found: PreparedAnswer[] = [];
  for (const list of state.pastes.prepared.values()) {
    const answer = list.find((a) => a.id === id);
    if (answer) found.push(answer);
  }
  return found;
}

export function editAnswer(id: string, text: string): void {
  for (const answer of answersWithId(id)) answer.text = text;
}

export function includeAnswer(id: string, included: boolean): void {
  for (const answer of answersWithId(id)) answer.included = included;
  requestRender();
}

export function chooseSource(id: string, chosen: boolean): void {
  if (chosen) state.pastes.sources.add(id);
  else state.pastes.sources.delete(id);
}
