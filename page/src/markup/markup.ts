// Markup helpers every view builds with: escaping, buttons, toggles, dialog headers and text areas.

import { iconSvg } from '../base/art.ts';
import { settings } from '../store/store.ts';

const ESCAPES: Record<string, string> = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

export function escapeHtml(text: unknown): string {
  return String(text ?? '').replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

export function iconButton(label: string, icon: string, action: string, extraClass = '', disabled = false): string {
  const cls = extraClass ? `icon ${extraClass}` : 'icon';
  return (
    `<button type="button" class="${cls}" aria-label="${escapeHtml(label)}" title="${escapeHtml(label)}" ` +
    `data-action="${escapeHtml(action)}"${disabled ? ' disabled' : ''}>${iconSvg(icon)}</button>`
  );
}

export function textButton(label: string, action: string, cls = 'btn', disabled = false): string {
  return (
    `<button type="button" class="${cls}" data-action="${escapeHtml(action)}"${disabled ? ' disabled' : ''}>` +
    `${escapeHtml(label)}</button>`
  );
}

export function settingToggle(key: string, label: string): string {
  const on = Boolean(settings()[key]);
  return (
    `<label class="toggle-label"><input type="checkbox" data-setting="${escapeHtml(key)}"${on ? ' checked' : ''}>` +
    `${escapeHtml(label)}</label>`
  );
}

export function modalHeader(title: string): string {
  return `<header class="header"><h2>${escapeHtml(title)}</h2>${iconButton('Close', 'close', 'close-modal')}</header>`;
}

/** A text area's markup. The parser drops one newline right after the start tag, so one is always written there:
 * a text that itself begins with a newline keeps it. */
export function textArea(attributes: string, text: string): string {
  return `<textarea ${attributes}>\n${escapeHtml(text)}</textarea>`;
}
