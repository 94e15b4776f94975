// Attachments in the page: chips, the PDF page picker and the preview modal. The import flows (file dialog, drop,
// capture) land with the attachments work; until then their actions do nothing.

import { iconSvg } from './art.ts';
import { state } from './bridge.ts';
import type { Attachment } from './document.ts';
import { escapeHtml as esc, iconButton } from './render.ts';
import { modalHeader } from './views.ts';

export function chipMarkup(attachment: Attachment, removable: boolean): string {
  const name = esc(attachment.name);
  return (
    `<span class="chip"><button type="button" class="chip-open" data-action="preview:${esc(attachment.id)}" ` +
    `title="${name}">${iconSvg('file')}<span>${name}</span></button>` +
    (removable ? iconButton(`Remove ${attachment.name}`, 'close', `remove:${attachment.id}`) : '') +
    '</span>'
  );
}

/** A pending PDF page choice yields no pages once the user navigates away. */
export function cancelPdfChoice(): void {
  const choice = state.pdfChoice;
  state.pdfChoice = null;
  choice?.cancel?.();
}

export function pdfModalMarkup(): string {
  return modalHeader('Choose PDF pages');
}

export function previewModalMarkup(): string {
  return modalHeader('Attachment');
}

export async function chooseFiles(): Promise<void> {}
export async function captureScreenshot(): Promise<void> {}
export async function captureWithContext(): Promise<void> {}
export async function attachDropped(): Promise<void> {}
export function removeAttachment(_id: string): void {}
export function previewAttachment(_id: string): void {}
export async function confirmPdfChoice(): Promise<void> {}
