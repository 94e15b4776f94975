// How a reply's blocks sit in its bubble. Each top-level block is one segment; finished segments are grouped, a
// fixed number at a time, into chunks, and full chunks again into chunks of chunks. A full group never changes
// again: it is the unit the patch skips and the one the browser may leave unlaid-out and unpainted while it is out
// of view (see lumen.css), so a frame of a long reply visits a few dozen elements rather than thousands of blocks.
// The grouping depends only on how many segments there are, so a streamed reply and the same reply converted at
// once end up with the same elements.

import type { ReplyParts } from './markdown.ts';

export const GROUP = 16;
/** Segments per element at each level of the bubble's children: chunks of chunks, chunks, single segments. */
const SPANS = [GROUP * GROUP, GROUP, 1];

export const segmentMarkup = (html: string) => `<div class="segment">${html}</div>`;

/** How many elements of each span a bubble of `count` finished segments holds, in order. */
export function levels(count: number): number[] {
  return SPANS.map((span) => {
    const n = Math.floor(count / span);
    count -= n * span;
    return n;
  });
}

/** The markup of `span` segments from `start`; a group or a single segment wholly below `kept` is live already and
 * sent as an empty placeholder (data-keep) that the patch leaves alone. */
function groupMarkup(segments: readonly string[], start: number, span: number, kept: number): string {
  if (span === 1) return start < kept ? '<div class="segment" data-keep></div>' : segmentMarkup(segments[start]);
  if (start + span <= kept) return '<div class="chunk" data-keep></div>';
  const inner = span / GROUP;
  let html = '<div class="chunk">';
  // A group that is not live as a whole is new: what it holds is live elsewhere (loose, or in smaller groups), so
  // nothing inside it can be matched by position.
  for (let k = 0; k < GROUP; k++) html += groupMarkup(segments, start + k * inner, inner, 0);
  return html + '</div>';
}

/** The bubble's children as markup, where the first `kept` segments are already live. `kept` must be a count of
 * segments whose live elements were laid out by this same grouping. */
export function replyInnerMarkup(parts: ReplyParts, kept: number): string {
  let inner = '';
  let start = 0;
  levels(parts.segments.length).forEach((n, level) => {
    for (let k = 0; k < n; k++, start += SPANS[level]) inner += groupMarkup(parts.segments, start, SPANS[level], kept);
  });
  return parts.finished ? inner : inner + segmentMarkup(parts.tail);
}

/** Whether a live bubble holds what `replyInnerMarkup` made for `count` segments and a streaming tail. */
export function holdsStreamingLayout(bubble: Element, count: number): boolean {
  return bubble.childElementCount === levels(count).reduce((a, b) => a + b, 0) + 1;
}
