// The island's outline and motion: the size of each view, the clip path with flared shoulders, the spring and
// Bézier moves between sizes, how the window is resized around a move, and hover open/close.

import type { Size } from '../../backend/backend.ts';
import { listAtEnd, outsideMessages } from '../../markup/shell-query.ts';
import { isBusy, requestRender, settings, showError, state, type PageState } from '../../store/store.ts';

export type Mode = 'expanded' | 'compact' | 'modal';
export interface Outline {
  width: number;
  height: number;
  shoulder: number;
  radius: number;
}
export type { Size };
export type ResizeFunction = (width: number, height: number, display: number | null) => Promise<Size>;
type FrameFunction = (callback: (time: number) => void) => void;

export const MODE_OUTLINE: Record<Mode, { shoulder: number; radius: number }> = {
  expanded: { shoulder: 32, radius: 40 },
  compact: { shoulder: 0, radius: 14 },
  modal: { shoulder: 0, radius: 28 },
};

const GROW_MS = 620;
const SHRINK_MS = 340;

/** A damped spring (ζ 0.72, period 0.5 s) played over 0.62 s: overshoots to ≈1.038 and settles back. */
export function springEase(p: number): number {
  if (p >= 1) return 1;
  const t = 0.62 * p;
  const omega = (2 * Math.PI) / 0.5;
  const zeta = 0.72;
  const d = Math.sqrt(1 - zeta * zeta);
  return 1 - Math.exp(-zeta * omega * t) * (Math.cos(omega * d * t) + (zeta / d) * Math.sin(omega * d * t));
}

/** cubic-bezier(0.45, 0, 0.2, 1), solved for x by bisection. */
export function bezierEase(p: number): number {
  const x = (u: number) => 3 * (1 - u) * (1 - u) * u * 0.45 + 3 * (1 - u) * u * u * 0.2 + u * u * u;
  let lo = 0;
  let hi = 1;
  for (let i = 0; i < 14; i++) {
    const mid = (lo + hi) / 2;
    if (x(mid) < p) lo = mid;
    else hi = mid;
  }
  const u = (lo + hi) / 2;
  return 3 * (1 - u) * u * u + u * u * u;
}

const n = (value: number) => String(Math.round(value * 1000) / 1000 || 0);

/** The island outline: full-width top edge, shoulders curving in and down, rounded bottom corners. */
export function outlinePath(w: number, h: number, s: number, r: number): string {
  const i = Math.min(s, h / 2);
  const k = Math.min(r, h / 2);
  return [
    'M0 0',
    `H ${n(w)}`,
    `Q ${n(w - i)} 0 ${n(w - i)} ${n(i)}`,
    `V ${n(h - k)}`,
    `Q ${n(w - i)} ${n(h)} ${n(w - i - k)} ${n(h)}`,
    `H ${n(i + k)}`,
    `Q ${n(i)} ${n(h)} ${n(i)} ${n(h - k)}`,
    `V ${n(i)}`,
    `Q ${n(i)} 0 0 0`,
    'Z',
  ].join(' ');
}

export function shellMode(s: PageState): Mode {
  if (s.view.modal) return 'modal';
  return s.view.compact ? 'compact' : 'expanded';
}

export function shellSize(s: PageState): Size {
  if (s.view.modal) {
    const width = s.view.modal === 'models' ? 700 : s.view.modal === 'preview' ? 660 : 620;
    const height =
      s.view.modal === 'rename' ? 240 : s.view.modal === 'pdf' ? 300 : s.view.modal === 'models' ? 600 : 620;
    return { width, height };
  }
  if (s.view.compact) return { width: s.document.settings.hideIdle ? 160 : 400, height: 32 };
  if (s.view.main === 'home') return { width: 600, height: 320 };
  if (s.view.main === 'history') return { width: 720, height: 360 };
  const conversation = s.document.conversations.find((c) => c.id === s.document.current) ?? s.document.conversations[0];
  const extra = s.context.selectedText || conversation.attachments.length > 0 ? 45 : 0;
  return { width: 720, height: Math.min(440, 300 + 40 * conversation.messages.length + extra) };
}

/** The window must hold both outlines and the spring's overshoot while a move animates. */
export function growthSize(from: number, to: number): number {
  return Math.ceil((Math.max(from, to) * 104) / 100);
}

/** The rule that gives the shell the size it is laid out at. The size is not set on the document's root as custom
 * properties: every element inherits those, so each change restyled the whole page (a long chat's thousands of
 * elements, in the task that opens it); a change to this rule restyles the shell alone. */
function shellSizeRule(): CSSStyleRule {
  const element = document.createElement('style');
  element.textContent = '#lumen-shell {}';
  document.head.append(element);
  return element.sheet!.cssRules[0] as CSSStyleRule;
}

