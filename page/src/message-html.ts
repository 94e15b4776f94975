// Message HTML: each message's markup, cached per message text (the conversion itself is in markdown.ts), and the
// bubbles the render cycle patches.

import type { Message } from './document.ts';
import { advance, displayedText, newReplyState, replyParts, type ReplyParts, type ReplyState } from './markdown.ts';
import { escapeHtml } from './markup.ts';
import { onRichReady } from './rich.ts';
import { state } from './store.ts';

/** What the markup builders may rely on during one render: whether the same view is being re-rendered, which
 * message bubbles are live with which content, and what this render puts on screen. Bubbles and stream segments
 * that are already live with the same content are sent as empty placeholders marked data-keep, which the patch
 * leaves alone: only the message that changed is converted and patched. */
export const renderContext = {
  sameView: false,
  live: new Map<string, string>(),
  rendered: new Map<string, string>(),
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

/** An assistant message as segments of HTML, one per top-level block. While it streams only its last block is
 * converted again; once it ends, the blocks converted while it streamed are kept. */
export function replyPartsOf(message: Message): ReplyParts {
  const text = typeof message.text === 'string' ? message.text : '';
  let parts = replies.get(message.id);
  if (message.status === 'streaming') {
    if (!parts) remember(replies, message.id, (parts = newReplyState()));
    return advance(parts, text, false);
  }
  if (parts?.finished && parts.text === displayedText(text)) return parts;
  if (parts && !parts.finished) advance(parts, text, true);
  else
    remember(
      replies,
      message.id,
      (parts = Object.assign(newReplyState(), replyParts(text), { text: displayedText(text) })),
    );
  remember(state.render.messageHtmlCache, message.id, { text, html: parts.segments.join('') });
  return parts;
}

export function messageHtml(message: Message): string {
  const cache = state.render.messageHtmlCache;
  const text = typeof message.text === 'string' ? message.text : '';
  const hit = cache.get(message.id);
  if (hit && hit.text === text) return hit.html;
  if (message.role !== 'user') return replyPartsOf(message).segments.join('');
  const html = escapeHtml(text);
  remember(cache, message.id, { text, html });
  return html;
}

export const segmentMarkup = (html: string) => `<div class="segment">${html}</div>`;
export const liveKey = (parts: ReplyParts) => `${parts.generation}:${parts.segments.length}:${parts.finished ? 1 : 0}`;

/** The bubble of a message, or an empty placeholder (data-keep) for what exactly is already on screen: a reply's
 * segments that are live are not sent again, so only what changed is parsed and patched. */
export function bubbleMarkup(message: Message): string {
  const { sameView, live, rendered } = renderContext;
  if (message.role === 'user') {
    const html = messageHtml(message);
    rendered.set(message.id, html);
    if (sameView && live.get(message.id) === html) return '<div class="bubble" data-keep></div>';
    return `<div class="bubble">${html}</div>`;
  }
  const parts = replyPartsOf(message);
  const key = liveKey(parts);
  const [liveGeneration, liveCount] = (live.get(message.id) ?? '').split(':').map(Number);
  rendered.set(message.id, key);
  if (sameView && parts.finished && live.get(message.id) === key) return '<div class="bubble" data-keep></div>';
  const kept = sameView && liveGeneration === parts.generation ? Math.min(liveCount, parts.segments.length) : 0;
  let inner = '<div class="segment" data-keep></div>'.repeat(kept);
  for (let k = kept; k < parts.segments.length; k++) inner += segmentMarkup(parts.segments[k]);
  if (!parts.finished) return `<div class="bubble streaming">${inner}${segmentMarkup(parts.tail)}</div>`;
  return `<div class="bubble">${inner}</div>`;
}
