// Focus and the message list's place around dialogs: where the keyboard lands when a view or dialog opens, and
// where the list stands when one closes.

import { listAtEnd } from './shell-query.ts';
import { state } from '../store/store.ts';

export function focusDraft(): void {
  requestAnimationFrame(() => document.getElementById('draft')?.focus({ preventScroll: true }));
}

const TEXT_ENTRY =
  'input:not([type=checkbox]):not([type=radio]):not([type=range]):not([disabled]), textarea:not([disabled]), select:not([disabled])';

/** A dialog opens with its first field focused, or its first button when it has no field, so the keyboard starts
 * inside it rather than on the page body. Focus the student already moved into the dialog stays where it is. */
export function focusFirstField(): void {
  requestAnimationFrame(() => {
    const shell = document.getElementById('lumen-shell');
    if (!state.view.modal || !shell || shell.contains(document.activeElement)) return;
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
  if (state.view.modal) return;
  const list = messageList();
  const atEnd = list ? listAtEnd(list) : true;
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
