import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import type { PreparedAnswer } from '../../src/base/prepared.ts';
import {
  editList,
  EMPTY_ANSWER,
  INVALID_LIST,
  nextAnswerId,
  parsePreparedAnswers,
  queueItems,
  sentCounts,
} from '../../src/base/prepared.ts';

const entries = (n: number) => Array.from({ length: n }, (_, i) => ({ label: `Q${i + 1}`, text: `answer ${i + 1}` }));

function counter() {
  let n = 0;
  return () => `id-${++n}`;
}

describe('reading the prepared list out of a reply', () => {
  it('accepts fenced, bare-array and items replies, labels unnamed entries by position and keeps texts as sent', () => {
    const cases: [string, string, [string, string][]][] = [
      [
        'json fence with surrounding space',
        '  ```json\n{"items":[{"label":"Term","text":"A word"},{"text":"  spaced  "}]}\n```  ',
        [
          ['Term', 'A word'],
          ['Answer 2', '  spaced  '],
        ],
      ],
      ['plain fence', '```\n[{"text":"one"}]\n```', [['Answer 1', 'one']]],
      ['fence without line breaks', '```json[{"text":"x"}]```', [['Answer 1', 'x']]],
      [
        'bare array',
        '[{"label":"1a","text":"first"},{"label":7,"text":"second"}]',
        [
          ['1a', 'first'],
          ['Answer 2', 'second'],
        ],
      ],
      ['items object with other members', '{"note":"ignored","items":[{"text":"only"}]}', [['Answer 1', 'only']]],
      ['fence in the text survives', '[{"text":"use ```code``` here"}]', [['Answer 1', 'use ```code``` here']]],
    ];
    for (const [name, reply, want] of cases) {
      const list = parsePreparedAnswers(reply, counter());
      assert.deepEqual(
        list.map((a) => [a.label, a.text]),
        want,
        name,
      );
      assert.deepEqual(
        list.map((a) => [a.id, a.included, a.sent]),
        want.map((_, i) => [`id-${i + 1}`, true, false]),
        name,
      );
    }
  });

  it('accepts 100 entries and refuses 101, an empty list, a non-list and a list with one blank text', () => {
    assert.equal(parsePreparedAnswers(JSON.stringify(entries(100))).length, 100);
    const refused: [string, string][] = [
      [JSON.stringify(entries(101)), INVALID_LIST],
      [JSON.stringify({ items: entries(101) }), INVALID_LIST],
      ['[]', INVALID_LIST],
      ['{"items":[]}', INVALID_LIST],
      ['{"answers":[{"text":"x"}]}', INVALID_LIST],
      ['{"items":{"text":"x"}}', INVALID_LIST],
      ['null', INVALID_LIST],
      ['"just text"', INVALID_LIST],
      ['[{"text":"fine"},{"text":"   "}]', EMPTY_ANSWER],
      ['[{"text":"fine"},{"label":"no text"}]', EMPTY_ANSWER],
      ['[{"text":"fine"},{"text":42}]', EMPTY_ANSWER],
      ['[{"text":"fine"},"bare string"]', EMPTY_ANSWER],
      ['[{"text":"fine"},null]', EMPTY_ANSWER],
    ];
    for (const [reply, message] of refused) {
      assert.throws(() => parsePreparedAnswers(reply), { name: 'Error', message }, reply);
    }
  });

  it('a reply that is not JSON fails with the JSON reader’s own error', () => {
    for (const reply of ['Here are your answers: 1. a 2. b', '```json\n[{"text":"cut off"\n```', '']) {
      assert.throws(() => parsePreparedAnswers(reply), SyntaxError, reply);
    }
  });
});

function list(...specs: [id: string, included: boolean, sent: boolean, text?: string][]): PreparedAnswer[] {
  return specs.map(([id, included, sent, text]) => ({ id, label: id, text: text ?? `text ${id}`, included, sent }));
}
const ids = (answers: PreparedAnswer[]) => answers.map((a) => a.id);

describe('the review list', () => {
  it('queues included, unsent answers with text in order and counts sent of included-or-sent', () => {
    const answers = list(
      ['a', true, false],
      ['b', false, false],
      ['c', true, false],
      ['d', true, true],
      ['e', true, false, ' \n '],
    );
    assert.deepEqual(queueItems(answers), [
      { id: 'a', text: 'text a' },
      { id: 'c', text: 'text c' },
    ]);
    assert.deepEqual(sentCounts(answers), { sent: 1, total: 4 });
    assert.equal(nextAnswerId(answers), 'a');

    // Leaving out item 2 of 3: 0 of 2, then 1 of 2 once the first is pasted.
    const three = list(['1', true, false], ['2', false, false], ['3', true, false]);
    assert.deepEqual(sentCounts(three), { sent: 0, total: 2 });
    three[0].sent = true;
    assert.deepEqual(sentCounts(three), { sent: 1, total: 2 });
    assert.equal(nextAnswerId(three), '3');
    three[2].sent = true;
    assert.equal(nextAnswerId(three), undefined);
  });

  it('make next, move up and down, and use again', () => {
    const answers = list(['a', true, true], ['b', true, false], ['c', false, false], ['d', true, false]);

    assert.equal(editList(answers, 'next', 'd'), true);
    assert.deepEqual(ids(answers), ['d', 'a', 'b', 'c']);
    assert.equal(nextAnswerId(answers), 'd');

    // An excluded answer moves to the front but stays excluded, so it is not the next one pasted.
    editList(answers, 'next', 'c');
    assert.deepEqual(ids(answers), ['c', 'd', 'a', 'b']);
    assert.equal(answers[0].included, false);
    assert.equal(nextAnswerId(answers), 'd');

    editList(answers, 'move-up', 'c');
    editList(answers, 'move-down', 'b');
    assert.deepEqual(ids(answers), ['c', 'd', 'a', 'b'], 'neither end is passed');
    editList(answers, 'move-down', 'c');
    editList(answers, 'move-up', 'b');
    assert.deepEqual(ids(answers), ['d', 'c', 'b', 'a']);

    const sent = answers.find((a) => a.id === 'a')!;
    sent.included = false;
    editList(answers, 'again', 'a');
    assert.deepEqual([sent.sent, sent.included], [false, true]);
    assert.equal(editList(answers, 'next', 'missing'), false);
    assert.deepEqual(ids(answers), ['d', 'c', 'b', 'a']);
  });
});
