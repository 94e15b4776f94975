// Message HTML: each message's markup, cached per message text (the conversion itself is in markdown.ts), and the
// bubbles the render cycle patches.

import type { Message } from '../base/document.ts';
import {
  advance,
  blockStartBefore,
  displayedText,
  newReplyState,
  REPLY_SIZE_CAP,
  replyParts,
  segmentsFrom,
  type ReplyParts,
  type ReplyState,
} from './markdown.ts';
import { escapeHtml } from './markup.ts';
import { replyInnerMarkup, segmentMarkup } from './reply-layout.ts';
import { onRichReady, richReady } from './rich.ts';
import { state } from '../store/store.ts';

/** What the markup builders may rely on during one render: whether the same view is being re-rendered, which
 * message bubbles are live with which content, and what this render puts on screen. Bubbles and stream segments
 * that are already live with the same content are sent as empty placeholders marked data-keep, which the patch
 * leaves alone: only the message that changed is converted and patched. */
export const renderContext = {
  sameView: false,
  live: new Map<string, string>(),
  rendered: new Map<string, string>(),
  /** Replies shown as their plain text until their turn to be converted comes (see opening.ts). */
  deferred: new Set<string>(),
};

/** Each assistant message's conversion by id, streaming or finished. Bounded like the message HTML cache. */
const replies = new Map<string, ReplyState>();
// What was converted before the formatting libraries arrived is plain text: it is converted again.
onRichReady(() => replies.clear());

export const MESSAGE_CACHE_LIMIT = 500;

function remember<T>(cache: Map<string, T>, id: string, value: T): void {
  const known = cache.has(id);
  // Map.set on an existing key keeps its insertion place, so an update never refreshes an entry's age.
  cache.set(id, value);
  if (!known && cache.size > MESSAGE_CACHE_LIMIT) cache.delete(cache.keys().next().value!);
}

/** What the kept conversions may hold in all, in characters. A reply's HTML runs to tens of times its text where
 * it typesets maths, so a count alone let a long session keep every reply it ever showed, hundreds of megabytes;
 * the replies of the conversations at hand fit many times over. */
export const REPLY_CACHE_CHARS = 4 << 20;

const replyChars = (parts: ReplyState) =>
  parts.segments.reduce((sum, segment) => sum + segment.length, parts.text.length + parts.tail.length);

/** Keeps a reply's conversion, letting the oldest go while all of them hold more than REPLY_CACHE_CHARS. A reply
 * still streaming or being caught up with stays: its conversion is in use. So does one on screen or being put there:
 * a long reply with maths can hold more than the bound by itself, and letting it go while it is shown would convert
 * it again at the next render of its view, and again after each further reply converted, without end. */
function rememberReply(id: string, parts: ReplyState): void {
  remember(replies, id, parts);
  let total = 0;
  for (const value of replies.values()) total += replyChars(value);
  const { live, rendered } = renderContext;
  for (const [key, value] of replies) {
    if (total <= REPLY_CACHE_CHARS) break;
    if (key === id || catchingUp.has(key) || !value.finished || live.has(key) || rendered.has(key)) continue;
    total -= replyChars(value);
    replies.delete(key);
  }
}

/** An assistant message as segments of HTML, one per top-level block. While it streams only its last block is
 * converted again; once it ends, the blocks converted while it streamed are kept. */
export function replyPartsOf(message: Message): ReplyParts {
  const text = typeof message.text === 'string' ? message.text : '';
  let parts = replies.get(message.id);
  if (message.status === 'streaming') {
    if (!parts) rememberReply(message.id, (parts = newReplyState()));
    return advance(parts, text, false);
  }
  if (parts?.finished && parts.text === displayedText(text)) return parts;
  if (parts && catchingUp.has(message.id)) return parts;
  if (parts && !parts.finished) {
    // A reply that ended while its conversion was behind (it arrived faster than it converts) goes on as it did
    // while it streamed, a frame's share at a time from where it is, and is finished once it has caught up.
    if (parts.behind && richReady()) {
      finishBehind(message.id, parts, text);
      return parts;
    }
    advance(parts, text, true);
  } else if (text.length > CATCH_UP_LENGTH && richReady()) {
    rememberReply(message.id, (parts = newReplyState()));
    catchUp(message.id, parts, text);
    return parts;
  } else
    rememberReply(
      message.id,
      (parts = Object.assign(newReplyState(), replyParts(text), { text: displayedText(text) })),
    );
  return parts;
}

