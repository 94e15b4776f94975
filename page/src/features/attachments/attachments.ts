// Attachments in the page: files from the dialog, a drop or the browser's picker, and screenshots, turned into
// what a model can read (decoded text, scaled PNGs, rendered PDF pages with their text); the PDF page picker, the
// chips, the preview and removal.

import type { PDFDocumentProxy } from 'pdfjs-dist';
import { iconSvg } from '../../base/art.ts';
import { callBackend, type FileRecord } from '../../backend/backend.ts';
import type { Attachment, Conversation } from '../../base/document.ts';
import { fullErrorText } from '../../base/errors.ts';
import { focusDraft, focusFirstField, rememberListPosition, restoreListPosition } from '../../markup/focus.ts';
import { inApp } from '../../base/host.ts';
import { escapeHtml as esc, iconButton, modalHeader, textButton } from '../../markup/markup.ts';
import { isRecord } from '../../base/records.ts';
import { current, requestRender, state, touch, type PdfChoice } from '../../store/store.ts';

export const MAX_PDF_PAGES = 10;
export const MAX_IMAGE_SIDE = 2400;
/** The most Base64 one stored image may take: Anthropic refuses an image over 5 MB of it, and the other providers
 * take at least as much. A conversation keeps its images, so one over the limit would fail every later turn. */
export const MAX_IMAGE_BASE64 = 5 * 1024 * 1024;
const PAGE_LIST_FORMAT = 'Use page numbers or ranges, for example 1-3, 7.';
const TOO_MANY_PAGES = 'Choose up to 10 pages.';

// ---- bytes and Base64 ------------------------------------------------------------------------------------------

