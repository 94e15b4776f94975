// The render cycle: build the whole shell as text, patch the live section with morphdom; and the streaming frames
// that patch only what a delta changed.
//
// How a long reply stays smooth:
// - its blocks sit in chunks by their index, so nothing on screen moves when a chunk fills (reply-layout.ts);
// - a finished block is converted once and keeps its elements (message-html.ts, markdown.ts);
// - full chunks stop being laid out once out of view, and far ones give up the paint layers of their maths and
//   code (offscreen-chunks.ts);
// - a long reply opens with about a kilobyte of its end converted first, which more than fills the chat's view, and
//   the rest converted above it out of view in steps that fit a frame's share, the step that completes it alone in
//   its frame (message-html.ts, and patchCaughtUp / finishCaughtUp below);
// - a long history opens with the messages in view converted and the rest a few a frame (opening.ts);
// - no render walks the elements of the replies to find the page's own fields and mascots, which for a long reply
//   with maths are most of the page's elements (shell-query.ts);
// - a delta asks for a frame, and the frame patches the one bubble it changed (the streaming frames below).

import morphdom from 'morphdom';
import {
  convertedEnd,
  liveKey,
  liveReply,
  renderContext,
  replyPartsOf,
  streamingBehind,
} from '../markup/message-html.ts';
import type { ReplyState } from '../markup/markdown.ts';
import { applyShellSize } from '../features/motion/motion.ts';
import { markOpening, planOpening } from './opening.ts';
import { settleOutOfView } from './offscreen-chunks.ts';
import { listAtEnd, outsideMessages } from '../markup/shell-query.ts';
import { holdsStreamingLayout } from '../markup/reply-layout.ts';
import { completeAboveEnd, patchAboveEnd, patchStreamingBubble, unsettledChunks } from './reply-view.ts';
import { settings, state, streamingReply } from '../store/store.ts';
import { shellMarkup } from '../shell/views.ts';

// ---- render cycle ---------------------------------------------------------------------------------------------

/** A part of the view that a feature keeps up to date between renders, or carries across them, without the render
 * cycle knowing what it is. */
export interface RenderHook {
  /** Called before each render patches the shell; the function it returns runs once the patch is done. */
  aroundPatch(shell: HTMLElement): () => void;
  /** A streaming frame's turn, in the view the last render left: brings the feature's part up to date and returns
   * true, or returns false when only a render can show what changed. */
  streamFrame(): boolean;
}

const hooks: RenderHook[] = [];

/** Called at start-up, before the first render. */
export function addRenderHook(hook: RenderHook): void {
  hooks.push(hook);
}

/** Gives each feature's streaming part its frame; false when none of them showed the change. */
function patchHooks(): boolean {
  return renderKey() === state.render.lastKey && hooks.some((hook) => hook.streamFrame());
}

export function renderKey(): string {
  if (state.view.modal === 'models') return `models:${settings().provider}`;
  if (state.view.modal) return state.view.modal;
  if (state.view.compact) return 'compact';
  return `${state.view.main}:${state.document.current}`;
}

/** On a view change nothing is matched by id: the composer, for one, sits in the shell at Home and inside the
 * chat body in a chat, and carrying it from one parent to the other leaves the patch walking siblings that are no
 * longer where it found them. Within a view elements keep their parents, and ids keep focus and typed values. */
const unkeyed = (): undefined => undefined;

const REMEMBERED_INPUTS = 'input[id^="key-"], input[id^="endpoint-"], input#custom-model, input#rename-title';
const FIELD_SELECTOR = 'input, textarea, select';