export class ShellMotion {
  moving = false;
  epoch = 0;
  target = '';
  visual: Outline = { width: 600, height: 320, shoulder: 32, radius: 40 };
  ready = false;

  constructor(
    private readonly surface: HTMLElement,
    private readonly resize: ResizeFunction,
    private readonly frame: FrameFunction = (cb) => requestAnimationFrame(cb),
    private readonly now: () => number = () => performance.now(),
    private readonly layoutRule: {
      style: { setProperty(name: string, value: string): void };
    } = shellSizeRule(),
  ) {}

  paint(outline: Outline): void {
    const style = this.surface.style;
    style.width = `${outline.width}px`;
    style.height = `${outline.height}px`;
    style.clipPath = `path("${outlinePath(outline.width, outline.height, outline.shoulder, outline.radius)}")`;
  }

  private setLayoutSize(width: number, height: number): void {
    const rule = this.layoutRule.style;
    rule.setProperty('width', `${width}px`);
    rule.setProperty('height', `${height}px`);
  }

  private frames(count: number): Promise<void> {
    return new Promise((resolve) => {
      const step = () => (--count <= 0 ? resolve() : this.frame(step));
      this.frame(step);
    });
  }

  async move(width: number, height: number, mode: Mode, instant: boolean, display: number | null): Promise<void> {
    const key = JSON.stringify([width, height, mode, instant, display]);
    if (key === this.target) return;
    this.target = key;
    const epoch = ++this.epoch;
    this.moving = true;
    try {
      this.setLayoutSize(width, height);
      const start = { ...this.visual };
      const jump = instant || !this.ready;
      const granted = jump
        ? await this.resize(width, height, display)
        : await this.resize(growthSize(start.width, width), growthSize(start.height, height), display);
      if (epoch !== this.epoch) return;
      const final: Outline = {
        width: Math.min(width, granted.width),
        height: Math.min(height, granted.height),
        ...MODE_OUTLINE[mode],
      };
      this.setLayoutSize(final.width, final.height);
      if (!jump) {
        const shrinking = final.height < start.height;
        const duration = shrinking ? SHRINK_MS : GROW_MS;
        const ease = shrinking ? bezierEase : springEase;
        const began = this.now();
        await new Promise<void>((resolve) => {
          const step = () => {
            if (epoch !== this.epoch) return resolve();
            const p = Math.min(1, (this.now() - began) / duration);
            const e = ease(p);
            // Superseded moves leave `visual` as last painted, so the next move starts where this one stopped.
            this.visual = {
              width: start.width + (final.width - start.width) * e,
              height: start.height + (final.height - start.height) * e,
              shoulder: start.shoulder + (final.shoulder - start.shoulder) * e,
              radius: start.radius + (final.radius - start.radius) * e,
            };
            this.paint(this.visual);
            if (p < 1) this.frame(step);
            else resolve();
          };
          this.frame(step);
        });
        if (epoch !== this.epoch) return;
      }
      this.visual = final;
      this.paint(final);
      this.ready = true;
      await this.frames(2);
      if (epoch !== this.epoch) return;
      await this.resize(final.width, final.height, display);
      await this.frames(1);
      if (epoch === this.epoch) this.moving = false;
    } catch (error) {
      if (epoch === this.epoch) this.moving = false;
      throw error;
    }
  }
}

// ---- the page's one controller and its hover behaviour --------------------------------------------------------

let motion: ShellMotion | null = null;
let surfaceElement: HTMLElement | null = null;
let openTimer: ReturnType<typeof setTimeout> | undefined;
let closeTimer: ReturnType<typeof setTimeout> | undefined;

export function createMotion(surface: HTMLElement, resize: ResizeFunction): ShellMotion {
  surfaceElement = surface;
  motion = new ShellMotion(surface, resize);
  surface.addEventListener('mouseenter', () => {
    if (!motion?.moving) hoverChanged(true);
  });
  surface.addEventListener('mouseleave', () => {
    if (!motion?.moving) hoverChanged(false);
  });
  surface.addEventListener('keydown', () => (lastKeystroke = performance.now()), true);
  window.addEventListener('blur', keyboardLeftWindow);
  return motion;
}

export function getMotion(): ShellMotion | null {
  return motion;
}

const pointerOverSurface = () => Boolean(surfaceElement?.matches(':hover'));

export function prefersReducedMotion(): boolean {
  return typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;
}

// ---- the mascots' endless motions: drawn only where they can be seen, and only when a frame changes ----------
//
// Breathing and blinking hold each of their frames for a while (the stylesheet's stepped key frames), yet an engine
// ticks a running animation at the display's rate whether or not its value moves. So the stylesheet keeps them
// paused, and the idle clock below wakes at the instants where a frame changes and moves every one of them to its
// time, sleeping in between. The stylesheet still owns the poses and each mascot's offset in the cycle.
//
// A page nobody sees (its window hidden or minimised) stops the clock, and the root class `page-hidden` pauses the
// other motions; a mascot scrolled out of its list (history rows) carries its own class `offscreen`, which the clock
// passes over and which pauses its other motions. The patch that renders the shell keeps that class on the mascots
// it updates; a mascot the patch made anew gets it here after the render.

