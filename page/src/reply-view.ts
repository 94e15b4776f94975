// How a reply's blocks sit in its bubble. Each top-level block is one segment; finished segments are grouped, a
// fixed number at a time, into chunks. A full chunk never changes again: it is the unit the patch skips and the one
// the browser may leave unlaid-out and unpainted while it is out of view (see lumen.css), so a frame of a long
// reply visits a few dozen chunks rather than thousands of blocks. The grouping depends only on how many segments
// there are, so a streamed reply and the same reply converted at once end up with the same elements.

import morphdom from 'morphdom';
import type { ReplyParts } from './markdown.ts';

export const CHUNK_SIZE = 32;

const segmentMarkup = (html: string) => `<div class="segment">${html}</div>`;
const KEPT_SEGMENT = '<div class="segment" data-keep></div>';
const KEPT_CHUNK = '<div class="chunk" data-keep></div>';

/** The bubble's children as markup, where the first `kept` segments are already live: they are sent as empty
 * placeholders (data-keep) that the patch leaves alone. `kept` must be a count of segments whose live elements
 * were laid out by this same grouping. */
export function replyInnerMarkup(parts: ReplyParts, kept: number): string {
  const { segments } = parts;
  const chunks = Math.floor(segments.length / CHUNK_SIZE);
  let inner = '';
  for (let c = 0; c < chunks; c++) {
    const end = (c + 1) * CHUNK_SIZE;
    if (end <= kept) inner += KEPT_CHUNK;
    else
      inner += `<div class="chunk">${segments
        .slice(c * CHUNK_SIZE, end)
        .map(segmentMarkup)
        .join('')}</div>`;
  }
  for (let k = chunks * CHUNK_SIZE; k < segments.length; k++)
    inner += k < kept ? KEPT_SEGMENT : segmentMarkup(segments[k]);
  return parts.finished ? inner : inner + segmentMarkup(parts.tail);
}

/** Whether a live bubble holds what `replyInnerMarkup` made for `count` segments and a streaming tail. */
export function holdsStreamingLayout(bubble: Element, count: number): boolean {
  const chunks = Math.floor(count / CHUNK_SIZE);
  return bubble.childElementCount === chunks + (count - chunks * CHUNK_SIZE) + 1;
}

/** Brings a streaming bubble that shows `liveCount` segments and a tail up to `parts`, touching only the tail, the
 * segments that are new and, when a group fills up, the segments it moves into a chunk. Returns the chunks made. */
export function patchStreamingBubble(bubble: Element, parts: ReplyParts, liveCount: number): Element[] {
  // The live tail becomes the first block that is new since the last frame (finished or still growing), so the
  // text a screen reader has already announced stays the same nodes; newer blocks follow it.
  const tail = bubble.lastElementChild!;
  const wanted = [...parts.segments.slice(liveCount), parts.tail].map(segmentMarkup);
  morphdom(tail, wanted[0]);
  if (wanted.length > 1) tail.insertAdjacentHTML('afterend', wanted.slice(1).join(''));
  const made: Element[] = [];
  const liveChunks = Math.floor(liveCount / CHUNK_SIZE);
  const chunks = Math.floor(parts.segments.length / CHUNK_SIZE);
  for (let c = liveChunks; c < chunks; c++) {
    const chunk = document.createElement('div');
    chunk.className = 'chunk';
    bubble.insertBefore(chunk, bubble.children[c]);
    const segments: Element[] = [];
    for (let k = 0, next = chunk.nextElementSibling; k < CHUNK_SIZE; k++, next = next!.nextElementSibling)
      segments.push(next!);
    chunk.append(...segments);
    made.push(chunk);
  }
  return made;
}

/** The chunks of the bubbles in a message list that have not been marked as drawn yet. */
export function unsettledChunks(list: Element): Element[] {
  const found: Element[] = [];
  for (const article of list.children) {
    const bubble = article.firstElementChild;
    if (!bubble?.classList.contains('bubble')) continue;
    for (const child of bubble.children) {
      if (!child.classList.contains('chunk')) break;
      if (!child.hasAttribute('data-settled')) found.push(child);
    }
  }
  return found;
}