export function render(): void {
  if (state.view.composing) return;
  const shell = document.getElementById('lumen-shell');
  if (!shell) return;
  // This render shows everything a pending streaming frame would have shown.
  if (pendingFrame) {
    cancelAnimationFrame(pendingFrame);
    pendingFrame = 0;
  }
  const key = renderKey();
  const sameView = key === state.render.lastKey;

  const list = shell.querySelector<HTMLElement>('.messages');
  const stick = !sameView || !list || listAtEnd(list);
  const scrollTop = list?.scrollTop ?? 0;

  const focused = document.activeElement as HTMLInputElement | null;
  let selectionStart: number | null = null;
  let selectionEnd: number | null = null;
  try {
    selectionStart = focused?.selectionStart ?? null;
    selectionEnd = focused?.selectionEnd ?? null;
  } catch {
    // Inputs such as checkboxes throw on selection access; they have nothing to restore.
  }

  const remembered = new Map<string, string>();
  if (sameView) {
    for (const input of outsideMessages(shell, REMEMBERED_INPUTS) as HTMLInputElement[])
      remembered.set(input.id, input.value);
  }

  document.documentElement.classList.toggle('reduce-motion', Boolean(settings().reduceMotion));

  const afterPatch = hooks.map((hook) => hook.aroundPatch(shell));

  renderContext.sameView = sameView;
  renderContext.rendered = new Map();
  planOpening(key, sameView);
  const markup = shellMarkup();
  patchShell(shell, markup, {
    getNodeKey: sameView ? undefined : unkeyed,
    onBeforeElUpdated(from: HTMLElement, to: HTMLElement) {
      if (to.hasAttribute('data-keep')) return false;
      // A mascot scrolled out of view keeps the class the motion code gave it, which the markup never carries:
      // dropping it and putting it back would change the mascot on every render.
      if (from.classList.contains('offscreen')) to.classList.add('offscreen');
      if (to.id && remembered.has(to.id) && to instanceof HTMLInputElement) {
        const value = remembered.get(to.id)!;
        to.setAttribute('value', value);
        to.value = value;
      }
      // Equal subtrees are skipped, except where a field's live value may differ from its attribute.
      if (from.isEqualNode(to) && !from.matches(FIELD_SELECTOR) && !from.querySelector(FIELD_SELECTOR)) return false;
      return true;
    },
  });

  if (focused && focused.isConnected && document.activeElement === focused && selectionStart !== null) {
    try {
      focused.setSelectionRange(selectionStart, selectionEnd ?? selectionStart);
    } catch {
      // Not every focused element supports a selection.
    }
  }

  const newList = shell.querySelector<HTMLElement>('.messages');
  if (newList) {
    markOpening(newList);
    newList.scrollTop = stick ? newList.scrollHeight : scrollTop;
    settleOutOfView(unsettledChunks(newList));
  }
  if (!sameView) {
    const panel = shell.querySelector<HTMLElement>('.panel-body');
    if (panel) panel.scrollTop = 0;
  }
  renderContext.live = renderContext.rendered;
  for (const after of afterPatch) after();
  state.render.lastKey = key;
  const request = state.activeRequest;
  // Once a reply has text on screen, further deltas change nothing in the shell but that reply's bubble; before
  // its first text the thinking line must still give way, which needs the full render.
  replyOnScreen =
    request && request.kind === 'chat' && request.text !== '' && key === `chat:${request.chat}` ? request.id : '';
  applyShellSize();
}

// ---- streaming frames -------------------------------------------------------------------------------------------
//
// Deltas arrive faster than the screen refreshes, and a whole render per delta (the shell rebuilt as text, the
// patch, and two layouts forced by reading and setting the scroll position) costs more than a frame allows. A delta
// only updates the document and asks for a frame; the frame converts the reply's tail once for all the deltas that
// came in since and patches that one bubble. Anything else that changes state renders, which takes over a pending
// frame.

let pendingFrame = 0;
/** The request whose streaming bubble the last full render put on screen, with text, in the current chat view. */
let replyOnScreen = '';

/** The list and the streaming bubble on screen of a reply being caught up with, and how many of its segments the
 * bubble shows, when the last render made that bubble for this conversion and left it unfinished. */
function caughtUpBubble(
  id: string,
  parts: ReplyState,
): { list: HTMLElement; bubble: Element; liveCount: number } | null {
  const list = document.querySelector<HTMLElement>('#lumen-shell > .chat-body > .messages');
  const article = document.getElementById(`message-${id}`);
  const bubble = list && article?.parentElement === list ? article.firstElementChild : null;
  const shown = liveReply(id);
  if (!list || !bubble?.matches('.bubble.streaming') || shown.generation !== parts.generation || shown.finished)
    return null;
  return shown.count > parts.segments.length ? null : { list, bubble, liveCount: shown.count };
}

