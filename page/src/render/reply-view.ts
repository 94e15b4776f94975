// The streaming side of a reply's layout (see reply-layout.ts): the patch that brings a live bubble up to a reply's
// newer parts, adding chunks as they are needed, and the full chunks still waiting to be marked as drawn.

import morphdom from 'morphdom';
import type { ReplyParts } from '../markup/markdown.ts';
import { GROUP, holdsSegments, segmentAt, segmentMarkup } from '../markup/reply-layout.ts';

function newChunk(): Element {
  const made = document.createElement('div');
  made.className = 'chunk';
  return made;
}

/** Adds segments from index `from` at the end of a bubble's chunks, before `before` (an element after the chunks)
 * when there is one, each at the end of the chunk its index puts it in, opening chunks as needed. A segment is given
 * as its HTML or as a segment element to move there. Returns the chunks it opened. */
function appendSegments(
  bubble: Element,
  from: number,
  segments: readonly (string | Element)[],
  before: Element | null,
): Element[] {
  const opened: Element[] = [];
  let outer = before ? before.previousElementSibling : bubble.lastElementChild;
  let inner = outer?.lastElementChild ?? null;
  for (let k = 0; k < segments.length; k++) {
    const index = from + k;
    if (index % GROUP === 0) {
      if (index % (GROUP * GROUP) === 0) opened.push((outer = bubble.insertBefore(newChunk(), before)));
      opened.push((inner = outer!.appendChild(newChunk())));
    }
    const segment = segments[k];
    if (typeof segment === 'string') inner!.insertAdjacentHTML('beforeend', segmentMarkup(segment));
    else inner!.append(segment);
  }
  return opened;
}

/** The chunks of a bubble that became full when its count of final segments went from `from` to `to`. */
function filledChunks(bubble: Element, from: number, to: number): Element[] {
  const full: Element[] = [];
  for (let end = (Math.floor(from / GROUP) + 1) * GROUP; end <= to; end += GROUP) {
    const inner = segmentAt(bubble, end - 1)!.parentElement!;
    full.push(inner);
    if (end % (GROUP * GROUP) === 0) full.push(inner.parentElement!);
  }
  return full;
}

/** Brings a streaming bubble that shows `liveCount` segments and a tail up to `parts`, touching only the tail and
 * the segments that are new. Returns the chunks that became full: their segments are all final now. */
export function patchStreamingBubble(bubble: Element, parts: ReplyParts, liveCount: number): Element[] {
  // The live tail becomes the first block that is new since the last frame (finished or still growing), so the
  // text a screen reader has already announced stays the same nodes; newer blocks follow it.
  const wanted = [...parts.segments.slice(liveCount), parts.tail];
  morphdom(segmentAt(bubble, liveCount)!, segmentMarkup(wanted[0]));
  appendSegments(bubble, liveCount + 1, wanted.slice(1), null);
  return filledChunks(bubble, liveCount, parts.segments.length);
}

/** Brings a bubble that shows a reply's end, converted first, after the first `liveCount` segments from its start
 * (see message-html.ts) up to `parts`; false when the bubble does not hold that. The new segments go above the end,
 * out of view, and the chunks they go into are marked as drawn at once, so the browser neither lays them out nor
 * paints them until they come into view. */
export function patchAboveEnd(bubble: Element, parts: ReplyParts, liveCount: number): boolean {
  const end = bubble.lastElementChild;
  if (!end?.classList.contains('reply-end') || !holdsSegments(bubble, liveCount, 1)) return false;
  const touched = appendSegments(bubble, liveCount, parts.segments.slice(liveCount), end);
  const outer = end.previousElementSibling;
  if (outer) touched.push(outer, outer.lastElementChild!);
  for (const chunk of touched) chunk.setAttribute('data-settled', '');
  return true;
}

/** The full chunks of the bubbles in a message list that have not been marked as drawn yet. A chunk is full when it
 * holds all its segments and the reply's tail is not among them. */
export function unsettledChunks(list: Element): Element[] {
  const found: Element[] = [];
  for (const article of list.children) {
    const bubble = article.firstElementChild;
    if (!bubble?.classList.contains('bubble') || !bubble.firstElementChild?.classList.contains('chunk')) continue;
    const streaming = bubble.classList.contains('streaming');
    for (const outer of bubble.children) {
      let fullInner = 0;
      for (const inner of outer.children) {
        const full =
          inner.childElementCount === GROUP && !(streaming && inner === bubble.lastElementChild!.lastElementChild);
        if (full) fullInner += 1;
        if (full && !inner.hasAttribute('data-settled')) found.push(inner);
      }
      if (fullInner === GROUP && !outer.hasAttribute('data-settled')) found.push(outer);
    }
  }
  return found;
}

/** Completes a bubble that shows a reply's end, converted first, once the rest is converted (see patchAboveEnd):
 * the segments from the start still missing go above the end, and the end's own elements move into the chunks their
 * indices give them, so the bubble holds what `replyInnerMarkup` makes for the whole reply without converting or
 * laying out anything twice. Chunks that are not full lose their drawn mark, as in any finished reply. False when the
 * bubble does not hold that. */
export function completeAboveEnd(bubble: Element, parts: ReplyParts, liveCount: number, endCount: number): boolean {
  const end = bubble.lastElementChild;
  const front = parts.segments.length - endCount;
  if (!end?.classList.contains('reply-end') || end.childElementCount !== endCount || liveCount > front) return false;
  if (!holdsSegments(bubble, liveCount, 1)) return false;
  appendSegments(bubble, liveCount, parts.segments.slice(liveCount, front), end);
  end.remove();
  appendSegments(bubble, front, [...end.children], null);
  const outer = bubble.lastElementChild;
  if (outer && outer.childElementCount < GROUP) outer.removeAttribute('data-settled');
  const inner = outer?.lastElementChild;
  if (inner && inner.childElementCount < GROUP) inner.removeAttribute('data-settled');
  return true;
}
