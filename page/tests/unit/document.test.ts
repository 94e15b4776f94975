import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import {
  defaultDocument,
  isNonEmpty,
  looksLikeApiKey,
  newConversation,
  normaliseLoaded,
  recentConversations,
  UNREADABLE_CONVERSATION,
  UNREADABLE_HISTORY,
  type Conversation,
} from '../../src/base/document.ts';

const conversation = (over: Partial<Conversation> = {}): Conversation => ({ ...newConversation(1), ...over });
const stored = (over: Record<string, unknown> = {}) => {
  const a = conversation({ id: 'a' });
  return { version: 1, current: 'a', conversations: [a], settings: {}, ...over };
};

describe('default document', () => {
  it('holds one new conversation that is current, with the default settings', () => {
    const doc = defaultDocument();
    assert.equal(doc.version, 1);
    assert.equal(doc.conversations.length, 1);
    const [first] = doc.conversations;
    assert.equal(doc.current, first.id);
    assert.match(first.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.deepEqual(
      { ...first, id: '', updated: 0 },
      { id: '', title: 'New conversation', updated: 0, draft: '', attachments: [], messages: [] },
    );
    assert.equal('renamed' in first, false);
    assert.equal(doc.settings.provider, 'openai');
    assert.match(doc.settings.endpoints.ollama, /^http:\/\/(localhost|127\.0\.0\.1):11434$/);
    assert.match(doc.settings.endpoints.lmstudio, /^http:\/\/(localhost|127\.0\.0\.1):1234$/);
    assert.deepEqual(
      [doc.settings.openDelay, doc.settings.closeDelay, doc.settings.display, doc.settings.language],
      [0.2, 1, -1, 'Automatic'],
    );
  });
});

describe('isNonEmpty and recentConversations', () => {
  it('counts messages, a non-blank draft, attachments or a rename', () => {
    const cases: [Partial<Conversation>, boolean][] = [
      [{}, false],
      [{ draft: '  \n\t ' }, false],
      [{ draft: ' x ' }, true],
      [{ renamed: true }, true],
      [{ attachments: [{ id: '1', name: 'a.txt', mime: 'text/plain', text: 'a' }] }, true],
      [{ messages: [{ id: 'm', role: 'user', text: '', attachments: [], status: 'complete' }] }, true],
    ];
    for (const [over, expected] of cases) assert.equal(isNonEmpty(conversation(over)), expected, JSON.stringify(over));
  });

  it('lists non-empty conversations newest first, equal times in stored order', () => {
    const doc = defaultDocument();
    doc.conversations = [
      conversation({ id: 'old', updated: 1, draft: 'x' }),
      conversation({ id: 'empty', updated: 9 }),
      conversation({ id: 'tie1', updated: 5, renamed: true }),
      conversation({ id: 'new', updated: 7, draft: 'y' }),
      conversation({ id: 'tie2', updated: 5, draft: 'z' }),
    ];
    assert.deepEqual(
      recentConversations(doc).map((c) => c.id),
      ['new', 'tie1', 'tie2', 'old'],
    );
  });

  it('a document whose only conversation is empty has no recents', () => {
    assert.deepEqual(recentConversations(normaliseLoaded(stored())), []);
  });
});

describe('normaliseLoaded', () => {
  it('uses the default document when nothing was stored', () => {
    const doc = normaliseLoaded(null);
    assert.equal(doc.conversations.length, 1);
    assert.equal(doc.current, doc.conversations[0].id);
  });

  it('rejects documents of the wrong shape with the history sentence', () => {
    const bad: unknown[] = [
      {},
      [],
      'text',
      stored({ version: 2 }),
      stored({ version: '1' }),
      stored({ conversations: [] }),
      stored({ conversations: {} }),
      stored({ settings: undefined }),
      stored({ settings: null }),
      stored({ settings: false }),
      stored({ settings: 0 }),
      stored({ settings: '' }),
    ];
    for (const value of bad)
      assert.throws(() => normaliseLoaded(value), { message: UNREADABLE_HISTORY }, JSON.stringify(value));
  });

  it('rejects a conversation without id, lists or text draft with the conversation sentence', () => {
    const base = conversation({ id: 'a' }) as unknown as Record<string, unknown>;
    const bad = [
      { ...base, id: '' },
      { ...base, id: 7 },
      { ...base, messages: null },
      { ...base, attachments: 'x' },
      { ...base, draft: 1 },
      null,
    ];
    for (const c of bad) {
      assert.throws(() => normaliseLoaded(stored({ conversations: [c] })), { message: UNREADABLE_CONVERSATION });
    }
  });

  it('turns streaming replies into stopped ones, keeping their text, and falls back to the first conversation', () => {
    const a = conversation({
      id: 'a',
      messages: [
        { id: 'u', role: 'user', text: 'q', attachments: [], status: 'complete' },
        { id: 'r', role: 'assistant', text: 'half a rep', attachments: [], status: 'streaming' },
      ],
    });
    const doc = normaliseLoaded(stored({ current: 'deleted', conversations: [a, conversation({ id: 'b' })] }));
    assert.equal(doc.current, 'a');
    assert.deepEqual(
      doc.conversations[0].messages.map((m) => [m.status, m.text]),
      [
        ['complete', 'q'],
        ['stopped', 'half a rep'],
      ],
    );
  });

  it('drops entries that are not records and gives every field of the wrong type its neutral value', () => {
    const good = { id: 'm', role: 'user', text: 'kept', attachments: [], status: 'complete', extra: 1 };
    const goodFile = { id: 'f', name: 'sheet.pdf', mime: 'application/pdf', data: 'AA==' };
    // [field, wrong value, what a view reads there afterwards]
    const messageCases: [string, unknown, unknown][] = [
      ['role', 7, 'assistant'],
      ['role', 'system', 'assistant'],
      ['text', null, ''],
      ['text', 12, '12'],
      ['text', { a: 1 }, ''],
      ['status', {}, 'complete'],
      ['status', 'streaming', 'stopped'],
      ['attachments', 'x', []],
      ['attachments', [null, 3, goodFile], [goodFile]],
      ['context', 5, undefined],
    ];
    for (const [field, value, expected] of messageCases) {
      const c = conversation({ id: 'a', messages: [null, { ...good, [field]: value }, 'junk'] as never });
      const [message, ...rest] = normaliseLoaded(stored({ conversations: [c] })).conversations[0].messages as any[];
      assert.deepEqual(rest, [], field);
      assert.deepEqual(message[field], expected, `${field} = ${JSON.stringify(value)}`);
      assert.equal(message.extra, 1);
    }
    const fileCases: [string, unknown, unknown][] = [
      ['name', {}, 'Attachment'],
      ['name', 3, '3'],
      ['mime', null, ''],
      ['data', 5, undefined],
      ['text', [], undefined],
    ];
    for (const [field, value, expected] of fileCases) {
      const c = conversation({ id: 'a', attachments: [{ ...goodFile, [field]: value }, null] as never });
      const [file, ...rest] = normaliseLoaded(stored({ conversations: [c] })).conversations[0].attachments as any[];
      assert.deepEqual(rest, []);
      assert.deepEqual(file[field], expected, `${field} = ${JSON.stringify(value)}`);
    }
    const ids = normaliseLoaded(
      stored({ conversations: [conversation({ id: 'a', messages: [{ ...good, id: 5 }] as never })] }),
    ).conversations[0].messages.map((m) => m.id);
    assert.match(ids[0], /^[0-9a-f-]{36}$/);
    const c = normaliseLoaded(
      stored({ conversations: [{ ...conversation({ id: 'a' }), title: null, updated: 'x', renamed: 'yes' }] }),
    ).conversations[0];
    assert.deepEqual([c.title, c.updated, 'renamed' in c], ['New conversation', 0, false]);
  });

  it('merges settings shallowly and keeps members it does not know', () => {
    const doc = normaliseLoaded(
      stored({ settings: { endpoints: { ollama: 'http://10.0.0.2:11434' }, closeDelay: 3, futureFlag: 'kept' } }),
    );
    assert.equal(doc.settings.reduceMotion, false);
    assert.equal(doc.settings.closeDelay, 3);
    assert.deepEqual(doc.settings.endpoints, { ollama: 'http://10.0.0.2:11434' });
    assert.equal(doc.settings.futureFlag, 'kept');
  });

  it('drops model entries that are not text or look like an API key', () => {
    const doc = normaliseLoaded(
      stored({
        settings: {
          models: {
            openai: 'gpt-4.1',
            anthropic: 7,
            google: '  AIzaSyExample',
            openrouter: 'sk-or-v1-abc',
            ollama: 'Bearer\tx',
            lmstudio: 'bearer token',
          },
        },
      }),
    );
    assert.deepEqual(doc.settings.models, { openai: 'gpt-4.1' });
  });
});

describe('looksLikeApiKey', () => {
  it('recognises the three key shapes in any case, after spaces, and nothing else', () => {
    const cases: [string, boolean][] = [
      ['sk-proj-123', true],
      ['  SK-abc', true],
      ['AIzaSy123', true],
      ['aizaSy', true],
      ['Bearer abc', true],
      ['bearer\tabc', true],
      ['bearer', false],
      ['gpt-4o-mini', false],
      ['skynet', false],
      ['llama3.1:8b', false],
      ['', false],
    ];
    for (const [text, expected] of cases) assert.equal(looksLikeApiKey(text), expected, text);
  });
});
