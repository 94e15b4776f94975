// Tooltips drawn by the page. The web engine's own tooltip for a `title` stays on screen until the pointer moves
// again, even once its button is gone (a dialog replacing the header, Stop turning back into Send), and it can lie
// over whatever took the button's place. The page's own tooltip goes with its button.
//
// The markup keeps its titles. The one under the pointer is set aside on each pointer move, which the engine
// delivers to the page before it reads the title under the pointer, so it finds none and shows nothing; the next
// render puts the title back, and the next move sets it aside again.

const SHOW_AFTER_MS = 500;
const GAP = 6;

let tip: HTMLElement | null = null;
let surface: HTMLElement | null = null;
let anchor: HTMLElement | null = null;
let shownText = '';
let timer: ReturnType<typeof setTimeout> | undefined;

const tipText = (element: HTMLElement) => element.getAttribute('title') ?? element.dataset.tip ?? '';

export function installTooltips(host: HTMLElement): void {
  surface = host;
  tip = document.createElement('div');
  tip.className = 'tip';
  // The buttons carry their names themselves; this is only their picture of it.
  tip.setAttribute('aria-hidden', 'true');
  tip.hidden = true;
  host.append(tip);
  host.addEventListener('mousemove', onPointerMove, true);
  host.addEventListener('mouseleave', () => pointAt(null));
  host.addEventListener('mousedown', hideTip, true);
  document.addEventListener('keydown', hideTip, true);
  const shell = host.querySelector('#lumen-shell');
  if (shell) {
    new MutationObserver(checkAnchor).observe(shell, {
      childList: true,
      subtree: true,
      attributes: true,
      attributeFilter: ['title', 'hidden', 'disabled', 'class'],
    });
  }
}

function onPointerMove(event: MouseEvent): void {
  const target = (event.target as Element | null)?.closest?.<HTMLElement>('[title], [data-tip]') ?? null;
  if (target?.hasAttribute('title')) {
    target.dataset.tip = target.getAttribute('title')!;
    target.removeAttribute('title');
  }
  if (target !== anchor) pointAt(target);
}

function pointAt(target: HTMLElement | null): void {
  clearTimeout(timer);
  hideTip();
  anchor = target;
  if (target) timer = setTimeout(showTip, SHOW_AFTER_MS);
}

function hideTip(): void {
  if (tip && !tip.hidden) tip.hidden = true;
  shownText = '';
}

/** After a render: a tooltip whose button is gone, hidden or renamed goes too. */
function checkAnchor(): void {
  if (!anchor) return;
  if (!anchor.isConnected || !anchor.matches(':hover')) {
    clearTimeout(timer);
    anchor = null;
    hideTip();
  } else if (shownText && tipText(anchor) !== shownText) {
    hideTip();
  }
}

function showTip(): void {
  if (!tip || !surface || !anchor?.isConnected || !anchor.matches(':hover')) return;
  const text = tipText(anchor);
  if (!text) return;
  tip.textContent = text;
  tip.hidden = false;
  shownText = text;
  const box = surface.getBoundingClientRect();
  const at = anchor.getBoundingClientRect();
  const width = tip.offsetWidth;
  const height = tip.offsetHeight;
  const below = at.bottom - box.top + GAP;
  const top = below + height <= box.height - GAP ? below : Math.max(GAP, at.top - box.top - GAP - height);
  const left = Math.min(Math.max(GAP, at.left - box.left + at.width / 2 - width / 2), box.width - width - GAP);
  tip.style.top = `${top}px`;
  tip.style.left = `${Math.max(GAP, left)}px`;
}
