// The writing check's streaming correction between renders: each frame appends the new text to the read-only block
// the correction streams into, and a render that swaps that block and the text area carries the student's place in
// the field across. The render cycle reaches it through its hook (see correctionStream).

import { state } from '../../store/store.ts';
import { CORRECTION_GROUP, correctionCut } from './grammar.ts';

/** The read-only block a streaming correction shows in (see correctionField), as the last render or frame left
 * it; the request whose text it shows, and how much of that text. */
let streamBlock: HTMLOutputElement | null = null;
let shownRequest = '';
let shownLength = 0;

/** The correction's deltas since the block was last brought up to date. A frame appends these rather than slicing
 * the correction, which would copy all of its text on every frame. */
let queued: string[] = [];
let queuedLength = 0;

/** Called with each delta of a streaming correction, before it is shown on the next frame. */
export function queueCorrectionText(text: string): void {
  queued.push(text);
  queuedLength += text.length;
}

/** Characters in the last block of lines of the streaming correction, or -1 when it is full. */
let openChunkLength = 0;

/** Appends the new text of a streaming correction to the last block of lines in its field as text nodes of their
 * own, opening a new block where that one is full, so a frame lays out only the new text and its block; false when
 * a full render is needed (the first text, which enables Copy; the field not as the last render left it; a correction
 * that is not the shown one continued). */
function patchGrammarStream(): boolean {
  const request = state.activeRequest;
  const block = document.querySelector<HTMLOutputElement>('#lumen-shell output#grammar-corrected');
  const corrected = state.grammar.corrected;
  if (!request || request.kind !== 'grammar' || !block) return false;
  if (block !== streamBlock || request.id !== shownRequest || shownLength === 0) return false;
  if (corrected !== request.text || shownLength + queuedLength !== corrected.length) return false;
  let group = block.lastElementChild;
  let chunk = group?.lastElementChild;
  if (!group || !chunk) return false;
  let added = queued.join('');
  queued = [];
  queuedLength = 0;
  while (added !== '') {
    if (openChunkLength < 0) {
      if (group.childElementCount >= CORRECTION_GROUP) {
        group = block.appendChild(document.createElement('span'));
        group.className = 'lines-group';
      }
      chunk = group.appendChild(document.createElement('span'));
      chunk.className = 'lines';
      openChunkLength = 0;
    }
    const cut = correctionCut(openChunkLength, added);
    const text = cut < 0 ? added : added.slice(0, cut);
    chunk.append(text);
    openChunkLength = cut < 0 ? openChunkLength + text.length : -1;
    added = added.slice(text.length);
  }
  shownLength = corrected.length;
  return true;
}

interface CorrectionPlace {
  element: Element;
  focused: boolean;
  scrollTop: number;
  height: string;
  /** The selected text within the field, as offsets into its text. */
  selection: [number, number] | null;
}

/** Where the student is in the Corrected field before a render that may swap the text area and the streaming block. */
function correctionOnScreen(shell: HTMLElement): CorrectionPlace | null {
  const element = shell.querySelector<HTMLElement>('#grammar-corrected');
  if (!element) return null;
  let selection: [number, number] | null = null;
  if (element instanceof HTMLTextAreaElement) {
    selection = [element.selectionStart, element.selectionEnd];
  } else {
    const current = getSelection();
    const range = current && current.rangeCount ? current.getRangeAt(0) : null;
    if (range && element.contains(range.startContainer) && element.contains(range.endContainer)) {
      const before = document.createRange();
      before.selectNodeContents(element);
      before.setEnd(range.startContainer, range.startOffset);
      const start = before.toString().length;
      selection = [start, start + range.toString().length];
    }
  }
  return {
    element,
    focused: document.activeElement === element,
    scrollTop: element.scrollTop,
    height: element.style.height,
    selection,
  };
}

/** The text area a finished check turns back into keeps what the student did with the streaming block: its focus,
 * the text selected in it and how far it was scrolled; the block takes the text area's focus, scroll and the height
 * the student dragged it to. */
function carryCorrection(shell: HTMLElement, place: CorrectionPlace): void {
  const element = shell.querySelector<HTMLElement>('#grammar-corrected');
  if (!element || element === place.element) return;
  element.style.height = place.height;
  if (!element.getAttribute('style')) element.removeAttribute('style');
  if (place.focused) element.focus({ preventScroll: true });
  if (element instanceof HTMLTextAreaElement && place.selection && place.focused) {
    element.setSelectionRange(...place.selection);
  }
  element.scrollTop = place.scrollTop;
}

/** After a render, the stream goes on from the block that render made. */
function restartStream(shell: HTMLElement): void {
  streamBlock = shell.querySelector<HTMLOutputElement>('output#grammar-corrected');
  queued = [];
  queuedLength = 0;
  shownLength = state.grammar.corrected.length;
  shownRequest =
    streamBlock && state.activeRequest && state.grammar.corrected === state.activeRequest.text
      ? state.activeRequest.id
      : '';
  const lastChunk = streamBlock?.lastElementChild?.lastElementChild?.textContent ?? '';
  openChunkLength = lastChunk !== '' && correctionCut(0, lastChunk) === lastChunk.length ? -1 : lastChunk.length;
}

/** The render cycle's hook for the Corrected field. */
export const correctionStream = {
  aroundPatch(shell: HTMLElement): () => void {
    const correction = correctionOnScreen(shell);
    return () => {
      if (correction) carryCorrection(shell, correction);
      restartStream(shell);
    };
  },
  streamFrame: patchGrammarStream,
};
