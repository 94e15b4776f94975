// The saved state document: its records, defaults, the emptiness rule, the recent order and the check applied
// to whatever load_state hands back. Pure code, no DOM, so it runs under node's test runner as well.

import { isRecord } from './records.ts';

export type Role = 'user' | 'assistant';
export type MessageStatus = 'complete' | 'streaming' | 'stopped' | 'failed';

export interface Attachment {
  id: string;
  name: string;
  mime: string;
  data?: string;
  text?: string;
  [extra: string]: unknown;
}

export interface Message {
  id: string;
  role: Role;
  text: string;
  attachments: Attachment[];
  context?: string;
  status: MessageStatus;
}

export interface Conversation {
  id: string;
  title: string;
  updated: number;
  draft: string;
  attachments: Attachment[];
  messages: Message[];
  renamed?: boolean;
}

export interface Settings {
  provider: string;
  models: Record<string, unknown>;
  endpoints: Record<string, string>;
  openOnHover: boolean;
  openDelay: number;
  closeOnLeave: boolean;
  closeDelay: number;
  hideIdle: boolean;
  contextShortcut: boolean;
  display: number;
  language: string;
  reduceMotion: boolean;
  [extra: string]: unknown;
}

export interface LumenDocument {
  version: 1;
  current: string;
  conversations: Conversation[];
  settings: Settings;
  [extra: string]: unknown;
}

export const NEW_CONVERSATION_TITLE = 'New conversation';
export const UNREADABLE_HISTORY = 'Saved history is unreadable. Your original archive has been preserved.';
export const UNREADABLE_CONVERSATION = 'Saved conversation is unreadable.';

/** A random v4 UUID. randomUUID only exists in secure contexts, so a preview served over plain HTTP from
 * another machine falls back to building one from getRandomValues. */
