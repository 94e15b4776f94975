// How a reply's blocks sit in its bubble. Each top-level block is one segment; segments sit in chunks of a fixed
// number, and chunks in outer chunks of the same number, so a segment's place follows from its index alone:
// segment i is in outer chunk i / GROUP², inner chunk (i / GROUP) % GROUP. A streaming reply's growing last block
// sits where its segment will be. So a new segment is only ever added at the end of the last chunk, and no element
// moves once it is on screen: moving one would make the browser style and lay out everything it holds again.
// A full chunk never changes again: it is the unit the patch skips and the one the browser may leave unlaid-out and
// unpainted while it is out of view (see styles/render/chunks.css), so a frame of a long reply visits a few dozen
// elements rather than thousands of blocks. A streamed reply and the same reply converted at once end up with the
// same elements.

import type { ReplyParts } from './markdown.ts';

export const GROUP = 16;
const OUTER = GROUP * GROUP;

export const segmentMarkup = (html: string) => `<div class="segment">${html}</div>`;
const KEPT_SEGMENT = '<div class="segment" data-keep></div>';
const KEPT_CHUNK = '<div class="chunk" data-keep></div>';

/** The markup of `count` segments, each taken from `html`, in their chunks. The first `kept` segments are live
 * already: a full chunk of them, or a single one, is sent as an empty placeholder (data-keep) that the patch leaves
 * alone. */
function chunksMarkup(html: (i: number) => string, count: number, kept: number): string {
  let out = '';
  for (let outer = 0; outer * OUTER < count; outer++) {
    const outerEnd = Math.min(count, (outer + 1) * OUTER);
    if (outerEnd === (outer + 1) * OUTER && outerEnd <= kept) {
      out += KEPT_CHUNK;
      continue;
    }
    out += '<div class="chunk">';
    for (let inner = outer * OUTER; inner < outerEnd; inner += GROUP) {
      const innerEnd = Math.min(outerEnd, inner + GROUP);
      if (innerEnd === inner + GROUP && innerEnd <= kept) {
        out += KEPT_CHUNK;
        continue;
      }
      out += '<div class="chunk">';
      for (let i = inner; i < innerEnd; i++) out += i < kept ? KEPT_SEGMENT : segmentMarkup(html(i));
      out += '</div>';
    }
    out += '</div>';
  }
  return out;
}

/** The bubble's children as markup, where the first `kept` segments are already live. `kept` must be a count of
 * segments whose live elements were laid out by this same grouping. A streaming reply's tail is one more segment. */
export function replyInnerMarkup(parts: ReplyParts, kept: number): string {
  const { segments } = parts;
  const count = segments.length + (parts.finished ? 0 : 1);
  return chunksMarkup((i) => (i < segments.length ? segments[i] : parts.tail), count, kept);
}

/** The element of segment `index` in a bubble laid out by this grouping, or null when it is not there. */
export function segmentAt(bubble: Element, index: number): Element | null {
  const outer = bubble.children[Math.floor(index / OUTER)];
  const inner = outer?.children[Math.floor(index / GROUP) % GROUP];
  return inner?.children[index % GROUP] ?? null;
}

/** Whether a live bubble's chunks hold `count` segments laid out by this grouping, followed by `trailing` other
 * elements. */
export function holdsSegments(bubble: Element, count: number, trailing: number): boolean {
  const outers = Math.ceil(count / OUTER);
  if (bubble.childElementCount !== outers + trailing) return false;
  if (count === 0) return true;
  const inOuter = count - (outers - 1) * OUTER;
  const inners = Math.ceil(inOuter / GROUP);
  const outer = bubble.children[outers - 1];
  return (
    outer.childElementCount === inners &&
    outer.children[inners - 1].childElementCount === inOuter - (inners - 1) * GROUP
  );
}

/** Whether a live bubble holds what `replyInnerMarkup` made for `count` segments and a streaming tail: its last
 * segment element is the tail's, at index `count`. */
export function holdsStreamingLayout(bubble: Element, count: number): boolean {
  return (
    holdsSegments(bubble, count + 1, 0) &&
    bubble.lastElementChild!.lastElementChild!.lastElementChild!.classList.contains('segment')
  );
}
