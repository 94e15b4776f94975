import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { initialState } from '../../src/store/store.ts';
import {
  bezierEase,
  growthSize,
  outlinePath,
  shellSize,
  ShellMotion,
  springEase,
  type Size,
} from '../../src/features/motion/motion.ts';

const near = (actual: number, expected: number, tolerance: number, label = '') =>
  assert.ok(Math.abs(actual - expected) <= tolerance, `${label} ${actual} is not within ${tolerance} of ${expected}`);

describe('easings', () => {
  it('the spring overshoots to about 1.038 near 0.58 and settles to exactly 1', () => {
    near(springEase(0.5), 1.028, 0.001, 'p=0.5');
    near(springEase(0.75), 1.021, 0.001, 'p=0.75');
    near(springEase(0.9), 1.0056, 0.0005, 'p=0.9');
    let peak = 0;
    let at = 0;
    for (let p = 0; p <= 1; p += 0.001) {
      if (springEase(p) > peak) [peak, at] = [springEase(p), p];
    }
    near(peak, 1.038, 0.001, 'peak');
    near(at, 0.58, 0.02, 'peak position');
    assert.equal(springEase(0), 0);
    assert.equal(springEase(1), 1);
  });

  it('the Bézier passes through its sample values', () => {
    near(bezierEase(0.25), 0.188, 0.001);
    near(bezierEase(0.5), 0.762, 0.001);
    near(bezierEase(0.75), 0.959, 0.001);
    near(bezierEase(0), 0, 0.001);
    near(bezierEase(1), 1, 0.001);
  });
});

describe('outline path', () => {
  it('draws the expanded home island', () => {
    assert.equal(
      outlinePath(600, 320, 32, 40),
      'M0 0 H 600 Q 568 0 568 32 V 280 Q 568 320 528 320 H 72 Q 32 320 32 280 V 32 Q 32 0 0 0 Z',
    );
  });

  it('limits shoulder and corners to half the height', () => {
    assert.equal(
      outlinePath(400, 32, 0, 40),
      'M0 0 H 400 Q 400 0 400 0 V 16 Q 400 32 384 32 H 16 Q 0 32 0 16 V 0 Q 0 0 0 0 Z',
    );
  });
});

describe('size table', () => {
  const withMessages = (count: number, extra: { selected?: boolean; attached?: boolean } = {}) => {
    const s = initialState();
    s.view.main = 'chat';
    const c = s.document.conversations[0];
    c.messages = Array.from({ length: count }, (_, i) => ({
      id: String(i),
      role: 'user' as const,
      text: '',
      attachments: [],
      status: 'complete' as const,
    }));
    if (extra.selected) s.context.selectedText = 'picked';
    if (extra.attached) c.attachments = [{ id: 'a', name: 'a.png', mime: 'image/png' }];
    return shellSize(s);
  };

  it('grows the chat by 40 per message up to 440, plus 45 with a selection or attachments', () => {
    assert.deepEqual(
      [0, 1, 2, 3, 4, 9].map((n) => withMessages(n).height),
      [300, 340, 380, 420, 440, 440],
    );
    assert.deepEqual(
      [0, 1, 2, 3].map((n) => withMessages(n, { selected: true }).height),
      [345, 385, 425, 440],
    );
    assert.equal(withMessages(1, { attached: true }).height, 385);
    assert.equal(withMessages(0).width, 720);
  });

  it('sizes modals, the compact island and the other main views', () => {
    const s = initialState();
    const cases: [() => void, Size][] = [
      [() => {}, { width: 600, height: 320 }],
      [() => (s.view.main = 'history'), { width: 720, height: 360 }],
      [() => (s.view.compact = true), { width: 400, height: 32 }],
      [() => (s.document.settings.hideIdle = true), { width: 160, height: 32 }],
      [() => (s.view.modal = 'rename'), { width: 620, height: 240 }],
      [() => (s.view.modal = 'models'), { width: 700, height: 600 }],
      [() => (s.view.modal = 'preview'), { width: 660, height: 620 }],
      [() => (s.view.modal = 'pdf'), { width: 620, height: 300 }],
      [() => (s.view.modal = 'settings'), { width: 620, height: 620 }],
    ];
    for (const [change, size] of cases) {
      change();
      assert.deepEqual(shellSize(s), size, JSON.stringify({ modal: s.view.modal, compact: s.view.compact }));
    }
  });

  it('rounds the window growth up without floating-point creep', () => {
    assert.deepEqual(
      [growthSize(600, 720), growthSize(320, 440), growthSize(400, 32), growthSize(25, 0)],
      [749, 458, 416, 26],
    );
  });
});

