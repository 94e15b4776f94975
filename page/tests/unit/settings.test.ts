import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { looksLikeApiKey } from '../../src/base/document.ts';
import {
  checkEndpoint,
  cleanModelList,
  ENDPOINT_REFUSED,
  KEY_AS_MODEL,
  MODEL_ID_SPACES,
  CHOOSE_MODEL_FIRST,
  validateModelId,
} from '../../src/features/settings/settings.ts';

describe('model ids', () => {
  it('accepts trimmed ids up to 256 units and refuses blanks, spaces, overlong ids and key-shaped text', () => {
    const cases: [string, string | Error][] = [
      ['  gpt-4o-mini  ', 'gpt-4o-mini'],
      ['models/gemini-2.5-pro', 'models/gemini-2.5-pro'],
      ['x'.repeat(256), 'x'.repeat(256)],
      ['x'.repeat(257), new Error(MODEL_ID_SPACES)],
      ['llama 3', new Error(MODEL_ID_SPACES)],
      ['qwen\t2', new Error(MODEL_ID_SPACES)],
      ['   ', new Error(CHOOSE_MODEL_FIRST)],
      ['sk-proj-abc', new Error(KEY_AS_MODEL)],
      ['  AIzaSyExample', new Error(KEY_AS_MODEL)],
      ['Bearer abc', new Error(KEY_AS_MODEL)],
    ];
    for (const [text, want] of cases) {
      if (want instanceof Error) assert.throws(() => validateModelId(text), want, JSON.stringify(text));
      else assert.equal(validateModelId(text), want);
    }
  });

  it('recognises the three key shapes in any case, with any white space after Bearer', () => {
    for (const text of ['sk-abc', 'SK-ABC', ' aizaXYZ', 'bearer\tabc', 'BEARER abc'])
      assert.ok(looksLikeApiKey(text), text);
    for (const text of ['gpt-4o', 'skeleton', 'bearer', 'claude-sonnet', 'ai-za'])
      assert.ok(!looksLikeApiKey(text), text);
  });

  it('lists each id once, in code-unit order, without keys or non-text entries', () => {
    assert.deepEqual(cleanModelList(['llama3', 'B', 'a', 'llama3', 'sk-live', 'Sk-x', 7, null, 'AIza1', 'ä']), [
      'B',
      'a',
      'llama3',
      'ä',
    ]);
    assert.deepEqual(cleanModelList({ data: [] }), []);
  });
});

describe('server addresses', () => {
  it('keeps HTTP and HTTPS addresses as typed and refuses other schemes and credentials', () => {
    for (const ok of ['http://localhost:11434', 'https://lab.example:8443/v1/', 'http://127.0.0.1:1234']) {
      assert.equal(checkEndpoint(ok), ok);
    }
    for (const bad of [
      'ftp://localhost/',
      'http://user@localhost:11434',
      'http://:secret@localhost',
      'localhost:11434',
    ]) {
      assert.throws(() => checkEndpoint(bad), new Error(ENDPOINT_REFUSED), bad);
    }
    // Text that is not a URL fails with the parser's own error.
    assert.throws(() => checkEndpoint(''), TypeError);
    assert.throws(() => checkEndpoint('127.0.0.1:11434'), TypeError);
  });
});