/** Shows what the catch-up of a long reply converted so far in its bubble, when the bubble on screen is the one the
 * last render made for this conversion; otherwise the next render shows it. */
export function patchCaughtUp(id: string, parts: ReplyState): void {
  const live = caughtUpBubble(id, parts);
  if (!live) return;
  const { list, bubble, liveCount } = live;
  const shownEnd = bubble.lastElementChild?.classList.contains('reply-end');
  // The end converted first did not hold: the reply is shown the way a streaming one is from here.
  if (shownEnd && !convertedEnd(id)) return render();
  const stick = listAtEnd(list);
  const scrollTop = list.scrollTop;
  if (shownEnd) {
    // What is added above the view would push the text being read down, where the browser does not hold it.
    const anchor = bubble.lastElementChild!;
    const top = anchor.getBoundingClientRect().top;
    if (!patchAboveEnd(bubble, parts, liveCount)) return;
    list.scrollTop = stick ? list.scrollHeight : list.scrollTop + anchor.getBoundingClientRect().top - top;
  } else {
    if (!holdsStreamingLayout(bubble, liveCount)) return;
    settleOutOfView(patchStreamingBubble(bubble, parts, liveCount));
    list.scrollTop = stick ? list.scrollHeight : scrollTop;
  }
  renderContext.live.set(id, liveKey(parts));
}

/** Shows a reply whose catch-up is complete. One whose end was converted first is completed in place; otherwise the
 * render sends only the blocks that are not on screen yet. */
export function finishCaughtUp(id: string, parts: ReplyState, endCount: number): void {
  if (!document.getElementById(`message-${id}`)) return;
  const live = endCount ? caughtUpBubble(id, parts) : null;
  if (live) {
    const { list, bubble, liveCount } = live;
    const stick = listAtEnd(list);
    if (completeAboveEnd(bubble, parts, liveCount, endCount)) {
      bubble.classList.remove('streaming');
      renderContext.live.set(id, liveKey(parts));
      if (stick) list.scrollTop = list.scrollHeight;
      // The bubble is whole already, and laying out the end's blocks in their new places is this frame's work: the
      // render that brings the rest of the view up to date waits for the next one.
      requestAnimationFrame(render);
      return;
    }
  }
  render();
}

/** Called for each delta of a streaming reply: shows it on the next frame. */
export function renderStreaming(): void {
  if (pendingFrame) return;
  pendingFrame = requestAnimationFrame(() => {
    pendingFrame = 0;
    if (state.view.composing) return;
    if (!patchStreamingReply() && !patchHooks()) render();
    // A reply that arrived faster than it converts goes on converting in the next frame, deltas or not.
    const request = state.activeRequest;
    const message = request?.kind === 'chat' ? streamingReply(request.chat) : undefined;
    if (message && streamingBehind(message.id)) renderStreaming();
  });
}

/** Brings the streaming reply's bubble up to date without rendering the shell; false when a full render is needed
 * because the view, the reply or the bubble on screen is not the one this path knows how to update. */
function patchStreamingReply(): boolean {
  const request = state.activeRequest;
  if (!request || request.id !== replyOnScreen || renderKey() !== state.render.lastKey) return false;
  const message = streamingReply(request.chat);
  const list = document.querySelector<HTMLElement>('#lumen-shell > .chat-body > .messages');
  const article = message && document.getElementById(`message-${message.id}`);
  const bubble = article?.parentElement === list ? article!.firstElementChild : null;
  if (!message || !list || !bubble || !bubble.matches('.bubble.streaming')) return false;
  const { generation: liveGeneration, count: liveCount, finished: liveFinished } = liveReply(message.id);
  const parts = replyPartsOf(message);
  if (liveGeneration !== parts.generation || liveFinished || liveCount > parts.segments.length) return false;
  if (!holdsStreamingLayout(bubble, liveCount)) return false;

  // Read before anything changes: normally nothing has touched the layout since the last frame drew it, so this
  // costs no layout pass; the one layout after the patch below is the one the frame needs anyway.
  const stick = listAtEnd(list);
  const scrollTop = list.scrollTop;
  document.documentElement.classList.toggle('reduce-motion', Boolean(settings().reduceMotion));
  settleOutOfView(patchStreamingBubble(bubble, parts, liveCount));
  renderContext.live.set(message.id, liveKey(parts));

  list.scrollTop = stick ? list.scrollHeight : scrollTop;
  // The shell's size follows the number of messages, not their text, and a reply holds no mascot: the island and
  // the idle motions are as the last full render left them.
  return true;
}

