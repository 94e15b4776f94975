// Inline drawings: the line icon set and the five mascots. Everything is vector markup built as text, so the page
// loads no image files.

const ICONS: Record<string, string> = {
  home: '<path d="m3 10 9-7 9 7v10a1 1 0 0 1-1 1h-6v-7h-4v7H4a1 1 0 0 1-1-1Z"/>',
  chat: '<path d="M20 11a8 8 0 0 1-8 8H5l-3 3v-7a8 8 0 1 1 18-4Z"/>',
  plus: '<path d="M12 4v16M4 12h16"/>',
  check: '<path d="m5 12 4 4L19 6"/>',
  attach:
    '<path d="m8 12 6-6a3 3 0 0 1 4.24 4.24l-8 8a4.5 4.5 0 0 1-6.36-6.36l8-8M7.5 14.5l7-7a1.5 1.5 0 0 1 2.12 2.12l-7 7"/>',
  camera: '<path d="M8 3H3v5m13-5h5v5M3 16v5h5m13-5v5h-5"/>',
  history: '<circle cx="12" cy="12" r="9"/><path d="M12 6v7l4 2"/>',
  snow: '<path d="M12 2v20M3.3 7l17.4 10M3.3 17 20.7 7M9 4l3 3 3-3M9 20l3-3 3 3M3 10l4-1-1-4m12 14-1-4 4-1M3 14l4 1-1 4M18 5l-1 4 4 1"/>',
  settings:
    '<path d="m10 2-.6 3-2 .9-2.7-1.1-2 3.4L5 10v3l-2.3 1.8 2 3.4 2.7-1.1 2 .9.6 3h4l.6-3 2-.9 2.7 1.1 2-3.4L19 13v-3l2.3-1.8-2-3.4-2.7 1.1-2-.9-.6-3Z"/><circle cx="12" cy="11.5" r="3"/>',
  down: '<path d="m5 9 7 7 7-7"/>',
  up: '<path d="m5 15 7-7 7 7"/>',
  send: '<path d="M12 19V5m-6 6 6-6 6 6"/>',
  right: '<path d="M4 12h16m-7-7 7 7-7 7"/>',
  mic: '<rect x="9" y="2" width="6" height="13" rx="3"/><path d="M5 10v2a7 7 0 0 0 14 0v-2M12 19v3m-3 0h6"/>',
  stop: '<rect x="5" y="5" width="14" height="14" rx="2" fill="currentColor" stroke="none"/>',
  close: '<path d="m6 6 12 12M6 18 18 6"/>',
  copy: '<rect x="8" y="8" width="13" height="13" rx="2"/><path d="M16 8V3H3v13h5"/>',
  search: '<circle cx="10" cy="10" r="7"/><path d="m15 15 6 6"/>',
  file: '<path d="M14 2H4v20h16V8Zm0 0v6h6M8 13h8m-8 4h8"/>',
  more: '<circle cx="5" cy="12" r="1"/><circle cx="12" cy="12" r="1"/><circle cx="19" cy="12" r="1"/>',
};

export function iconSvg(name: string): string {
  const drawing = Object.hasOwn(ICONS, name) ? ICONS[name] : ICONS.file;
  return (
    '<svg class="icon-svg" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.65" ' +
    `stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">${drawing}</svg>`
  );
}

/** Shortest decimal form, rounded to five places so the path text stays short; -0 prints as 0. */
export function num(value: number): string {
  const rounded = Math.round(value * 1e5) / 1e5;
  return String(rounded === 0 ? 0 : rounded);
}

type Point = readonly [number, number];

/** A closed Catmull-Rom spline through the points as cubic Bézier segments (uniform, tension 1/6). */
export function catmullRomPath(points: readonly Point[]): string {
  const n = points.length;
  const at = (i: number) => points[((i % n) + n) % n];
  const parts = [`M${num(points[0][0])} ${num(points[0][1])}`];
  for (let k = 0; k < n; k++) {
    const [sx, sy] = at(k - 1);
    const [ix, iy] = at(k);
    const [rx, ry] = at(k + 1);
    const [ax, ay] = at(k + 2);
    const c1 = [ix + (rx - sx) / 6, iy + (ry - sy) / 6];
    const c2 = [rx - (ax - ix) / 6, ry - (ay - iy) / 6];
    parts.push(`C${num(c1[0])} ${num(c1[1])} ${num(c2[0])} ${num(c2[1])} ${num(rx)} ${num(ry)}`);
  }
  return parts.join(' ') + ' Z';
}

/** The rounded five-pointed star: every tip and inner corner is cut 35 % towards its neighbours and bridged by a
 * quadratic curve through the corner itself. */
export function roundedStarPath(): string {
  const pts: Point[] = [];
  for (let s = 0; s < 10; s++) {
    const angle = (s * Math.PI) / 5 - Math.PI / 2;
    const radius = s % 2 === 0 ? 1.17 : 0.76;
    pts.push([radius * Math.cos(angle), radius * Math.sin(angle)]);
  }
  const mix = (e: Point, o: Point) => `${num(0.65 * e[0] + 0.35 * o[0])} ${num(0.65 * e[1] + 0.35 * o[1])}`;
  const parts: string[] = [];
  pts.forEach((e, s) => {
    const p = pts[(s + 9) % 10];
    const q = pts[(s + 1) % 10];
    parts.push(`${s === 0 ? 'M' : 'L'}${mix(e, p)} Q${num(e[0])} ${num(e[1])} ${mix(e, q)}`);
  });
  return parts.join(' ') + ' Z';
}