const IDLE_ANIMATIONS = new Set(['breathe', 'blink']);
const BREATHE_FRAME_MS = 4000 / 12;
const BLINK_MS = 5300;
/** Where in the blink's cycle its frame changes: three steps closing from 43 % to 45 %, three opening to 47 %. */
const BLINK_CHANGES = [1, 2, 3, 4, 5, 6].map((k) => BLINK_MS * (0.43 + (0.02 * k) / 3));
// Key frame offsets are rounded in the stylesheet: wake a little after each instant so the new frame is there.
const WAKE_AFTER_MS = 1;

/** The first instant after `elapsed` (ms on the idle clock) where breathing or blinking shows another frame. */
export function nextIdleChange(elapsed: number): number {
  const breathe = (Math.floor(elapsed / BREATHE_FRAME_MS) + 1) * BREATHE_FRAME_MS;
  const cycle = Math.floor(elapsed / BLINK_MS) * BLINK_MS;
  const blink = BLINK_CHANGES.map((at) => cycle + at).find((at) => at > elapsed) ?? cycle + BLINK_MS + BLINK_CHANGES[0];
  return Math.min(breathe, blink);
}

let idleOrigin: number | null = null;
/** The clock's time while the page is hidden: it carries on from there when the page is seen again. */
let idleHeldAt: number | null = null;
let idleTimer: ReturnType<typeof setTimeout> | undefined;

const isIdleAnimation = (animation: Animation) =>
  IDLE_ANIMATIONS.has((animation as Animation & { animationName?: string }).animationName ?? '');

/** Moves every idle motion in view to `elapsed`; false when the page has none at all (reduced motion, no mascot). */
function seekIdle(elapsed: number): boolean {
  let any = false;
  for (const animation of document.getAnimations()) {
    if (!isIdleAnimation(animation)) continue;
    any = true;
    const target = (animation.effect as KeyframeEffect | null)?.target;
    if (!target?.closest('.mascot.offscreen')) animation.currentTime = elapsed;
  }
  return any;
}

/** Puts the idle motions at the clock's time and sleeps until their next change; stops while nothing idles. */
function idleTick(): void {
  clearTimeout(idleTimer);
  idleTimer = undefined;
  if (idleHeldAt !== null) return;
  idleOrigin ??= performance.now();
  const elapsed = performance.now() - idleOrigin;
  if (seekIdle(elapsed)) {
    idleTimer = setTimeout(idleTick, Math.ceil(nextIdleChange(elapsed) - elapsed) + WAKE_AFTER_MS);
  }
}

let visibilityWatched = false;
let mascotObserver: IntersectionObserver | null = null;
const observedMascots = new WeakSet<Element>();
const offscreenMascots = new WeakSet<Element>();

function syncPageVisibility(): void {
  const hidden = document.visibilityState === 'hidden';
  document.documentElement.classList.toggle('page-hidden', hidden);
  if (hidden && idleHeldAt === null) {
    idleHeldAt = idleOrigin === null ? 0 : performance.now() - idleOrigin;
    clearTimeout(idleTimer);
    idleTimer = undefined;
  } else if (!hidden && idleHeldAt !== null) {
    idleOrigin = performance.now() - idleHeldAt;
    idleHeldAt = null;
    idleTick();
  }
}

/** Keeps the mascots' pause state current and the new ones at the idle clock's frame; runs after every render. */
export function watchMascots(): void {
  if (typeof document === 'undefined') return;
  if (!visibilityWatched) {
    visibilityWatched = true;
    document.addEventListener('visibilitychange', syncPageVisibility);
    syncPageVisibility();
    if (typeof matchMedia === 'function') {
      matchMedia('(prefers-reduced-motion: reduce)').addEventListener('change', idleTick);
    }
  }
  if (!mascotObserver && typeof IntersectionObserver === 'function') {
    mascotObserver = new IntersectionObserver((entries) => {
      let shown = false;
      for (const entry of entries) {
        if (entry.isIntersecting) offscreenMascots.delete(entry.target);
        else offscreenMascots.add(entry.target);
        entry.target.classList.toggle('offscreen', !entry.isIntersecting);
        shown ||= entry.isIntersecting;
      }
      if (shown) idleTick();
    });
  }
  const shell = document.getElementById('lumen-shell');
  for (const mascot of shell ? outsideMessages(shell, '.mascot') : document.querySelectorAll('.mascot')) {
    if (!observedMascots.has(mascot)) {
      observedMascots.add(mascot);
      mascotObserver?.observe(mascot);
    }
    mascot.classList.toggle('offscreen', offscreenMascots.has(mascot));
  }
  idleTick();
}