// A long finished reply that has not been converted yet (a conversation opened from the history) would take many
// frames' worth of work at once. The list opens at its end, so the reply's end is converted first, from a place
// where a top-level block starts, and shown at once. The rest is converted the way a streaming reply is, a frame's
// share at a time, and added above out of view; when that conversion reaches the place, it checks that a block
// really starts there, and the end's blocks complete the reply. Had the place been wrong, the conversion goes on to
// the end instead. The page stays responsive meanwhile and the result is the same as a conversion at once. Showing
// it is the render cycle's part, which installs itself here.

const CATCH_UP_LENGTH = 16_384;
const CATCH_UP_BUDGET_MS = 4;
const CATCH_UP_STEP = 1024;
/** How much of a long reply's end is converted first, in the task that opens its chat: more than its view holds.
 * The chat's list is never much taller than 250 px, and this much prose wraps to a dozen lines or more at its width;
 * typeset maths and code take more height for their text. Converting and laying out more would only lengthen that
 * task. */
const END_FIRST_LENGTH = 1024;
/** Beyond this, converting the end first would itself hold the page too long; the reply is converted from its
 * start. */
const END_FIRST_LIMIT = 32_768;
/** Messages whose conversion is being caught up with. */
const catchingUp = new Set<string>();
/** The segments of the end of a reply being caught up with, converted first, until the rest is converted. */
const ends = new Map<string, string[]>();

/** How the render cycle, which sits above this layer, shows a reply being caught up with. */
export interface CatchUpView {
  /** Shows what has been converted so far of a reply still being caught up with. */
  progress(id: string, parts: ReplyState): void;
  /** The reply's conversion is complete; `endCount` of its segments are the end converted first, if any. */
  finished(id: string, parts: ReplyState, endCount: number): void;
}

let catchUpView: CatchUpView = { progress() {}, finished() {} };

/** Called once at start-up, before the first render. */
export function connectCatchUp(view: CatchUpView): void {
  catchUpView = view;
}

/** Whether a streaming reply's conversion is behind its text, so another frame must go on with it. */
export const streamingBehind = (id: string): boolean => replies.get(id)?.behind === true;

/** Whether the conversion of a long reply is being caught up with. */
export const catchingUpAny = (): boolean => catchingUp.size > 0;

/** The segments of the end of a reply still being caught up with, shown after the ones converted so far. */
export const convertedEnd = (id: string): readonly string[] | undefined => ends.get(id);

/** Where the end converted first starts: a block start a little before the last few screens of text. */
function endFirstStart(text: string): number {
  if (text.includes('\r') || text.length > REPLY_SIZE_CAP) return -1;
  const from = blockStartBefore(text, text.length - END_FIRST_LENGTH);
  return from > 0 && text.length - from <= END_FIRST_LIMIT ? from : -1;
}