export function base64ToBytes(data: string): Uint8Array {
  const binary = atob(data);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

export function bytesToBase64(bytes: Uint8Array): string {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(binary);
}

async function canvasToBase64Png(canvas: HTMLCanvasElement): Promise<string> {
  const blob = await new Promise<Blob | null>((done) => canvas.toBlob(done, 'image/png'));
  if (!blob) throw new Error('The image could not be encoded.');
  return bytesToBase64(new Uint8Array(await blob.arrayBuffer()));
}

// ---- pure parts -----------------------------------------------------------------------------------------------

/** The pages named by `text` ("1-3, 7"), ascending and without repeats, for a document of `total` pages. */
export function parsePageList(text: string, total: number): number[] {
  const pages = new Set<number>();
  for (const part of text.split(',')) {
    const match = /^\s*(\d+)\s*(?:-\s*(\d+)\s*)?$/.exec(part);
    if (!match) throw new Error(PAGE_LIST_FORMAT);
    const start = Number(match[1]);
    const end = match[2] === undefined ? start : Number(match[2]);
    if (start < 1 || end > total || end < start) throw new Error(`Choose pages between 1 and ${total}.`);
    if (end - start >= MAX_PDF_PAGES) throw new Error(TOO_MANY_PAGES);
    for (let page = start; page <= end; page++) pages.add(page);
  }
  if (pages.size > MAX_PDF_PAGES) throw new Error(TOO_MANY_PAGES);
  return [...pages].sort((a, b) => a - b);
}

/** The size an image of `width` × `height` is drawn at: never enlarged, the longer side at most `limit`. */
export function scaledSize(width: number, height: number, limit = MAX_IMAGE_SIDE): { width: number; height: number } {
  const factor = Math.min(1, limit / Math.max(width, height));
  return { width: Math.max(1, Math.round(width * factor)), height: Math.max(1, Math.round(height * factor)) };
}

/** The next size to try for an image whose PNG took `length` Base64 characters at `size`: PNG bytes grow about
 * with the pixel count, so both sides shrink by the square root of the excess, with a margin, and always shrink. */
export function shrunkSize(
  size: { width: number; height: number },
  length: number,
  limit = MAX_IMAGE_BASE64,
): { width: number; height: number } {
  const factor = Math.min(0.9, Math.sqrt(limit / length) * 0.9);
  return { width: Math.max(1, Math.floor(size.width * factor)), height: Math.max(1, Math.floor(size.height * factor)) };
}

/** Strict UTF-8; a leading byte-order mark is dropped. Invalid bytes fail with a sentence naming the file: the
 * decoder's own failure ("TypeError: Type error" in WebKit) says neither which file nor what is wrong with it. */
export function decodeText(data: string, name = 'The file'): string {
  try {
    return new TextDecoder('utf-8', { fatal: true, ignoreBOM: false }).decode(base64ToBytes(data));
  } catch (error) {
    if (error instanceof TypeError) throw new Error(`${name} is not UTF-8 text.`);
    throw error;
  }
}

// ---- preparing records ----------------------------------------------------------------------------------------

/** `source` drawn at `width` × `height` as a PNG in Base64, drawn smaller until it fits `MAX_IMAGE_BASE64` (a
 * detailed photo at 2400 px can take twice that). */
async function fittingPng(source: CanvasImageSource, width: number, height: number): Promise<string> {
  let size = { width, height };
  for (;;) {
    const canvas = document.createElement('canvas');
    canvas.width = size.width;
    canvas.height = size.height;
    canvas.getContext('2d')!.drawImage(source, 0, 0, size.width, size.height);
    const data = await canvasToBase64Png(canvas);
    if (data.length <= MAX_IMAGE_BASE64 || (size.width === 1 && size.height === 1)) return data;
    size = shrunkSize(size, data.length);
  }
}

/** Every image becomes a PNG, scaled down to 2400 px on its longer side when larger, and further when its PNG
 * would be over `MAX_IMAGE_BASE64`. */
export async function downscaleImage<T extends FileRecord>(attachment: T): Promise<T> {
  if (!attachment.data || !attachment.mime.startsWith('image/')) return attachment;
  const blob = new Blob([base64ToBytes(attachment.data) as BlobPart], { type: attachment.mime });
  const bitmap = await createImageBitmap(blob);
  try {
    const size = scaledSize(bitmap.width, bitmap.height);
    return { ...attachment, mime: 'image/png', data: await fittingPng(bitmap, size.width, size.height) };
  } finally {
    bitmap.close();
  }
}

/** One file record as the attachments it yields (none when a PDF page choice is cancelled). */
export async function prepareAttachments(record: FileRecord): Promise<Attachment[]> {
  const copy: Attachment = { ...record, id: crypto.randomUUID() };
  if (copy.mime === 'text/plain') {
    return [{ id: copy.id, name: copy.name, mime: copy.mime, text: decodeText(copy.data ?? '', copy.name) }];
  }
  if (copy.mime === 'application/pdf') return preparePdf(copy);
  return [await downscaleImage(copy)];
}

/** WebKit's ReadableStream is not async-iterable yet, and pdf.js reads a page's text with `for await`. This is the
 * standard iteration protocol over a reader: release the lock when the stream ends or fails, cancel on early exit. */
export function ensureAsyncIterableStreams(): void {
  const proto = ReadableStream.prototype as unknown as Record<PropertyKey, unknown>;
  if (typeof proto[Symbol.asyncIterator] === 'function') return;
  function values(this: ReadableStream, options?: { preventCancel?: boolean }): AsyncIterableIterator<unknown> {
    const reader = this.getReader();
    const preventCancel = Boolean(options?.preventCancel);
    return {
      async next() {
        try {
          const result = await reader.read();
          if (result.done) reader.releaseLock();
          return result as IteratorResult<unknown>;
        } catch (error) {
          reader.releaseLock();
          throw error;
        }
      },
      async return(value?: unknown) {
        const cancelled = preventCancel ? undefined : reader.cancel(value);
        reader.releaseLock();
        await cancelled;
        return { done: true, value };
      },
      [Symbol.asyncIterator]() {
        return this;
      },
    };
  }
  Object.defineProperty(proto, 'values', { value: values, writable: true, configurable: true });
  Object.defineProperty(proto, Symbol.asyncIterator, { value: values, writable: true, configurable: true });
}

async function preparePdf(record: Attachment): Promise<Attachment[]> {
  ensureAsyncIterableStreams();
  // Loaded when a PDF arrives, as its own chunk: start-up does not pay for parsing pdf.js, and the pure parts of
  // this module stay usable where pdf.js cannot run.
  const { getDocument, GlobalWorkerOptions } = await import('pdfjs-dist');
  GlobalWorkerOptions.workerSrc = LUMEN_PDF_WORKER_URL;
  const task = getDocument({
    data: base64ToBytes(record.data ?? ''),
    cMapUrl: '/pdfjs/cmaps/',
    cMapPacked: true,
    standardFontDataUrl: '/pdfjs/standard_fonts/',
    wasmUrl: '/pdfjs/wasm/',
    iccUrl: '/pdfjs/iccs/',
  });
  try {
    const pdf = await task.promise;
    let pages = Array.from({ length: Math.min(pdf.numPages, MAX_PDF_PAGES) }, (_, i) => i + 1);
    if (pdf.numPages > MAX_PDF_PAGES) {
      const chosen = await askForPages(record.name, pdf.numPages);
      if (!chosen) return [];
      pages = chosen;
    }
    const out: Attachment[] = [];
    // Meanwhile the shell shows its busy state (`attaching`): sending and further imports wait.
    for (const number of pages) out.push(await renderPdfPage(pdf, record.name, number));
    return out;
  } finally {
    await task.destroy();
  }
}

async function renderPdfPage(pdf: PDFDocumentProxy, name: string, number: number): Promise<Attachment> {
  const page = await pdf.getPage(number);
  try {
    const natural = page.getViewport({ scale: 1 });
    const scale = Math.min(2, MAX_IMAGE_SIDE / Math.max(natural.width, natural.height));
    const viewport = page.getViewport({ scale });
    const canvas = document.createElement('canvas');
    canvas.width = Math.ceil(viewport.width);
    canvas.height = Math.ceil(viewport.height);
    await page.render({ canvas, viewport }).promise;
    const content = await page.getTextContent();
    const text = content.items.map((item) => ('str' in item && typeof item.str === 'string' ? item.str : '')).join(' ');
    let data = await canvasToBase64Png(canvas);
    if (data.length > MAX_IMAGE_BASE64) {
      const smaller = shrunkSize(canvas, data.length);
      data = await fittingPng(canvas, smaller.width, smaller.height);
    }
    return {
      id: crypto.randomUUID(),
      name: `${name} · page ${number}`,
      mime: 'image/png',
      data,
      text,
    };
  } finally {
    page.cleanup();
  }
}

function askForPages(name: string, total: number): Promise<number[] | null> {
  return new Promise((resolve) => {
    const choice: PdfChoice = {
      name,
      total,
      value: `1-${MAX_PDF_PAGES}`,
      error: '',
      resolve,
      cancel: () => resolve(null),
    };
    rememberListPosition();
    state.attachments.pdfChoice = choice;
    state.view.modal = 'pdf';
    requestRender();
    focusFirstField();
  });
}

/** A pending PDF page choice yields no pages once the user navigates away. */
export function cancelPdfChoice(): void {
  const choice = state.attachments.pdfChoice;
  state.attachments.pdfChoice = null;
  choice?.cancel?.();
}

export async function confirmPdfChoice(): Promise<void> {
  const choice = state.attachments.pdfChoice;
  if (!choice) return;
  const input = document.getElementById('pdf-pages') as HTMLInputElement | null;
  const value = input?.value ?? choice.value;
  choice.value = value;
  try {
    const pages = parsePageList(value, choice.total);
    state.attachments.pdfChoice = null;
    state.view.modal = null;
    requestRender();
    restoreListPosition();
    choice.resolve?.(pages);
  } catch (error) {
    choice.error = fullErrorText(error);
    requestRender();
  }
}

// ---- flows ----------------------------------------------------------------------------------------------------

/** Files from the dialog or a drop (in the app), or the browser's picker (preview), attached to the draft. */
export async function attachFiles(dropped: boolean): Promise<void> {
  if (state.attachments.attaching) return;
  const conversation = current();
  const epoch = state.view.navigationEpoch;
  const before = conversation.attachments.length;
  state.attachments.attaching = true;
  state.statusText = '';
  requestRender();
  try {
    const records: FileRecord[] = inApp()
      ? ((await callBackend(dropped ? 'take_dropped' : 'choose_files')) ?? [])
      : await pickBrowserFiles();
    let skipped = false;
    for (const record of records) {
      const prepared = await prepareAttachments(record);
      if (prepared.length === 0 && record.mime === 'application/pdf') skipped = true;
      conversation.attachments.push(...prepared);
      touch(conversation);
    }
    // A cancelled page choice leaves the student where they were.
    if (!skipped && state.view.navigationEpoch === epoch) {
      state.view.main = 'chat';
      state.view.modal = null;
      state.view.compact = false;
    }
    state.statusText = '';
  } catch (error) {
    state.statusText = fullErrorText(error);
  } finally {
    state.attachments.attaching = false;
    requestRender();
    showNewestChips(conversation, before);
    // The dialog had the keyboard, and the button that opened it may be gone with the view it was in: the student
    // goes on typing in the message box (a PDF's page field, while it asks, took the keyboard when it opened).
    if (!state.view.modal && state.view.navigationEpoch === epoch) focusDraft();
  }
}

/** A screenshot (with `context`, of the window the student was working in, with its field) into the draft. */
export async function capture(context: boolean): Promise<void> {
  if (state.attachments.attaching) return;
  const conversation = current();
  const epoch = state.view.navigationEpoch;
  const before = conversation.attachments.length;
  state.attachments.attaching = true;
  state.statusText = '';
  state.view.modal = null;
  requestRender();
  try {
    const reply = await callBackend('capture', { context });
    const { target, ...image } = reply;
    conversation.attachments.push(await downscaleImage({ ...image, id: crypto.randomUUID() }));
    if (context && current() === conversation) {
      const field = isRecord(target) ? target : null;
      state.context.destination = field;
      state.context.selectedText =
        field && !field.blocked && typeof field.selection === 'string' ? field.selection : '';
    }
    touch(conversation);
    if (state.view.navigationEpoch === epoch) {
      state.view.main = 'chat';
      state.view.compact = false;
    }
    state.statusText = '';
  } catch (error) {
    state.statusText = fullErrorText(error);
    // The compact island has no status line: the context shortcut, pressed while it rests, must still say why
    // nothing was captured.
    state.view.compact = false;
  } finally {
    state.attachments.attaching = false;
    requestRender();
    showNewestChips(conversation, before);
  }
}

/** The draft's chip row shows two lines at most: chips just added would sit hidden below them. */
function showNewestChips(conversation: Conversation, before: number): void {
  if (conversation.attachments.length <= before || current() !== conversation) return;
  const row = document.querySelector<HTMLElement>('#lumen-shell .chat-body > .chips');
  if (row) row.scrollTop = row.scrollHeight;
}

export const chooseFiles = (): Promise<void> => attachFiles(false);
export const attachDropped = (): Promise<void> => attachFiles(true);
export const captureScreenshot = (): Promise<void> => capture(false);
export const captureWithContext = (): Promise<void> => capture(true);

/** Preview mode: the browser's own file chooser; cancelling yields nothing. */
function pickBrowserFiles(): Promise<FileRecord[]> {
  return new Promise((resolve, reject) => {
    const input = document.createElement('input');
    input.type = 'file';
    input.multiple = true;
    input.accept = '.png,.jpg,.jpeg,.heic,.pdf,.txt,.md';
    input.addEventListener('cancel', () => resolve([]));
    input.addEventListener('change', () => {
      const files = [...(input.files ?? [])];
      Promise.all(
        files.map(async (file) => ({
          name: file.name,
          mime: file.name.toLowerCase().endsWith('.md') ? 'text/plain' : file.type || 'text/plain',
          data: bytesToBase64(new Uint8Array(await file.arrayBuffer())),
        })),
      ).then(resolve, reject);
    });
    input.click();
  });
}

// ---- chips, preview, removal ----------------------------------------------------------------------------------

/** A chip's name in two parts: the head gives way to the ellipsis, the tail always shows. The pages of one PDF
 * differ only at their end ("worksheet.pdf · page 3"), and other files by their type at the end. */
export function splitChipName(name: string): [string, string] {
  const page = name.lastIndexOf(' · ');
  const dot = name.lastIndexOf('.');
  const at = page > 0 ? page : dot > 0 ? dot : name.length;
  return [name.slice(0, at), name.slice(at)];
}

export function chipMarkup(attachment: Attachment, removable: boolean): string {
  const name = esc(attachment.name);
  const [head, tail] = splitChipName(attachment.name);
  const thumbnail =
    attachment.data && attachment.mime.startsWith('image/')
      ? `<img src="data:${esc(attachment.mime)};base64,${esc(attachment.data)}" alt="">`
      : iconSvg('file');
  return (
    `<span class="chip"><button type="button" class="row chip-open" data-action="preview:${esc(attachment.id)}" ` +
    `title="Preview ${name}">${thumbnail}<span class="chip-name"><span class="chip-head">${esc(head)}</span>` +
    `<span class="chip-tail">${esc(tail)}</span></span></button>` +
    (removable ? iconButton('Remove attachment', 'close', `remove:${attachment.id}`) : '') +
    '</span>'
  );
}

export function removeAttachment(id: string): void {
  const conversation = current();
  const index = conversation.attachments.findIndex((a) => a.id === id);
  if (index < 0) return;
  conversation.attachments.splice(index, 1);
  touch(conversation);
  requestRender();
}

export function previewAttachment(id: string): void {
  const conversation = current();
  const found =
    conversation.attachments.find((a) => a.id === id) ??
    conversation.messages.flatMap((m) => (Array.isArray(m.attachments) ? m.attachments : [])).find((a) => a.id === id);
  if (!found) return;
  rememberListPosition();
  state.attachments.preview = found;
  state.view.modal = 'preview';
  requestRender();
  focusFirstField();
}

export function pdfModalMarkup(): string {
  const choice = state.attachments.pdfChoice;
  if (!choice) return modalHeader('Choose PDF pages');
  return (
    modalHeader('Choose PDF pages') +
    '<div class="panel-body stack">' +
    `<p>${esc(choice.name)} · ${choice.total} pages</p>` +
    '<p class="muted">Choose up to 10 pages to discuss, for example 1-3, 7.</p>' +
    `<input id="pdf-pages" type="text" aria-label="Pages" value="${esc(choice.value)}">` +
    `<p class="status"${choice.error ? '' : ' hidden'}>${esc(choice.error)}</p>` +
    '<div class="row">' +
    textButton('Cancel', 'close-modal') +
    textButton('Attach pages', 'pdf-confirm', 'btn primary') +
    '</div></div>'
  );
}

export function previewModalMarkup(): string {
  const attachment = state.attachments.preview;
  if (!attachment) return modalHeader('Attachment');
  const name = attachment.name || 'Attachment';
  let body = '';
  if (attachment.data) {
    body += `<img class="preview-image" src="data:${esc(attachment.mime)};base64,${esc(attachment.data)}" alt="${esc(name)}">`;
  }
  if (attachment.text) body += `<pre class="preview-text">${esc(attachment.text)}</pre>`;
  return modalHeader(name) + `<div class="panel-body stack">${body}</div>`;
}

/** The pages typed so far, kept for the renders before the choice is confirmed. */
export function editPdfPages(pages: string): void {
  if (state.attachments.pdfChoice) state.attachments.pdfChoice.value = pages;
}