// ---- patching ---------------------------------------------------------------------------------------------------
//
// morphdom indexes the whole subtree it is given before patching, which for a long chat full of typeset maths costs
// more than the change itself. On a re-render of the chat view the message list is therefore reconciled message by
// message, and morphdom only sees the small subtrees that changed.

type MorphOptions = Parameters<typeof morphdom>[2] & {};

const shapeOf = (el: Element) => [...el.children].map((c) => `${c.tagName}.${c.classList[0] ?? ''}`).join(',');

function syncAttributes(from: Element, to: Element): void {
  for (const { name } of [...from.attributes]) if (!to.hasAttribute(name)) from.removeAttribute(name);
  for (const { name, value } of [...to.attributes])
    if (from.getAttribute(name) !== value) from.setAttribute(name, value);
}

function patchShell(shell: HTMLElement, markup: string, options: MorphOptions): void {
  const liveList = shell.querySelector<HTMLElement>(':scope > .chat-body > .messages');
  if (!liveList || !renderContext.sameView) {
    morphdom(shell, markup, options);
    return;
  }
  const template = document.createElement('template');
  template.innerHTML = markup;
  const next = template.content.firstElementChild as HTMLElement;
  const nextBody = next.querySelector<HTMLElement>(':scope > .chat-body');
  const nextList = nextBody?.querySelector<HTMLElement>(':scope > .messages');
  const liveBody = liveList.parentElement!;
  if (!nextBody || !nextList || shapeOf(shell) !== shapeOf(next) || shapeOf(liveBody) !== shapeOf(nextBody)) {
    morphdom(shell, next, options);
    return;
  }
  syncAttributes(shell, next);
  const pairs = (a: Element, b: Element) => [...a.children].map((child, i) => [child, b.children[i]] as const);
  for (const [live, want] of pairs(shell, next)) {
    if (live !== liveBody) morphdom(live, want, options);
  }
  syncAttributes(liveBody, nextBody);
  for (const [live, want] of pairs(liveBody, nextBody)) {
    if (live === liveList) patchList(liveList, nextList);
    else morphdom(live, want, options);
  }

  function patchList(list: HTMLElement, wanted: HTMLElement): void {
    syncAttributes(list, wanted);
    const byId = new Map<string, Element>();
    for (const child of list.children) if (child.id) byId.set(child.id, child);
    let cursor: Element | null = list.firstElementChild;
    for (const want of [...wanted.children]) {
      let live = want.id
        ? byId.get(want.id)
        : cursor && !cursor.id && cursor.tagName === want.tagName
          ? cursor
          : undefined;
      if (!live) {
        list.insertBefore(want, cursor);
        continue;
      }
      if (live !== cursor) list.insertBefore(live, cursor);
      cursor = live.nextElementSibling;
      if (live.tagName === 'ARTICLE' && shapeOf(live) === shapeOf(want)) patchArticle(live, want);
      else morphdom(live, want, options);
    }
    while (cursor) {
      const stale = cursor;
      cursor = cursor.nextElementSibling;
      stale.remove();
    }
  }

  function patchArticle(article: Element, want: Element): void {
    syncAttributes(article, want);
    for (const [live, next] of pairs(article, want)) {
      if (next.hasAttribute('data-keep')) continue;
      if (live.firstElementChild?.matches('.segment, .chunk') && next.firstElementChild?.matches('.segment, .chunk'))
        patchSegments(live, next);
      else morphdom(live, next, options);
    }
  }

  function patchSegments(bubble: Element, want: Element): void {
    syncAttributes(bubble, want);
    const live = [...bubble.children];
    [...want.children].forEach((segment, k) => {
      if (segment.hasAttribute('data-keep') && live[k]) return;
      if (live[k]) morphdom(live[k], segment, options);
      else bubble.append(segment);
    });
    for (const extra of live.slice(want.children.length)) extra.remove();
  }
}
