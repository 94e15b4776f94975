// The writing check (Fix grammar) and Add to app: both put text into a field of another application that the
// backend snapshotted, and the backend refuses when that field or its selection changed since.

import { nativeAction } from '../../backend/backend.ts';
import { newId } from '../../base/document.ts';
import { fullErrorText } from '../../base/errors.ts';
import { focusDraft } from '../../markup/focus.ts';
import { getHost } from '../../base/host.ts';
import { escapeHtml as esc, modalHeader, textArea, textButton } from '../../markup/markup.ts';
import { isRecord } from '../../base/records.ts';
import { setButtonDisabled } from '../../markup/shell-query.ts';
import { copyText, runRequest } from '../../backend/request.ts';
import { current, isBusy, requestModal, requestModalClose, requestRender, state } from '../../store/store.ts';

export const GRAMMAR_SYSTEM =
  'Correct grammar, spelling, and punctuation in the supplied writing. Preserve the writer’s meaning, voice, and formatting. Return only the corrected writing, without explanation.';
export const SELECTION_UNAVAILABLE = 'The original selection is unavailable. Copy the correction instead.';

/** The destination's selected text, when it is a snapshot that has one. */
function destinationSelection(): string | undefined {
  const destination = state.context.destination;
  return isRecord(destination) && typeof destination.selection === 'string' ? destination.selection : undefined;
}

function destinationName(): string {
  const destination = state.context.destination;
  return isRecord(destination) && typeof destination.name === 'string' ? destination.name : '';
}

export function grammarModalMarkup(): string {
  const busy = isBusy();
  const original = state.grammar.original;
  const corrected = state.grammar.corrected;
  const hint = state.context.selectedText
    ? `Review the correction for ${destinationName() || 'your selection'}.`
    : 'Select writing in another app, then use Ctrl+Shift+Space. You can also paste text below.';
  const replaceDisabled =
    corrected === '' || state.context.destination === null || destinationSelection() !== original || busy;
  return (
    modalHeader('Fix grammar') +
    '<div class="panel-body stack review">' +
    `<p class="muted">${esc(hint)}</p>` +
    '<fieldset class="review-block"><legend>Original</legend>' +
    textArea('id="grammar-original" aria-label="Original"', original) +
    '</fieldset>' +
    '<fieldset class="review-block"><legend>Corrected</legend>' +
    correctionField(corrected) +
    '</fieldset>' +
    '<div class="row">' +
    textButton(
      state.activeRequest ? 'Checking grammar…' : 'Check grammar',
      'generate-grammar',
      'btn',
      busy || original.trim() === '',
    ) +
    '</div>' +
    '<div class="review-footer">' +
    textButton('Cancel', 'close-modal') +
    '<span class="spacer"></span>' +
    textButton('Copy', 'copy-grammar', 'btn', corrected === '') +
    textButton('Replace', 'replace-grammar', 'btn primary', replaceDisabled) +
    '</div></div>'
  );
}

const CORRECTION_PLACEHOLDER = 'The correction will appear here.';

/** The Corrected field. While a check streams, the correction shows in a read-only block with the text area's look
 * that the streaming frames extend by appending text: setting a long text area's value lays out all of its text
 * again, on every frame. Nothing typed into the field during a check would last anyway, as each delta replaces the
 * correction with the text streamed so far. Once the check ends the field is the text area again. */
function correctionField(corrected: string): string {
  if (state.activeRequest?.kind !== 'grammar') {
    return textArea(`id="grammar-corrected" aria-label="Corrected" placeholder="${CORRECTION_PLACEHOLDER}"`, corrected);
  }
  const chunks: string[] = [];
  for (let rest = corrected, cut = 0; rest !== ''; rest = rest.slice(cut)) {
    cut = correctionCut(0, rest);
    if (cut < 0) cut = rest.length;
    chunks.push(`<span class="lines">${esc(rest.slice(0, cut))}</span>`);
  }
  let groups = '';
  for (let i = 0; i < chunks.length; i += CORRECTION_GROUP) {
    groups += `<span class="lines-group">${chunks.slice(i, i + CORRECTION_GROUP).join('')}</span>`;
  }
  return (
    '<output id="grammar-corrected" class="correction-stream" role="textbox" aria-label="Corrected" ' +
    `aria-readonly="true" aria-multiline="true" aria-live="off" tabindex="0" data-placeholder="${CORRECTION_PLACEHOLDER}">` +
    `${groups}</output>`
  );
}

