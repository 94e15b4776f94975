import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import {
  decodeText,
  MAX_IMAGE_BASE64,
  parsePageList,
  scaledSize,
  shrunkSize,
} from '../../src/features/attachments/attachments.ts';

describe('parsePageList', () => {
  it('reads numbers and ranges into ascending pages without repeats', () => {
    assert.deepEqual(parsePageList('1-10', 12), [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]);
    assert.deepEqual(parsePageList('1-3, 7', 12), [1, 2, 3, 7]);
    assert.deepEqual(parsePageList('3,1,3', 12), [1, 3]);
    assert.deepEqual(parsePageList(' 4 - 5 ,12', 12), [4, 5, 12]);
  });

  it('refuses what it cannot read, pages outside the document and more than ten pages', () => {
    const cases: [string, string][] = [
      ['0', 'Choose pages between 1 and 12.'],
      ['5-2', 'Choose pages between 1 and 12.'],
      ['13', 'Choose pages between 1 and 12.'],
      ['1-11', 'Choose up to 10 pages.'],
      ['1-5, 6-10, 11', 'Choose up to 10 pages.'],
      ['1-3,', 'Use page numbers or ranges, for example 1-3, 7.'],
      ['a', 'Use page numbers or ranges, for example 1-3, 7.'],
      ['', 'Use page numbers or ranges, for example 1-3, 7.'],
      ['1-2-3', 'Use page numbers or ranges, for example 1-3, 7.'],
      ['-3', 'Use page numbers or ranges, for example 1-3, 7.'],
      ['1.5', 'Use page numbers or ranges, for example 1-3, 7.'],
    ];
    for (const [text, message] of cases) assert.throws(() => parsePageList(text, 12), { message }, text);
  });
});

describe('image and text preparation', () => {
  it('scales only down, to 2400 px on the longer side, never below one pixel', () => {
    assert.deepEqual(scaledSize(4000, 3000), { width: 2400, height: 1800 });
    assert.deepEqual(scaledSize(100, 50), { width: 100, height: 50 });
    assert.deepEqual(scaledSize(3000, 4000), { width: 1800, height: 2400 });
    assert.deepEqual(scaledSize(10000, 1), { width: 2400, height: 1 });
  });

  it('shrinks an image whose PNG is over the limit by the root of the excess, always by a tenth at least', () => {
    // Four times the limit: half the side, less the margin.
    assert.deepEqual(shrunkSize({ width: 2400, height: 1800 }, 4 * MAX_IMAGE_BASE64), { width: 1080, height: 810 });
    assert.deepEqual(shrunkSize({ width: 2400, height: 1800 }, MAX_IMAGE_BASE64 + 1), { width: 2159, height: 1619 });
    assert.deepEqual(shrunkSize({ width: 1, height: 3 }, 100 * MAX_IMAGE_BASE64), { width: 1, height: 1 });
  });

  it('decodes strict UTF-8 and drops a leading byte-order mark', () => {
    assert.equal(decodeText(Buffer.from('\uFEFFÉtude ✓').toString('base64')), 'Étude ✓');
    assert.throws(() => decodeText(Buffer.from([0xc3, 0x28]).toString('base64'), 'notes.txt'), {
      message: 'notes.txt is not UTF-8 text.',
    });
  });
});
