import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { BRAND_POINTS, catmullRomPath, iconSvg, mascotSvg, roundedStarPath } from '../../src/base/art.ts';
import { escapeHtml } from '../../src/markup/markup.ts';

describe('icons', () => {
  it('draws an unknown name, and inherited object keys, as the file icon', () => {
    assert.equal(iconSvg('no-such-icon'), iconSvg('file'));
    assert.equal(iconSvg('constructor'), iconSvg('file'));
    assert.notEqual(iconSvg('home'), iconSvg('file'));
  });

  it('is a hidden, unfilled line drawing in the current colour', () => {
    const svg = iconSvg('stop');
    for (const part of [
      'viewBox="0 0 24 24"',
      'fill="none"',
      'stroke="currentColor"',
      'stroke-width="1.65"',
      'aria-hidden="true"',
    ]) {
      assert.ok(svg.includes(part), part);
    }
    assert.ok(svg.includes('fill="currentColor" stroke="none"'), 'the stop square is filled');
  });
});

describe('mascots', () => {
  it('builds each variant with its class, fill and eyes, and falls back to the brand', () => {
    const fills = ['#009bff', '#00d98a', '#ff7800', '#8b36ff', '#f50087'];
    fills.forEach((fill, v) => {
      const svg = mascotSvg(v);
      assert.ok(svg.startsWith(`<svg class="mascot mascot-${v}" viewBox="-1.55 -1.4 3.1 2.8" aria-hidden="true"`));
      assert.ok(svg.includes(`fill="${fill}"`));
      assert.ok(svg.includes(v === 0 ? 'translate(.804 .055) scale(1.65)' : 'translate(0 .15) scale(1.4)'));
    });
    assert.equal(mascotSvg(), mascotSvg(0));
    assert.equal(mascotSvg(7), mascotSvg(0));
  });

  it('keeps the brand outline to about 144 points inside its stated bounds, starting and ending as given', () => {
    assert.ok(BRAND_POINTS.length >= 136 && BRAND_POINTS.length <= 152, `${BRAND_POINTS.length} points`);
    const xs = BRAND_POINTS.map((p) => p[0]);
    const ys = BRAND_POINTS.map((p) => p[1]);
    assert.equal(Math.max(...xs), 1.28);
    assert.ok(Math.min(...xs) >= -1.2798 - 1e-9 && Math.min(...xs) <= -1.2);
    assert.ok(Math.min(...ys) >= -0.88073 - 1e-9 && Math.max(...ys) <= 0.87835 + 1e-9);
    assert.deepEqual(BRAND_POINTS.slice(0, 3), [
      [-0.70956, -0.87989],
      [-0.65292, -0.88073],
      [-0.59668, -0.87587],
    ]);
    assert.deepEqual(BRAND_POINTS.slice(-3), [
      [-0.87496, -0.84697],
      [-0.82146, -0.86551],
      [-0.76588, -0.87575],
    ]);
    // Clockwise on screen (y down): the shoelace sum is positive.
    let area = 0;
    BRAND_POINTS.forEach(([x, y], i) => {
      const [nx, ny] = BRAND_POINTS[(i + 1) % BRAND_POINTS.length];
      area += x * ny - nx * y;
    });
    assert.ok(area > 0, 'clockwise loop');
    // The head sits where the eyes are drawn: the eye centres lie inside the outline's right half.
    assert.ok(xs.filter((x) => x > 0.8).length > 10);
  });

  it('joins a Catmull-Rom loop with one cubic segment per point', () => {
    const square = [
      [0, 0],
      [1, 0],
      [1, 1],
      [0, 1],
    ] as const;
    assert.equal(
      catmullRomPath(square),
      'M0 0 C0.16667 -0.16667 0.83333 -0.16667 1 0 C1.16667 0.16667 1.16667 0.83333 1 1 C0.83333 1.16667 0.16667 1.16667 0 1 C-0.16667 0.83333 -0.16667 0.16667 0 0 Z',
    );
  });

  it('rounds the star between points 35 % of the way to each neighbour', () => {
    const path = roundedStarPath();
    assert.equal(path.match(/Q/g)?.length, 10);
    assert.ok(path.startsWith('M'));
    assert.ok(path.endsWith(' Z'));
    // The first tip is straight up at radius 1.17; its curve passes through it as control point.
    assert.ok(path.includes('Q0 -1.17 '), path);
  });
});

describe('escapeHtml', () => {
  it('escapes the five markup characters and nothing else', () => {
    assert.equal(
      escapeHtml(`<a href="x" title='y'>&amp; é $x$</a>`),
      '&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;amp; é $x$&lt;/a&gt;',
    );
    assert.equal(escapeHtml(undefined), '');
  });
});