/** The size the shell content was last laid out for. */
let layoutKey = '';

export function applyShellSize(): Promise<void> {
  watchMascots();
  if (!motion) return Promise.resolve();
  const size = shellSize(state);
  const s = settings();
  const instant = Boolean(s.reduceMotion) || prefersReducedMotion();
  const display = typeof s.display === 'number' && s.display >= 0 ? s.display : null;
  const controller = motion;
  // A list that follows its end keeps following it when the shell is laid out at another size (a dialog closing,
  // a chip row appearing): otherwise the shorter list hides its last lines beyond the follow margin.
  const key = `${size.width}x${size.height}`;
  const list = key !== layoutKey ? document.querySelector<HTMLElement>('#lumen-shell .messages') : null;
  const atEnd = list !== null && listAtEnd(list);
  layoutKey = key;
  const moved = controller.move(size.width, size.height, shellMode(state), instant, display);
  // The move lays the content out at the new size before its first wait.
  if (atEnd) list.scrollTop = list.scrollHeight;
  return moved.then(
    () => {
      // The surface changed size under a pointer that may not have moved: read the hover state again.
      if (!controller.moving) hoverChanged(pointerOverSurface());
    },
    (error) => showError(error),
  );
}

function clearTimers(): void {
  clearTimeout(openTimer);
  clearTimeout(closeTimer);
  openTimer = closeTimer = undefined;
  heldByTyping = false;
}

/** Files are being dragged over the window. The page sees no pointer while they are, so where it last saw the
 * pointer says nothing about where the student is: the drag's own leave decides whether the panel closes. */
let filesOver = false;
export function setFilesOver(over: boolean): void {
  filesOver = over;
  if (over) cancelCollapseTimer();
}

const mayCollapseByLeaving = () =>
  !state.view.compact && !state.view.frozen && !state.view.modal && !isBusy() && !state.dictation.active && !filesOver;

// ---- typing holds the panel open ------------------------------------------------------------------------------
//
// The pointer often ends up outside the panel while the student types (the panel shrinks under it, or it is moved
// aside). Collapsing mid-word would send the rest of the typing nowhere, so a collapse that comes due within the
// close delay of a keystroke waits until the delay has passed since the last one. Only typing holds it: a field that
// merely has the focus does not, or a panel would never close after a send. Once the window has lost the keyboard no
// further keys can come, so the hold ends there and the leave rule alone decides.

let lastKeystroke = -Infinity;
/** The close timer is running past the leave's delay only because of recent typing. */
let heldByTyping = false;

const closeDelayMs = () => Math.max(0, Number(settings().closeDelay) * 1000 || 0);

function startCloseTimer(delay: number): void {
  clearTimeout(closeTimer);
  closeTimer = setTimeout(closeTimerFired, delay);
}

function closeTimerFired(): void {
  closeTimer = undefined;
  heldByTyping = false;
  if (state.view.hovered || motion?.moving || !mayCollapseByLeaving()) return;
  const sinceKeystroke = performance.now() - lastKeystroke;
  if (sinceKeystroke < closeDelayMs()) {
    heldByTyping = true;
    startCloseTimer(closeDelayMs() - sinceKeystroke);
  } else collapse(false);
}

function keyboardLeftWindow(): void {
  lastKeystroke = -Infinity;
  if (!heldByTyping) return;
  clearTimeout(closeTimer);
  closeTimerFired();
}

export function hoverChanged(over: boolean): void {
  if (over === state.view.hovered) return;
  state.view.hovered = over;
  clearTimers();
  const s = settings();
  if (over) {
    if (state.view.compact && s.openOnHover && !state.view.hoverReopenSuppressed) {
      openTimer = setTimeout(expand, Number(s.openDelay) * 1000);
    }
    return;
  }
  state.view.hoverReopenSuppressed = false;
  if (mayCollapseByLeaving() && s.closeOnLeave) startCloseTimer(closeDelayMs());
}

export function expand(): void {
  state.view.hoverReopenSuppressed = false;
  clearTimers();
  if (state.view.compact) {
    state.view.compact = false;
    requestRender();
  }
}

/** Collapses to the island. The button and Escape suppress hover re-opening while the pointer stays on it. */
export function collapse(suppress = true): void {
  if (state.view.modal || state.attachments.attaching || state.dictation.active) return;
  if (suppress && pointerOverSurface()) state.view.hoverReopenSuppressed = true;
  state.view.compact = true;
  requestRender();
}

/** Used by flows that must not race the collapse timer (opening a modal). */
export function cancelCollapseTimer(): void {
  clearTimeout(closeTimer);
  closeTimer = undefined;
}
