// The streaming side of a reply's layout (see reply-layout.ts): the patch that brings a live bubble up to a reply's
// newer parts, sealing full groups into chunks as it goes, and the chunks still waiting to be marked as drawn.

import morphdom from 'morphdom';
import type { ReplyParts } from './markdown.ts';
import { GROUP, levels, segmentMarkup } from './reply-layout.ts';

/** Moves `count` children of `bubble` from index `from` into a new chunk in their place. */
function seal(bubble: Element, from: number, count: number): Element {
  const chunk = document.createElement('div');
  chunk.className = 'chunk';
  bubble.insertBefore(chunk, bubble.children[from]);
  const members: Element[] = [];
  for (let k = 0, next = chunk.nextElementSibling; k < count; k++, next = next!.nextElementSibling) members.push(next!);
  chunk.append(...members);
  return chunk;
}

/** Brings a streaming bubble that shows `liveCount` segments and a tail up to `parts`, touching only the tail, the
 * segments that are new and, when a group fills up, the elements it moves into a chunk. Returns the chunks made. */
export function patchStreamingBubble(bubble: Element, parts: ReplyParts, liveCount: number): Element[] {
  // The live tail becomes the first block that is new since the last frame (finished or still growing), so the
  // text a screen reader has already announced stays the same nodes; newer blocks follow it.
  const tail = bubble.lastElementChild!;
  const wanted = [...parts.segments.slice(liveCount), parts.tail].map(segmentMarkup);
  morphdom(tail, wanted[0]);
  if (wanted.length > 1) tail.insertAdjacentHTML('afterend', wanted.slice(1).join(''));
  const made: Element[] = [];
  let [outer, chunks, loose] = levels(liveCount);
  loose += parts.segments.length - liveCount;
  while (loose >= GROUP) {
    made.push(seal(bubble, outer + chunks, GROUP));
    loose -= GROUP;
    if (++chunks === GROUP) {
      made.push(seal(bubble, outer, GROUP));
      outer += 1;
      chunks = 0;
    }
  }
  return made;
}

/** The chunks of the bubbles in a message list that have not been marked as drawn yet. */
export function unsettledChunks(list: Element): Element[] {
  const found: Element[] = [];
  const visit = (parent: Element) => {
    for (const child of parent.children) {
      if (!child.classList.contains('chunk')) break;
      if (!child.hasAttribute('data-settled')) found.push(child);
      if (child.firstElementChild?.classList.contains('chunk')) visit(child);
    }
  };
  for (const article of list.children) {
    const bubble = article.firstElementChild;
    if (bubble?.classList.contains('bubble')) visit(bubble);
  }
  return found;
}