/** The brand silhouette: a round head on the right trailing three tapering streaks to the left. The loop runs
 * clockwise on screen: along the top streak's upper edge to the head, round the head, back along the underside and
 * through the three streak tips. Built once from an ellipse and quadratic tapers, then kept as a table. */
export const BRAND_POINTS: readonly Point[] = buildBrandPoints();

function buildBrandPoints(): Point[] {
  const pts: Point[] = [
    [-0.70956, -0.87989],
    [-0.65292, -0.88073],
    [-0.59668, -0.87587],
  ];
  const curve = (from: Point, control: Point, to: Point, steps: number) => {
    for (let i = 1; i <= steps; i++) {
      const t = i / steps;
      const a = (1 - t) * (1 - t);
      const b = 2 * (1 - t) * t;
      const c = t * t;
      pts.push([a * from[0] + b * control[0] + c * to[0], a * from[1] + b * control[1] + c * to[1]]);
    }
  };
  // The head: an ellipse whose upper half is taller (it meets the flat top edge) than its lower half.
  const cx = 0.42;
  const cy = 0.0776;
  const rx = 0.86;
  const head = (degrees: number): Point => {
    const a = (degrees * Math.PI) / 180;
    const ry = Math.sin(a) < 0 ? 0.935 : 0.8;
    return [cx + rx * Math.cos(a), cy + ry * Math.sin(a)];
  };
  // Top edge: almost flat from the streak's root into the top of the head.
  curve(pts[2], [-0.1, -0.872], head(-104), 16);
  for (let i = 1; i <= 35; i++) pts.push(head(-104 + (i * 102) / 36));
  // The rightmost pair is pinned; the outline's widest point sits between them.
  pts.push([1.28, 0.04927], [1.28, 0.106]);
  for (let i = 1; i <= 36; i++) pts.push(head(2 + (i * 118) / 36));
  // Underside into the three streaks, each tapering to its tip.
  const bottomTip: Point = [-1.17946, 0.30083];
  const middleTip: Point = [-1.2798, -0.25288];
  const topTip: Point = [-0.96431, -0.7164];
  curve(pts[pts.length - 1], [-0.62, 0.7], bottomTip, 12);
  curve(bottomTip, [-0.78, 0.27], [-0.4, 0.2], 8);
  curve([-0.4, 0.2], [-0.92, 0.07], middleTip, 9);
  curve(middleTip, [-0.86, -0.31], [-0.36, -0.37], 8);
  curve([-0.36, -0.37], [-0.74, -0.53], topTip, 8);
  curve(topTip, [-0.935, -0.8], [-0.905, -0.825], 3);
  pts.push([-0.87496, -0.84697], [-0.82146, -0.86551], [-0.76588, -0.87575]);
  return pts.map(([x, y]) => [Math.round(x * 1e5) / 1e5, Math.round(y * 1e5) / 1e5] as Point);
}

const MASCOT_BODIES: readonly { path: () => string; fill: string }[] = [
  { path: () => catmullRomPath(BRAND_POINTS), fill: '#009bff' },
  { path: () => 'M-.75 -.9 C.1 -1.35 1.15 -.4 1 .3 C1 1 .2 1.15 -.4 1 C-1.2 .85 -1.25 -.6 -.75 -.9Z', fill: '#00d98a' },
  {
    path: () => 'M-.55 -1 C.1 -.95 1.05 -.45 1 .35 C1 1.15 -.05 1.2 -.65 .85 C-1.15 .55 -1.15 -1.1 -.55 -1Z',
    fill: '#ff7800',
  },
  {
    path: () => 'M-.45 -1 H.45 Q1 -1 1 -.45 V.45 Q1 1 .45 1 H-.45 Q-1 1 -1 .45 V-.45 Q-1 -1 -.45 -1Z',
    fill: '#8b36ff',
  },
  { path: roundedStarPath, fill: '#f50087' },
];

const BRAND_EYES =
  '<g transform="translate(.804 .055) scale(1.65)">' +
  '<ellipse cx="-.168" cy=".051" rx=".067" ry=".078"/><ellipse cx=".168" cy="-.051" rx=".067" ry=".078"/>' +
  '<path d="M-.035 .162 Q.037 .243 .089 .148" fill="none" stroke="#061024" stroke-width=".025" stroke-linecap="round"/>' +
  '</g>';
const PLAIN_EYES =
  '<g transform="translate(0 .15) scale(1.4)">' +
  '<ellipse cx="-.24" cy="0" rx=".067" ry=".078"/><ellipse cx=".24" cy="0" rx=".067" ry=".078"/></g>';

const mascotCache = new Map<number, string>();

export function mascotSvg(variant = 0): string {
  const v = Number.isInteger(variant) && variant >= 0 && variant <= 4 ? variant : 0;
  let markup = mascotCache.get(v);
  if (!markup) {
    const body = MASCOT_BODIES[v];
    markup =
      `<svg class="mascot mascot-${v}" viewBox="-1.55 -1.4 3.1 2.8" aria-hidden="true" focusable="false">` +
      `<g class="body"><path d="${body.path()}" fill="${body.fill}"/></g>` +
      `<g class="eyes" fill="#000">${v === 0 ? BRAND_EYES : PLAIN_EYES}</g></svg>`;
    mascotCache.set(v, markup);
  }
  return markup;
}