export function newId(): string {
  if (typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const hex = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

export function defaultSettings(): Settings {
  return {
    provider: 'openai',
    models: {},
    endpoints: { ollama: 'http://localhost:11434', lmstudio: 'http://localhost:1234' },
    openOnHover: true,
    openDelay: 0.2,
    closeOnLeave: true,
    closeDelay: 1,
    hideIdle: false,
    contextShortcut: true,
    display: -1,
    language: 'Automatic',
    reduceMotion: false,
  };
}

export function newConversation(now = Date.now()): Conversation {
  return { id: newId(), title: NEW_CONVERSATION_TITLE, updated: now, draft: '', attachments: [], messages: [] };
}

export function defaultDocument(): LumenDocument {
  const first = newConversation();
  return { version: 1, current: first.id, conversations: [first], settings: defaultSettings() };
}

export function isNonEmpty(conversation: Conversation): boolean {
  return (
    conversation.messages.length > 0 ||
    conversation.draft.trim() !== '' ||
    conversation.attachments.length > 0 ||
    conversation.renamed === true
  );
}

/** Non-empty conversations, newest first; Array.prototype.sort is stable, so equal times keep stored order. */
export function recentConversations(doc: LumenDocument): Conversation[] {
  return doc.conversations.filter(isNonEmpty).sort((a, b) => b.updated - a.updated);
}

/** Keeps API keys out of model fields: OpenAI-style secret keys, Google API keys, or a pasted "Bearer …" header. */
export function looksLikeApiKey(text: string): boolean {
  const t = text.trim().toLowerCase();
  return t.startsWith('sk-') || t.startsWith('aiza') || /^bearer\s/.test(t);
}

export function currentConversation(doc: LumenDocument): Conversation {
  return doc.conversations.find((c) => c.id === doc.current) ?? doc.conversations[0];
}

const STATUSES: readonly string[] = ['complete', 'streaming', 'stopped', 'failed'];

/** The entries of a stored list that are records; a hand edit or an older program may have left anything there. */
/** A scalar kept as its text; anything else has no text to keep. */
function textOf(value: unknown, fallback: string): string {
  if (typeof value === 'string') return value;
  return typeof value === 'number' || typeof value === 'boolean' ? String(value) : fallback;
}

function records(list: unknown): Record<string, unknown>[] {
  return Array.isArray(list) ? list.filter(isRecord) : [];
}

/** An attachment every view can show: text where text is expected, and no content of the wrong type. */
function repairAttachment(attachment: Record<string, unknown>): void {
  if (typeof attachment.id !== 'string' || attachment.id === '') attachment.id = newId();
  attachment.name = textOf(attachment.name, 'Attachment');
  if (typeof attachment.mime !== 'string') attachment.mime = '';
  if ('data' in attachment && typeof attachment.data !== 'string') delete attachment.data;
  if ('text' in attachment && typeof attachment.text !== 'string') delete attachment.text;
}

/** Entries that are not records are dropped and fields of the wrong type take their neutral value, so one damaged
 * message costs only itself, never the conversation or the views that list it. Members we do not know survive. */
function repairConversation(conversation: Record<string, unknown>): void {
  conversation.title = textOf(conversation.title, NEW_CONVERSATION_TITLE);
  if (typeof conversation.updated !== 'number' || !Number.isFinite(conversation.updated)) conversation.updated = 0;
  if ('renamed' in conversation && typeof conversation.renamed !== 'boolean') delete conversation.renamed;
  const attachments = records(conversation.attachments);
  attachments.forEach(repairAttachment);
  conversation.attachments = attachments;
  const messages = records(conversation.messages);
  for (const message of messages) {
    if (typeof message.id !== 'string' || message.id === '') message.id = newId();
    if (message.role !== 'user' && message.role !== 'assistant') message.role = 'assistant';
    message.text = textOf(message.text, '');
    if ('context' in message && typeof message.context !== 'string') delete message.context;
    // A reply that was still streaming when the program last ended can never finish now.
    if (message.status === 'streaming') message.status = 'stopped';
    else if (typeof message.status !== 'string' || !STATUSES.includes(message.status)) message.status = 'complete';
    const kept = records(message.attachments);
    kept.forEach(repairAttachment);
    message.attachments = kept;
  }
  conversation.messages = messages;
}

/** Checks and repairs the value load_state returned (null when nothing was stored). Throws with the sentence the
 * user sees when the document cannot be used; the caller then keeps the default document and never saves. */
export function normaliseLoaded(value: unknown): LumenDocument {
  if (value === null || value === undefined) return defaultDocument();
  if (
    !isRecord(value) ||
    value.version !== 1 ||
    !Array.isArray(value.conversations) ||
    value.conversations.length === 0 ||
    !value.settings
  ) {
    throw new Error(UNREADABLE_HISTORY);
  }
  for (const conversation of value.conversations as unknown[]) {
    if (
      !isRecord(conversation) ||
      typeof conversation.id !== 'string' ||
      conversation.id === '' ||
      !Array.isArray(conversation.messages) ||
      !Array.isArray(conversation.attachments) ||
      typeof conversation.draft !== 'string'
    ) {
      throw new Error(UNREADABLE_CONVERSATION);
    }
    repairConversation(conversation);
  }
  const doc = value as unknown as LumenDocument;
  if (!doc.conversations.some((c) => c.id === doc.current)) doc.current = doc.conversations[0].id;

  // Shallow merge: a stored models or endpoints object replaces the default whole, unknown members survive.
  const stored = isRecord(value.settings) ? value.settings : {};
  const settings = { ...defaultSettings(), ...stored } as Settings;
  if (isRecord(settings.models)) {
    const models: Record<string, unknown> = {};
    for (const [provider, model] of Object.entries(settings.models)) {
      if (typeof model === 'string' && !looksLikeApiKey(model)) models[provider] = model;
    }
    settings.models = models;
  } else {
    // A models member that is not an object could not hold a chosen model; start it afresh.
    settings.models = {};
  }
  doc.settings = settings;
  return doc;
}
