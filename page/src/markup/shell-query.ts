// Finding the page's own elements in the shell. A long reply with typeset maths holds most of the page's elements,
// and a query of the whole shell walks every one of them. The chat view's message list holds the messages with
// their chips and buttons, never a field or a mascot (a reply keeps no form field, nor any class but a code block's
// language: the sanitiser sees to that), so the queries that run on every render pass it by.

const MESSAGE_LIST = ':scope > .chat-body > .messages';

/** The elements of `shell` that match `selector`, in document order, leaving out the message list and what it
 * holds. */
export function outsideMessages(shell: Element, selector: string): Element[] {
  const list = shell.querySelector(MESSAGE_LIST);
  if (!list) return [...shell.querySelectorAll(selector)];
  const found: Element[] = [];
  const search = (root: Element) => {
    if (root.matches(selector)) found.push(root);
    found.push(...root.querySelectorAll(selector));
  };
  for (const child of shell.children) {
    if (child !== list.parentElement) search(child);
    else for (const part of child.children) if (part !== list) search(part);
  }
  return found;
}

/** How near its end, in pixels, the message list counts as at its end: a list there follows new text down, one
 * scrolled further up stays where the student put it. */
const FOLLOW_MARGIN = 36;

/** Whether the message list is scrolled to its end (within the follow margin). */
export function listAtEnd(list: Element): boolean {
  return list.scrollHeight - list.clientHeight - list.scrollTop < FOLLOW_MARGIN;
}

/** Enables or disables the button that `selector` finds, without a render: what a keystroke in a field changes. */
export function setButtonDisabled(selector: string, disabled: boolean): void {
  const button = document.querySelector<HTMLButtonElement>(selector);
  if (button) button.disabled = disabled;
}