function catchUp(id: string, parts: ReplyState, text: string): void {
  catchingUp.add(id);
  const split = endFirstStart(text);
  const end = split > 0 ? segmentsFrom(text, split) : null;
  if (end) ends.set(id, end);
  let shown = 0;
  let endCount = 0;
  const step = () => {
    if (replies.get(id) !== parts) {
      catchingUp.delete(id);
      ends.delete(id);
      return;
    }
    const started = performance.now();
    let longest = 0;
    for (let steps = 0; ; steps++) {
      // Steps end at a line's end: the blocks before the last one are final only once its first line is complete
      // (see advance). A block that keeps growing is converted again only as it doubles, so steps stay small.
      const upTo = ends.has(id) ? split : text.length;
      const lineEnd = text.indexOf('\n', shown + CATCH_UP_STEP);
      const next = lineEnd < 0 || lineEnd + 1 > upTo ? upTo : lineEnd + 1;
      // Completing the reply moves the end's blocks into their places, which the browser lays out again in the same
      // frame: that frame converts nothing else.
      if (steps > 0 && next === split && ends.has(id)) break;
      const stepStarted = performance.now();
      shown = next;
      if (shown === split && ends.has(id)) {
        // With the first line of the end's first block, the blocks before it are final: a block starts at the
        // split exactly when they end there.
        shown = text.indexOf('\n', split) + 1;
        parts.slow = null;
        advance(parts, text.slice(0, shown), false);
        const converted = ends.get(id)!;
        ends.delete(id);
        if (parts.stableEnd === split && !parts.definitions) {
          endCount = converted.length;
          parts.segments.push(...converted);
          Object.assign(parts, {
            text: displayedText(text),
            stableEnd: text.length,
            tail: '',
            finished: true,
            slow: null,
          });
        }
      } else advance(parts, text.slice(0, shown), shown === text.length);
      // While the last block is slow to convert (see advance), a frame takes one step: further steps would only
      // pile up text for the next conversion of that block. A step that would not end within the frame's share,
      // judged by the longest one so far, waits for the next frame.
      const now = performance.now();
      longest = Math.max(longest, now - stepStarted);
      if (parts.finished || parts.slow || now - started + longest > CATCH_UP_BUDGET_MS) break;
    }
    if (parts.finished) {
      catchingUp.delete(id);
      catchUpView.finished(id, parts, endCount);
      return;
    }
    catchUpView.progress(id, parts);
    requestAnimationFrame(step);
  };
  requestAnimationFrame(step);
}

function finishBehind(id: string, parts: ReplyState, text: string): void {
  catchingUp.add(id);
  const step = () => {
    if (replies.get(id) !== parts) {
      catchingUp.delete(id);
      return;
    }
    advance(parts, text, false);
    if (parts.behind) {
      catchUpView.progress(id, parts);
      requestAnimationFrame(step);
      return;
    }
    advance(parts, text, true);
    catchingUp.delete(id);
    catchUpView.finished(id, parts, 0);
  };
  requestAnimationFrame(step);
}

/** HTML that a frame may add above the end of a converted reply being put on screen end first: parsing it is that
 * frame's work. */
const END_FIRST_HTML_PER_FRAME = 65_536;
/** The end of a converted reply put on screen first: its last blocks, this much HTML at least (a screen or two). */
const END_FIRST_HTML = 32_768;

/** Puts a long reply that is converted already but not on screen (its conversation opened again) there the way a
 * conversion end first does: its last blocks at once, then the rest above, out of view, a frame's share of HTML at a
 * time. Returns the state shown meanwhile, which ends equal to `whole`. */
function showEndFirst(id: string, whole: ReplyState): ReplyState {
  const shown = newReplyState();
  let endCount = 0;
  for (let html = 0; endCount < whole.segments.length && html < END_FIRST_HTML; endCount++)
    html += whole.segments[whole.segments.length - 1 - endCount].length;
  const front = whole.segments.length - endCount;
  replies.set(id, shown);
  catchingUp.add(id);
  ends.set(id, whole.segments.slice(front));
  const step = () => {
    if (replies.get(id) !== shown) {
      catchingUp.delete(id);
      ends.delete(id);
      return;
    }
    for (let html = 0; shown.segments.length < front && html < END_FIRST_HTML_PER_FRAME;) {
      const segment = whole.segments[shown.segments.length];
      shown.segments.push(segment);
      html += segment.length;
    }
    if (shown.segments.length < front) {
      catchUpView.progress(id, shown);
      requestAnimationFrame(step);
      return;
    }
    catchingUp.delete(id);
    ends.delete(id);
    // All of the reply, under the generation its bubble was shown with.
    Object.assign(shown, { ...whole, generation: shown.generation });
    catchUpView.finished(id, shown, endCount);
  };
  requestAnimationFrame(step);
  return shown;
}