describe('ShellMotion', () => {
  function rig(grant: (w: number, h: number) => Size = (width, height) => ({ width, height })) {
    let time = 0;
    let frames: ((t: number) => void)[] = [];
    const resizes: [number, number, number | null][] = [];
    const painted: { width: string; height: string; clipPath: string }[] = [];
    const style = { width: '', height: '', clipPath: '' };
    const surface = {
      style: new Proxy(style, {
        set: (t, k, v) => (((t as any)[k] = v), k === 'clipPath' && painted.push({ ...t }), true),
      }),
    };
    const vars = new Map<string, string>();
    const motion = new ShellMotion(
      surface as unknown as HTMLElement,
      async (w, h, d) => {
        resizes.push([w, h, d]);
        return grant(w, h);
      },
      (cb) => frames.push(cb),
      () => time,
      { style: { setProperty: (k, v) => vars.set(k, v) } },
    );
    /** Runs animation frames 16 ms apart until the motion stops asking for them. */
    const play = async (done: Promise<void>) => {
      let settled = false;
      done.then(() => (settled = true));
      for (let i = 0; i < 500 && !settled; i++) {
        await new Promise((r) => setImmediate(r));
        const due = frames;
        frames = [];
        time += 16;
        for (const f of due) f(time);
      }
      await done;
    };
    return { motion, resizes, painted, vars, play };
  }

  it('jumps the first move, then grows with overshoot inside a window that holds both outlines', async () => {
    const { motion, resizes, painted, vars, play } = rig();
    await play(motion.move(600, 320, 'expanded', false, null));
    assert.deepEqual(resizes, [
      [600, 320, null],
      [600, 320, null],
    ]);
    assert.equal(motion.ready, true);
    assert.equal(motion.moving, false);

    resizes.length = 0;
    painted.length = 0;
    await play(motion.move(720, 440, 'expanded', false, null));
    assert.deepEqual(resizes, [
      [749, 458, null],
      [720, 440, null],
    ]);
    const heights = painted.map((p) => parseFloat(p.height));
    const peak = Math.max(...heights);
    near(peak, 320 + 120 * 1.038, 1.5, 'overshoot');
    assert.equal(heights.at(-1), 440);
    assert.equal(vars.get('height'), '440px');
    assert.equal(motion.moving, false);
  });

  it('shrinks without overshoot, ignores a repeated request and never draws beyond the grant', async () => {
    const { motion, resizes, painted, play } = rig((w, h) => ({ width: Math.min(w, 500), height: h }));
    await play(motion.move(720, 440, 'expanded', false, 1));
    assert.deepEqual(resizes.at(-1), [500, 440, 1]);
    painted.length = 0;
    resizes.length = 0;
    await play(motion.move(400, 32, 'compact', false, 1));
    const heights = painted.map((p) => parseFloat(p.height));
    assert.ok(heights.every((h) => h >= 32 && h <= 440));
    assert.match(painted.at(-1)!.clipPath, /^path\("M0 0 H 400 /);
    resizes.length = 0;
    await play(motion.move(400, 32, 'compact', false, 1));
    assert.deepEqual(resizes, []);
    await play(motion.move(400, 32, 'compact', false, 0));
    assert.equal(resizes.length > 0, true, 'a new display is a new move');
  });

  it('a newer move supersedes a running one, which stops and leaves moving to the newer move', async () => {
    const { motion, resizes, play } = rig();
    await play(motion.move(600, 320, 'expanded', false, null));
    resizes.length = 0;
    const first = motion.move(720, 440, 'expanded', false, null);
    const second = motion.move(620, 620, 'modal', false, null);
    await play(Promise.all([first, second]).then(() => {}));
    assert.deepEqual(resizes.at(-1), [620, 620, null]);
    assert.equal(resizes.filter(([w, h]) => w === 720 && h === 440).length, 0, 'the superseded move never settles');
    assert.equal(motion.moving, false);
  });

  it('a failing resize ends the move and passes the failure on', async () => {
    const motion = new ShellMotion(
      { style: {} } as unknown as HTMLElement,
      async () => {
        throw new Error('No display is available');
      },
      (cb) => setImmediate(() => cb(0)),
      () => 0,
      { style: { setProperty: () => {} } },
    );
    await assert.rejects(motion.move(600, 320, 'expanded', true, null), { message: 'No display is available' });
    assert.equal(motion.moving, false);
  });
});
