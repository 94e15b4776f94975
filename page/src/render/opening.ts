// Opening a conversation shows its end first. Converting a reply (Markdown, the sanitiser, typeset maths) is the
// costly part of showing a chat, and a long history converted in the render that opens it is one long task before
// anything shows. The render that opens a chat converts only the messages at its end that fill the view and a
// margin; earlier replies not converted yet show as their own text, escaped (readable, and about as tall as the
// reply), and are converted a few a frame from the end backwards, each frame's batch patched in by a render of the
// same view. The result is the same as converting everything at once.

import type { Message } from '../base/document.ts';
import { catchingUpAny, conversionPending, renderContext, replyPartsOf } from '../markup/message-html.ts';
import { onRichReady } from '../markup/rich.ts';
import { listAtEnd } from '../markup/shell-query.ts';
import { current, state } from '../store/store.ts';

/** How much of the end of a chat is converted in the render that opens it: its messages' lines of text, wrapped at
 * LINE_CHARACTERS, counted against SCREENS times the window's height in lines of LINE_HEIGHT pixels. */
const LINE_CHARACTERS = 72;
const LINE_HEIGHT = 20;
const SCREENS = 1;
/** Lines a message takes beyond its text: the bubble's padding and the line of actions under a reply. */
const MESSAGE_LINES = 2;
/** Conversion per frame: after the first reply of a frame, further ones only while this much time has not passed and
 * their text adds up to no more than FRAME_TEXT characters. Laying out what was converted costs more than converting
 * it (typeset maths above all) and falls in the same frame, so the text bounds it. */
const FRAME_BUDGET_MS = 4;
const FRAME_TEXT = 400;

/** The render cycle, which imports this module: the render, and the key of the view that the state shows. */
export interface OpeningView {
  render(): void;
  key(): string;
}

let openingView: OpeningView = { render() {}, key: () => '' };

/** Called once at start-up, before the first render. */
export function connectOpening(view: OpeningView): void {
  openingView = view;
}

/** The key of the view whose deferred replies are being converted. */
let plannedKey = '';
/** Raised for each plan; a frame of an older plan ends its loop. */
let plan = 0;
// Until the formatting libraries arrive, replies show as plain text, which costs nothing; when they arrive every
// reply is converted again, and the view on screen is planned as if it had just opened.
let replan = false;
onRichReady(() => {
  replan = true;
});

function linesOf(message: Message): number {
  const text = typeof message.text === 'string' ? message.text : '';
  let lines = MESSAGE_LINES;
  for (const line of text.split('\n')) lines += Math.max(1, Math.ceil(line.length / LINE_CHARACTERS));
  return lines;
}

/** Called by each render before it builds the shell: on a view change (or once the libraries arrive), chooses the
 * replies that wait for their turn to be converted and starts converting them. */
export function planOpening(key: string, sameView: boolean): void {
  if (sameView && !replan) return;
  replan = false;
  plan += 1;
  plannedKey = key;
  renderContext.deferred = new Set();
  if (!key.startsWith('chat:')) return;
  const messages = current().messages;
  let lines = (SCREENS * window.innerHeight) / LINE_HEIGHT;
  for (let i = messages.length - 1; i >= 0; i--) {
    if (lines > 0) lines -= linesOf(messages[i]);
    else if (conversionPending(messages[i])) renderContext.deferred.add(messages[i].id);
  }
  if (renderContext.deferred.size) requestAnimationFrame(convertSome.bind(null, plan));
}

/** Marks the list busy while replies in it are still to be converted, so that a screen reader does not read each
 * one out as it is patched in: it holds the same text already. */
export function markOpening(list: HTMLElement): void {
  if (renderContext.deferred.size) list.setAttribute('aria-busy', 'true');
  else list.removeAttribute('aria-busy');
}

function convertSome(run: number): void {
  // A view change ends the loop; the render of the next view plans again (a chat opened again resumes where this
  // one stopped: what was converted is cached).
  if (run !== plan || plannedKey !== state.render.lastKey || plannedKey !== openingView.key()) return;
  // A long reply being converted a frame's share at a time has the frames first: two such shares in one frame would
  // make it a long one.
  if (state.view.composing || catchingUpAny()) {
    requestAnimationFrame(() => convertSome(run));
    return;
  }
  const { deferred } = renderContext;
  const messages = current().messages;
  const started = performance.now();
  let convertedText = 0;
  let i = messages.length - 1;
  for (; i >= 0 && (convertedText === 0 || performance.now() - started < FRAME_BUDGET_MS); i--) {
    if (!deferred.has(messages[i].id)) continue;
    const text = typeof messages[i].text === 'string' ? messages[i].text.length : 0;
    if (convertedText > 0 && convertedText + text > FRAME_TEXT) break;
    deferred.delete(messages[i].id);
    if (conversionPending(messages[i])) {
      replyPartsOf(messages[i]);
      convertedText += Math.max(1, text);
    }
  }
  // Whatever is left over belongs to messages that are no longer in the conversation.
  if (i < 0) deferred.clear();
  patchKeepingPlace();
  if (deferred.size) requestAnimationFrame(() => convertSome(run));
}

/** Renders, keeping what the student reads where it is: the render keeps a list at its end at its end, but a list
 * scrolled elsewhere keeps its scroll offset, and the replies converted above the view change its height. */
function patchKeepingPlace(): void {
  const list = document.querySelector<HTMLElement>('#lumen-shell > .chat-body > .messages');
  const atEnd = !list || listAtEnd(list);
  let anchor: Element | null = null;
  let anchorTop = 0;
  if (list && !atEnd) {
    const top = list.getBoundingClientRect().top;
    for (const article of list.children) {
      const box = article.getBoundingClientRect();
      if (box.bottom > top) {
        anchor = article;
        anchorTop = box.top;
        break;
      }
    }
  }
  openingView.render();
  if (list && anchor?.isConnected && anchor.parentElement === list)
    list.scrollTop += anchor.getBoundingClientRect().top - anchorTop;
}