/** Whether showing a reply would convert it now: a finished reply, short enough to be converted at once (a long one
 * catches up a frame at a time by itself), whose conversion is not at hand. */
export function conversionPending(message: Message): boolean {
  if (message.role === 'user' || message.status === 'streaming' || !richReady()) return false;
  const text = typeof message.text === 'string' ? message.text : '';
  if (text === '' || text.length > CATCH_UP_LENGTH) return false;
  const parts = replies.get(message.id);
  return !(parts?.finished && parts.text === displayedText(text));
}

/** A student's message as HTML: its text, escaped. A reply's HTML is its segments (see replyPartsOf), which are
 * never joined into one string: for a long reply with typeset maths that string would run to megabytes. */
function userMessageHtml(message: Message): string {
  const cache = state.render.messageHtmlCache;
  const text = typeof message.text === 'string' ? message.text : '';
  const hit = cache.get(message.id);
  if (hit && hit.text === text) return hit.html;
  const html = escapeHtml(text);
  remember(cache, message.id, { text, html });
  return html;
}

export const liveKey = (parts: ReplyParts) => `${parts.generation}:${parts.segments.length}:${parts.finished ? 1 : 0}`;

/** The reply bubble on screen for a message, as its live key (see liveKey) records it. A message with no reply on
 * screen gives a generation and a count that are not numbers, which no conversion matches. */
export function liveReply(id: string): { generation: number; count: number; finished: boolean } {
  const [generation, count, finished] = (renderContext.live.get(id) ?? '').split(':').map(Number);
  return { generation, count, finished: Boolean(finished) };
}

/** The bubble of a message, or an empty placeholder (data-keep) for what exactly is already on screen: a reply's
 * segments and chunks that are live are not sent again, so only what changed is parsed and patched. */
export function bubbleMarkup(message: Message): string {
  const { sameView, live, rendered } = renderContext;
  if (message.role === 'user') {
    const html = userMessageHtml(message);
    rendered.set(message.id, html);
    if (sameView && live.get(message.id) === html) return '<div class="bubble" data-keep></div>';
    return `<div class="bubble">${html}</div>`;
  }
  if (renderContext.deferred.has(message.id)) {
    if (conversionPending(message)) {
      // The text itself, escaped: readable, and about as tall as the reply it stands for.
      const text = typeof message.text === 'string' ? message.text : '';
      const key = `deferred:${text}`;
      rendered.set(message.id, key);
      if (sameView && live.get(message.id) === key) return '<div class="bubble" data-keep></div>';
      return `<div class="bubble" data-deferred>${escapeHtml(text)}</div>`;
    }
    renderContext.deferred.delete(message.id);
  }
  const { generation: liveGeneration, count: liveCount } = liveReply(message.id);
  let parts = replyPartsOf(message);
  // A long reply none of whose blocks are on screen is put there end first, as its conversion would be.
  const long = typeof message.text === 'string' && message.text.length > CATCH_UP_LENGTH;
  if (parts.finished && long && !(sameView && liveGeneration === parts.generation))
    parts = showEndFirst(message.id, parts as ReplyState);
  const key = liveKey(parts);
  rendered.set(message.id, key);
  // A bubble with the same blocks on screen is kept, unless its last block may have grown since.
  const settled = parts.finished || ends.has(message.id);
  if (sameView && settled && live.get(message.id) === key) return '<div class="bubble" data-keep></div>';
  const kept = sameView && liveGeneration === parts.generation ? Math.min(liveCount, parts.segments.length) : 0;
  const end = ends.get(message.id);
  // A reply whose end was converted first shows the blocks converted so far from its start, then that end.
  const inner = end
    ? replyInnerMarkup({ ...parts, finished: true }, kept) +
      `<div class="reply-end">${end.map(segmentMarkup).join('')}</div>`
    : replyInnerMarkup(parts, kept);
  return parts.finished ? `<div class="bubble">${inner}</div>` : `<div class="bubble streaming">${inner}</div>`;
}
