// The writing check (Fix grammar) and Add to app: both put text into a field of another application that the
// backend snapshotted, and the backend refuses when that field or its selection changed since.

import { callBackend, current, fullErrorText, getHost, isBusy, state } from './bridge.ts';
import { copyText, runRequest } from './chat.ts';
import { newId } from './document.ts';
import { escapeHtml as esc, render, textButton } from './render.ts';
import { closeModal, modalHeader, openModal } from './views.ts';

export const GRAMMAR_SYSTEM =
  'Correct grammar, spelling, and punctuation in the supplied writing. Preserve the writer’s meaning, voice, and formatting. Return only the corrected writing, without explanation.';
export const SELECTION_UNAVAILABLE = 'The original selection is unavailable. Copy the correction instead.';

const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

/** The destination's selected text, when it is a snapshot that has one. */
function destinationSelection(): string | undefined {
  const destination = state.destination;
  return isRecord(destination) && typeof destination.selection === 'string' ? destination.selection : undefined;
}

function destinationName(): string {
  const destination = state.destination;
  return isRecord(destination) && typeof destination.name === 'string' ? destination.name : '';
}

/** The parser drops one newline right after a text area's start tag, so one is always written there. */
const textArea = (attributes: string, text: string) => `<textarea ${attributes}>\n${esc(text)}</textarea>`;

export function grammarModalMarkup(): string {
  const busy = isBusy();
  const original = state.grammarOriginal;
  const corrected = state.grammarCorrected;
  const hint = state.selectedText
    ? `Review the correction for ${destinationName() || 'your selection'}.`
    : 'Select writing in another app, then use Ctrl+Shift+Space. You can also paste text below.';
  const replaceDisabled = corrected === '' || state.destination === null || destinationSelection() !== original || busy;
  return (
    modalHeader('Fix grammar') +
    '<div class="panel-body stack review">' +
    `<p class="muted">${esc(hint)}</p>` +
    '<fieldset class="review-block"><legend>Original</legend>' +
    textArea('id="grammar-original" aria-label="Original"', original) +
    '</fieldset>' +
    '<fieldset class="review-block"><legend>Corrected</legend>' +
    textArea(
      'id="grammar-corrected" aria-label="Corrected" placeholder="The correction will appear here."',
      corrected,
    ) +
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

/** Opens the check on the text brought from the other application and starts checking it at once. */
export async function openGrammar(): Promise<void> {
  state.grammarOriginal = state.selectedText;
  state.grammarCorrected = '';
  await openModal('grammar');
  if (state.grammarOriginal !== '') await generateGrammar();
}

export async function generateGrammar(): Promise<void> {
  if (state.grammarOriginal.trim() === '' || isBusy()) return;
  state.statusText = '';
  const message = {
    id: newId(),
    role: 'user' as const,
    text: state.grammarOriginal,
    attachments: [],
    status: 'complete' as const,
  };
  try {
    state.grammarCorrected = await runRequest('grammar', [message], GRAMMAR_SYSTEM);
  } catch (error) {
    // The correction streamed so far stays, so a stopped check can still be used.
    state.statusText = fullErrorText(error);
  }
  render();
}

export function copyGrammar(): Promise<void> {
  return copyText(state.grammarCorrected);
}

/** Puts the correction over the original selection. The page only replaces what it was shown: once the Original
 * text differs from the destination's selection, the correction can only be copied. */
export async function replaceGrammar(): Promise<void> {
  if (state.destination === null || destinationSelection() !== state.grammarOriginal) {
    throw new Error(SELECTION_UNAVAILABLE);
  }
  await callBackend('native_action', { action: 'replace', text: state.grammarCorrected, target: state.destination });
  state.statusText = '';
  closeModal();
}

/** The Add to app switch: turning it on snapshots the field focused in the other application as the destination of
 * the next reply. A snapshot that returns after the student moved to another conversation or view is dropped. */
export async function toggleAddToApp(on: boolean): Promise<void> {
  if (state.snapshotting) return;
  if (!on) {
    state.addToApp = false;
    render();
    return;
  }
  state.snapshotting = true;
  const conversation = current().id;
  const epoch = state.navigationEpoch;
  state.statusText = '';
  render();
  try {
    const snapshot = await callBackend('native_action', { action: 'snapshot', text: '', target: null });
    if (current().id !== conversation || state.navigationEpoch !== epoch) return;
    if (!snapshot || snapshot.editable !== true) {
      state.addToApp = false;
      throw new Error('Choose an accessible editable field first.');
    }
    state.destination = snapshot;
    state.addToApp = true;
    // Back to Lumen so the instruction can be typed at once.
    getHost()?.focusWindow();
    state.statusText = '';
  } finally {
    state.snapshotting = false;
    render();
  }
}
