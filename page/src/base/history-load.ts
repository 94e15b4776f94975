// The saved history arrives in two steps at start-up: the conversations Home shows first, the others after Home is
// drawn. The student may already have changed the first ones (typed a draft, sent a message, deleted one, started a
// new conversation) when the others arrive; the whole document keeps those changes.

import type { HistoryRest } from './host.ts';
import { normaliseLoaded, type Conversation, type LumenDocument } from './document.ts';

/**
 * The whole document from `live` (the document as the page holds it, begun from the first conversations, which are
 * `first` as they were loaded) and the rest: the saved array's order, with each first conversation in its place if
 * it is still in `live` (the same object, changes and all), then the conversations made since. Checked and repaired
 * as a loaded document is; throws with the sentence of a damaged history.
 */
export function completeDocument(
  live: LumenDocument,
  first: readonly Conversation[],
  rest: HistoryRest,
): LumenDocument {
  const kept = new Set(live.conversations);
  const firstAt = new Map<number, Conversation | undefined>();
  // The first conversations arrived in the array's order; their places are given in the order they were sent.
  [...rest.firstAt].sort((a, b) => a - b).forEach((at, index) => firstAt.set(at, first[index]));
  const conversations: unknown[] = [];
  let other = 0;
  for (let at = 0; at < rest.count; at++) {
    if (firstAt.has(at)) {
      const conversation = firstAt.get(at);
      if (conversation && kept.has(conversation)) conversations.push(conversation);
    } else {
      conversations.push(rest.others[other++]);
    }
  }
  const fromFile = new Set<Conversation>(first);
  for (const conversation of live.conversations) {
    if (!fromFile.has(conversation)) conversations.push(conversation);
  }
  return normaliseLoaded({ ...live, conversations });
}