/** The streaming correction is laid out in blocks of whole lines, a few thousand characters each, so that text added
 * at its end lays out only the last block again; and the blocks in groups of CORRECTION_GROUP, so that the layout
 * passes over a few dozen blocks at any length. */
const CORRECTION_CHUNK = 2048;
export const CORRECTION_GROUP = 32;

/** Where the last block of a streaming correction, holding `openLength` characters, ends when `added` follows it:
 * the index in `added` just after the first line break that comes once the block is full, or -1 while it stays
 * open. The render and the streaming frames both cut here, so the blocks they make are the same. */
export function correctionCut(openLength: number, added: string): number {
  if (openLength + added.length < CORRECTION_CHUNK) return -1;
  const end = added.indexOf('\n', Math.max(0, CORRECTION_CHUNK - 1 - openLength));
  return end < 0 ? -1 : end + 1;
}

/** Opens the check on the text brought from the other application and starts checking it at once. */
export async function openGrammar(): Promise<void> {
  state.grammar.original = state.context.selectedText;
  state.grammar.corrected = '';
  await requestModal('grammar');
  if (state.grammar.original !== '') await generateGrammar();
}

export async function generateGrammar(): Promise<void> {
  if (state.grammar.original.trim() === '' || isBusy()) return;
  state.statusText = '';
  const message = {
    id: newId(),
    role: 'user' as const,
    text: state.grammar.original,
    attachments: [],
    status: 'complete' as const,
  };
  try {
    state.grammar.corrected = await runRequest('grammar', [message], GRAMMAR_SYSTEM);
  } catch (error) {
    // The correction streamed so far stays, so a stopped check can still be used.
    state.statusText = fullErrorText(error);
  }
  requestRender();
}

export function copyGrammar(): Promise<void> {
  return copyText(state.grammar.corrected);
}

/** Puts the correction over the original selection. The page only replaces what it was shown: once the Original
 * text differs from the destination's selection, the correction can only be copied. */
export async function replaceGrammar(): Promise<void> {
  if (state.context.destination === null || destinationSelection() !== state.grammar.original) {
    throw new Error(SELECTION_UNAVAILABLE);
  }
  await nativeAction('replace', state.grammar.corrected, state.context.destination);
  state.statusText = '';
  requestModalClose();
}

/** The Add to app switch: turning it on snapshots the field focused in the other application as the destination of
 * the next reply. A snapshot that returns after the student moved to another conversation or view is dropped. */
export async function toggleAddToApp(on: boolean): Promise<void> {
  if (state.context.snapshotting) return;
  if (!on) {
    state.context.addToApp = false;
    requestRender();
    return;
  }
  state.context.snapshotting = true;
  const conversation = current().id;
  const epoch = state.view.navigationEpoch;
  state.statusText = '';
  requestRender();
  try {
    const snapshot = await nativeAction('snapshot');
    if (current().id !== conversation || state.view.navigationEpoch !== epoch) return;
    if (!snapshot || snapshot.editable !== true) {
      state.context.addToApp = false;
      throw new Error('Choose an accessible editable field first.');
    }
    state.context.destination = snapshot;
    state.context.addToApp = true;
    // Back to Lumen, with the keyboard in the message box, so the instruction can be typed at once.
    getHost()?.focusWindow();
    focusDraft();
    state.statusText = '';
  } finally {
    state.context.snapshotting = false;
    requestRender();
  }
}

// ---- fields -----------------------------------------------------------------------------------------------------

export function editOriginal(original: string): void {
  state.grammar.original = original;
  setButtonDisabled('[data-action="generate-grammar"]', original.trim() === '' || isBusy());
}

/** The Corrected field once the check is over: Replace follows what it holds. */
export function editCorrected(corrected: string): void {
  state.grammar.corrected = corrected;
  requestRender();
}
