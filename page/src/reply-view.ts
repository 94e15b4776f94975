// The streaming side of a reply's layout (see reply-layout.ts): the patch that brings a live bubble up to a reply's
// newer parts, adding chunks as they are needed, and the full chunks still waiting to be marked as drawn.

import morphdom from 'morphdom';
import type { ReplyParts } from './markdown.ts';
import { GROUP, segmentAt, segmentMarkup } from './reply-layout.ts';

function chunk(parent: Element): Element {
  const made = document.createElement('div');
  made.className = 'chunk';
  return parent.appendChild(made);
}

/** Brings a streaming bubble that shows `liveCount` segments and a tail up to `parts`, touching only the tail and
 * the segments that are new. Returns the chunks that became full: their segments are all final now. */
export function patchStreamingBubble(bubble: Element, parts: ReplyParts, liveCount: number): Element[] {
  // The live tail becomes the first block that is new since the last frame (finished or still growing), so the
  // text a screen reader has already announced stays the same nodes; newer blocks follow it, each at the end of the
  // chunk its index puts it in.
  const wanted = [...parts.segments.slice(liveCount), parts.tail];
  morphdom(segmentAt(bubble, liveCount)!, segmentMarkup(wanted[0]));
  let outer = bubble.lastElementChild!;
  let inner = outer.lastElementChild!;
  for (let k = 1; k < wanted.length; k++) {
    const index = liveCount + k;
    if (index % GROUP === 0) {
      if (index % (GROUP * GROUP) === 0) outer = chunk(bubble);
      inner = chunk(outer);
    }
    inner.insertAdjacentHTML('beforeend', segmentMarkup(wanted[k]));
  }
  const full: Element[] = [];
  for (let end = (Math.floor(liveCount / GROUP) + 1) * GROUP; end <= parts.segments.length; end += GROUP) {
    const last = segmentAt(bubble, end - 1)!;
    full.push(last.parentElement!);
    if (end % (GROUP * GROUP) === 0) full.push(last.parentElement!.parentElement!);
  }
  return full;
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
