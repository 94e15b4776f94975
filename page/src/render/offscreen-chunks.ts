// What the browser may leave out of a frame in a long reply: full chunks (see reply-layout.ts) that are out of view.
//
// Settled: a full chunk that has been drawn and has left the view is marked data-settled, and the browser neither
// lays it out nor paints it again while it stays away (content-visibility in styles/render/chunks.css).
//
// Away: the browser still keeps a paint layer, inside a skipped chunk, for every positioned element and scroll box it
// holds, and each layout of the page walks them all. Typeset maths is made of positioned spans, and code blocks and
// display maths scroll sideways, so in a long reply with maths those layers are most of what a frame costs, and the
// cost grows with the reply. An inner chunk farther than AWAY_SHARE of the list's height from its view is marked
// data-away: its styles lose what makes the layers, and its height is held at what it measured, so nothing on screen
// moves. It gets them back before it can come into view. Chromium keeps content-visibility: auto content rendered
// within 150% of the window's height, farther than this margin, so a chunk is still laid out when it is marked away
// and the change takes effect at once; a style change inside a skipped chunk would wait until it is drawn again.

import { GROUP } from '../markup/reply-layout.ts';

/** Beyond this distance from the list's view (a share of the list's height) an inner chunk is away. */
const AWAY_SHARE = 1.25;
/** A scroll of more than this share of the list's height in one frame may bring an away chunk into view before the
 * observer below can see it coming; such a jump (Home, End, find in page, focus) brings those chunks back itself. */
const JUMP_SHARE = 0.5;

let outOfView: IntersectionObserver | null = null;

/** Marks full chunks as drawn (see styles/render/chunks.css) once they are out of view. By then the browser has laid
 * them out and remembers their size; while a chunk is in view, skipping its layout would gain nothing, and changing
 * how it is contained would make the browser lay it all out again in the middle of a stream. */
export function settleOutOfView(chunks: Element[]): void {
  if (!chunks.length) return;
  outOfView ??= new IntersectionObserver((entries) => {
    for (const entry of entries) {
      if (entry.isIntersecting) continue;
      entry.target.setAttribute('data-settled', '');
      outOfView!.unobserve(entry.target);
      watchDistance(entry.target);
    }
  });
  for (const chunk of chunks) outOfView.observe(chunk);
}

interface Watch {
  observer: IntersectionObserver;
  lastTop: number;
}

const watches = new WeakMap<Element, Watch>();

const isInnerChunk = (chunk: Element) =>
  chunk.classList.contains('chunk') && chunk.parentElement?.classList.contains('chunk') === true;

/** Starts watching a full inner chunk, laid out already, for how far it is from the view of the list it is in. */
function watchDistance(chunk: Element): void {
  if (!isInnerChunk(chunk)) return;
  const list = chunk.closest('.messages');
  if (list) watchOf(list).observer.observe(chunk);
}

function watchOf(list: Element): Watch {
  let watch = watches.get(list);
  if (watch) return watch;
  const observer = new IntersectionObserver(
    (entries) => {
      for (const { target, isIntersecting, boundingClientRect } of entries) {
        if (isIntersecting) bringBack(target);
        else if (!boundingClientRect.height) {
          // No geometry: the chunk around it is being skipped. It is watched again when that one is drawn.
          observer.unobserve(target);
        } else if (!target.hasAttribute('data-away')) {
          (target as HTMLElement).style.height = `${boundingClientRect.height}px`;
          target.setAttribute('data-away', '');
        }
      }
    },
    { root: list, rootMargin: `${AWAY_SHARE * 100}% 0px` },
  );
  watch = { observer, lastTop: list.scrollTop };
  watches.set(list, watch);
  list.addEventListener('scroll', () => afterScroll(list, watch!), { passive: true });
  // A chunk marked as drawn before it was ever laid out (see patchAboveEnd), or one that had no geometry when it
  // was first watched, is watched once the browser draws it.
  list.addEventListener(
    'contentvisibilityautostatechange',
    (event) => {
      const chunk = event.target as Element;
      if ((event as Event & { skipped?: boolean }).skipped) return;
      const full = (c: Element) => c.childElementCount === GROUP && c.hasAttribute('data-settled');
      if (isInnerChunk(chunk)) {
        if (full(chunk)) watchDistance(chunk);
      } else if (chunk.classList.contains('chunk')) {
        for (const inner of chunk.children) if (full(inner)) watchDistance(inner);
      }
    },
    { capture: true },
  );
  return watch;
}

function bringBack(chunk: Element): void {
  if (!chunk.hasAttribute('data-away')) return;
  chunk.removeAttribute('data-away');
  (chunk as HTMLElement).style.removeProperty('height');
  if (!chunk.getAttribute('style')) chunk.removeAttribute('style');
}

/** Scroll events come before the frame is drawn: after a jump, the away chunks near the new view come back in the
 * same frame. */
function afterScroll(list: Element, watch: Watch): void {
  const top = list.scrollTop;
  const moved = Math.abs(top - watch.lastTop);
  watch.lastTop = top;
  if (moved <= list.clientHeight * JUMP_SHARE) return;
  const view = list.getBoundingClientRect();
  const margin = view.height * AWAY_SHARE;
  const near = (box: Element) => {
    const rect = box.getBoundingClientRect();
    return rect.bottom >= view.top - margin && rect.top <= view.bottom + margin;
  };
  // Only the inner chunks of the outer chunks near the view are read: an outer chunk's place is known without
  // laying out what it holds.
  for (const article of list.children) {
    const bubble = article.firstElementChild;
    if (!bubble?.firstElementChild?.classList.contains('chunk') || !near(bubble)) continue;
    for (const outer of bubble.children) {
      if (!outer.classList.contains('chunk') || !near(outer)) continue;
      for (const inner of outer.children) if (inner.hasAttribute('data-away') && near(inner)) bringBack(inner);
    }
  }
}
