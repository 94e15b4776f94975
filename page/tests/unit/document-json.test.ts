import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { DocumentJson } from '../../src/base/document-json.ts';

const photo = 'iVBORw0KGgo'.repeat(2000);

function sample(): any {
  const conversation = (id: string, n: number) => ({
    id,
    title: `Homework ${id} — 二次方程式 😀`,
    updated: 1733000000000 + n,
    draft: '',
    attachments: [],
    messages: Array.from({ length: n }, (_, i) => ({
      id: `${id}-${i}`,
      role: i % 2 ? 'assistant' : 'user',
      text: `answer ${i} "quoted" \\ and a line\nbreak`,
      status: 'complete',
      context: i === 1 ? undefined : 'from the reader',
      attachments: i === 0 ? [{ id: `${id}-p`, name: 'page.png', mime: 'image/png', data: photo }] : [],
    })),
  });
  return {
    version: 1,
    current: 'b',
    conversations: [conversation('a', 3), conversation('b', 4), conversation('c', 2)],
    settings: { provider: 'openai', models: { openai: 'gpt' }, endpoints: {}, skipped: undefined },
  };
}

describe('document JSON for saves', () => {
  it('gives exactly what JSON.stringify gives, the first time and when reusing', () => {
    const json = new DocumentJson();
    const doc = sample();
    assert.equal(json.stringify(doc), JSON.stringify(doc));
    assert.equal(json.reused, 0);
    assert.equal(json.stringify(doc), JSON.stringify(doc));
    assert.equal(json.reused, 3);
    // In pieces: each conversation's text is one of them, and they join to the same text.
    const parts = json.parts(doc);
    assert.equal(parts.join(''), JSON.stringify(doc));
    for (const conversation of doc.conversations) assert.ok(parts.includes(JSON.stringify(conversation)));
  });

  it('writes every kind of edit of a conversation reported changed, and serialises only that conversation', () => {
    const edits: [string, (doc: any) => void][] = [
      ['message text replaced in place', (d) => (d.conversations[1].messages[2].text = 'changed')],
      [
        'text of the same length',
        (d) => (d.conversations[1].messages[2].text = d.conversations[1].messages[2].text.replace('answer', 'ANSWER')),
      ],
      ['attachment data', (d) => (d.conversations[1].messages[0].attachments[0].data = photo.slice(0, -1) + 'X')],
      ['message added', (d) => d.conversations[1].messages.push({ id: 'new', role: 'user', text: 'hi' })],
      ['message removed', (d) => d.conversations[1].messages.splice(1, 1)],
      ['messages reordered', (d) => d.conversations[1].messages.reverse()],
      ['member deleted', (d) => delete d.conversations[1].messages[0].context],
      ['member undefined -> value', (d) => (d.conversations[1].messages[1].context = 'set')],
      ['member added', (d) => (d.conversations[1].renamed = true)],
      ['number', (d) => (d.conversations[1].updated += 1)],
      ['nested object replaced by an equal-looking one', (d) => (d.conversations[1].attachments = [{}])],
      ['string replaced by a number', (d) => (d.conversations[1].draft = 0)],
    ];
    for (const [name, edit] of edits) {
      const json = new DocumentJson();
      const doc = sample();
      json.stringify(doc);
      edit(doc);
      json.changed(doc.conversations[1]);
      assert.equal(json.stringify(doc), JSON.stringify(doc), name);
      assert.equal(json.reused, 2, `${name}: the two untouched conversations are reused`);
    }
  });

  it("keeps a conversation's text until it is reported changed, and forgets only that one", () => {
    const json = new DocumentJson();
    const doc = sample();
    const saved = json.stringify(doc);
    doc.conversations[1].draft = 'typed';
    doc.conversations[2].draft = 'typed too';
    // Nothing looks inside a conversation nobody reported: that is what makes a save of a long history cheap.
    assert.equal(json.stringify(doc), saved);
    json.changed(doc.conversations[2]);
    const text = json.stringify(doc);
    assert.equal(json.reused, 2);
    assert.match(text, /"draft":"typed too"/);
    assert.doesNotMatch(text, /"draft":"typed"[,}]/);
    json.changed(doc.conversations[1]);
    assert.equal(json.stringify(doc), JSON.stringify(doc));
  });

  it('follows changes to the list and to the members outside the conversations', () => {
    const json = new DocumentJson();
    const doc = sample();
    json.stringify(doc);
    const steps: ((d: any) => void)[] = [
      (d) => d.conversations.reverse(),
      (d) => d.conversations.splice(0, 1),
      (d) => d.conversations.unshift({ ...d.conversations[0], id: 'copy' }),
      (d) => (d.current = 'copy'),
      (d) => (d.settings.provider = 'anthropic'),
      (d) => (d.conversations[1] = null),
      (d) => (d.conversations = { not: 'a list' }),
    ];
    for (const [i, step] of steps.entries()) {
      step(doc);
      assert.equal(json.stringify(doc), JSON.stringify(doc), `step ${i}`);
    }
  });

  it('never caches what a toJSON method produces, and passes odd documents straight through', () => {
    const json = new DocumentJson();
    const doc = sample();
    let stamp = 'first';
    doc.conversations[0].toJSON = () => ({ when: stamp });
    json.stringify(doc);
    stamp = 'second';
    assert.equal(json.stringify(doc), JSON.stringify(doc));
    assert.match(json.stringify(doc), /"when":"second"/);
    for (const odd of [null, 3, 'text', [1, 2], { toJSON: () => 'x' }, {}]) {
      assert.equal(json.stringify(odd), JSON.stringify(odd));
    }
  });
});
