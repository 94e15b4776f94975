// Reply text → sanitised HTML, one top-level Markdown block at a time, with the mathematics typeset.
//
// A reply is converted block by block: each top-level block becomes one segment of HTML of its own. A streaming
// reply grows only at its end, so the blocks that can no longer change are converted once and only the last one
// is converted again as text arrives; converting a finished reply at once gives the same segments.
//
// The libraries the rendering needs are used here and nowhere else. They arrive after the page's first frame
// (rich.ts): until then a reply is one plain-text block, and everything converted from plain text is dropped when
// they arrive.

import type { Marked, Token, TokenizerAndRendererExtension, TokensList } from 'marked';
import { onRichReady, richLibraries } from './rich.ts';

const ESCAPES: Record<string, string> = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
const escapeText = (text: string) => text.replace(/[&<>"']/g, (c) => ESCAPES[c]);

// ---- mathematics ------------------------------------------------------------------------------------------------

interface MathSpan {
  raw: string;
  tex: string;
  display: boolean;
}

/** The first `close` at or after `from`, skipping backslash escapes (which \] and \) must not skip). */
function findClosing(src: string, close: string, from: number): number {
  for (let i = from; i < src.length; i++) {
    if (src[i] === '\\' && close !== '\\]' && close !== '\\)') {
      i += 1;
      continue;
    }
    if (src.startsWith(close, i)) return i;
  }
  return -1;
}

const SPACE = /\s/;
const DIGIT = /[0-9]/;

/** The formula at the start of the text, if any. Single dollars follow the rule Markdown tools use, so amounts of
 * money stay text: no space after the opening dollar, none before the closing one, and no digit right after it. */
export function mathAt(src: string): MathSpan | undefined {
  for (const [open, close, display] of [
    ['$$', '$$', true],
    ['\\[', '\\]', true],
    ['\\(', '\\)', false],
  ] as const) {
    if (!src.startsWith(open)) continue;
    const end = findClosing(src, close, open.length);
    if (end > open.length) return { raw: src.slice(0, end + close.length), tex: src.slice(open.length, end), display };
    if (open === '$$') break;
    return undefined;
  }
  if (src[0] !== '$' || src.length < 3 || SPACE.test(src[1])) return undefined;
  // The formula ends at the next dollar, which must be a closing one.
  const end = findClosing(src, '$', 1);
  if (end < 2 || SPACE.test(src[end - 1]) || DIGIT.test(src[end + 1] ?? '')) return undefined;
  return { raw: src.slice(0, end + 1), tex: src.slice(1, end), display: false };
}

// Typeset formulas by their source: a formula that was typeset once is not typeset again, which matters most for the
// last block of a streaming reply, converted again on every frame.
const typesetCache = new Map<string, string>();
const TYPESET_CACHE_LIMIT = 4000;
// A typeset formula is a few kilobytes of HTML: bounded by count alone, the cache would be tens of megabytes.
const TYPESET_CACHE_CHARS = 1 << 20;
let typesetChars = 0;

const KATEX_OPTIONS = { throwOnError: false, trust: false, strict: 'ignore' } as const;

/** A formula as HTML: KaTeX's output, its error text for a malformed formula, or the formula's own source when the
 * typesetter fails in any other way (a formula nested too deeply for its stack). */
export function typeset(span: MathSpan): string {
  const key = (span.display ? 'D' : 'I') + span.tex;
  const hit = typesetCache.get(key);
  if (hit !== undefined) return hit;
  const libraries = richLibraries();
  if (!libraries) return escapeText(span.raw);
  let html: string;
  try {
    html = libraries.katex.renderToString(span.tex, { ...KATEX_OPTIONS, displayMode: span.display });
  } catch {
    html = escapeText(span.raw);
  }
  typesetCache.set(key, html);
  typesetChars += key.length + html.length;
  for (const [oldest, value] of typesetCache) {
    if (typesetCache.size <= 1 || (typesetCache.size <= TYPESET_CACHE_LIMIT && typesetChars <= TYPESET_CACHE_CHARS))
      break;
    typesetCache.delete(oldest);
    typesetChars -= oldest.length + value.length;
  }
  return html;
}

// Formulas travel through Markdown and the sanitiser as numbered markers in the text (characters of the private use
// area, which are taken out of the reply first), and are put in once the block is sanitised: the typesetter's own
// markup never goes through the sanitiser, and Markdown never sees the formula's backslashes, * or _.
const MARK_OPEN = '\uE000';
const MARK_CLOSE = '\uE001';
const MARKERS = /[\uE000\uE001]/g;
const MARKED_FORMULA = /\uE000(\d+)\uE001/g;
let formulas: string[] = [];

const mathExtension: TokenizerAndRendererExtension = {
  name: 'lumenMath',
  level: 'inline',
  start(src: string) {
    const i = src.search(/\$|\\\(|\\\[/);
    return i < 0 ? undefined : i;
  },
  tokenizer(src: string) {
    const span = mathAt(src);
    return span && { type: 'lumenMath', raw: span.raw, span };
  },
  renderer(token) {
    formulas.push(typeset(token.span as MathSpan));
    return `${MARK_OPEN}${formulas.length - 1}${MARK_CLOSE}`;
  },
};

let engine: Marked | null = null;
/** The Markdown converter, once its library has arrived. */
function markdown(): Marked | null {
  const libraries = richLibraries();
  if (!engine && libraries) {
    engine = new libraries.Marked({ gfm: true, breaks: false, async: false, extensions: [mathExtension] });
  }
  return engine;
}

// ---- sanitising -------------------------------------------------------------------------------------------------

const HTML_NS = 'http://www.w3.org/1999/xhtml';
/** The only classes a reply keeps: the ones Markdown gives code blocks. Any other class could dress the reply up as
 * one of the page's own elements (a notice, a button). The typesetter's markup is added after sanitising. */
const ALLOWED_CLASS = /^language-[\w#+.-]+$/;

const SANITIZE = {
  // Images of every kind go, not only <img>: an SVG <image> or a video poster fetches a remote picture just the
  // same. Dialogs and form fields would sit above or stand in for the page's own controls.
  FORBID_TAGS: [
    'img',
    'input',
    'form',
    'style',
    'image',
    'video',
    'audio',
    'source',
    'track',
    'dialog',
    'textarea',
    'select',
    'option',
    'optgroup',
    'datalist',
  ],
  // The page's controls are found by data attributes (data-action, data-model) and by id: a reply carrying them
  // would turn its text into one of the page's buttons, or stand in for the draft field and the composer. A label's
  // `for` clicks the control it names; popovers show above everything.
  FORBID_ATTR: [
    'style',
    'id',
    'name',
    'for',
    'form',
    'popover',
    'popovertarget',
    'popovertargetaction',
    'commandfor',
    'command',
    'autofocus',
  ],
  ALLOW_DATA_ATTR: false,
};

type Purifier = ReturnType<NonNullable<ReturnType<typeof richLibraries>>['DOMPurify']>;
let purifier: Purifier | null = null;

/** The reply sanitiser, made on first use, once its library has arrived (blocks are converted only then). */
function sanitizer(): Purifier {
  if (purifier) return purifier;
  const instance = richLibraries()!.DOMPurify(window);
  // Run once the sanitiser has checked an element's attributes, so it can only take away. A hook that runs on each
  // attribute instead would make the sanitiser copy its whole allow-lists on every call, which costs more than the
  // small block a streaming frame converts.
  instance.addHook('afterSanitizeAttributes', (node) => {
    if (node.nodeType !== Node.ELEMENT_NODE) return;
    const classes = node.getAttribute('class');
    if (classes !== null) {
      const kept = classes
        .split(/\s+/)
        .filter((name) => ALLOWED_CLASS.test(name))
        .join(' ');
      if (kept) node.setAttribute('class', kept);
      else node.removeAttribute('class');
    }
    // A link drawn in SVG is no link the page can follow: it is kept as a drawing only.
    if (node.namespaceURI !== HTML_NS) {
      node.removeAttribute('href');
      node.removeAttribute('xlink:href');
    }
    // A formula's marker in an attribute is dropped; the value without it is checked again, as the sanitiser never
    // saw it.
    for (const { name, value } of [...node.attributes]) {
      if (!value.includes(MARK_OPEN) && !value.includes(MARK_CLOSE)) continue;
      const bare = value.replace(MARKERS, '');
      if (instance.isValidAttribute(node.nodeName.toLowerCase(), name, bare)) node.setAttribute(name, bare);
      else node.removeAttribute(name);
    }
  });
  // Set once: a configuration passed with each call is parsed again each time, which costs more than a small block.
  instance.setConfig(SANITIZE);
  return (purifier = instance);
}

// ---- blocks -------------------------------------------------------------------------------------------------------

/** Beyond this many characters a reply is not shown: what follows is left out with a sentence saying so. */
export const REPLY_SIZE_CAP = 1_000_000;
export const CUT_SENTENCE = 'The rest of this reply is not shown: it is longer than 1,000,000 characters.';
/** A block nested deeper than this, or made of more tokens than this, is shown as plain text: its markup would cost
 * the sanitiser, the patch and the layout far more than any real answer needs (thousands of nested or adjacent
 * emphasis marks stalled the page for seconds). */
const NESTING_BUDGET = 40;
const TOKEN_BUDGET = 5000;

/** The text as it is converted: line endings as Markdown sees them, no formula markers, within the size cap. */
export function displayedText(text: string): string {
  let shown = text.length > REPLY_SIZE_CAP ? text.slice(0, REPLY_SIZE_CAP) : text;
  if (shown.includes('\r')) shown = shown.replace(/\r\n?/g, '\n');
  return shown.includes(MARK_OPEN) || shown.includes(MARK_CLOSE) ? shown.replace(MARKERS, '\uFFFD') : shown;
}

type Nested = Token & {
  tokens?: Token[];
  items?: Token[];
  header?: { tokens: Token[] }[];
  rows?: { tokens: Token[] }[][];
};

function overBudget(token: Token): boolean {
  if ((token as { plain?: boolean }).plain) return true;
  let count = 0;
  const stack: [readonly Token[], number][] = [[[token], 1]];
  while (stack.length) {
    const [list, depth] = stack.pop()!;
    count += list.length;
    if (depth > NESTING_BUDGET || count > TOKEN_BUDGET) return true;
    for (const t of list as Nested[]) {
      if (t.tokens) stack.push([t.tokens, depth + 1]);
      if (t.items) stack.push([t.items, depth + 1]);
      for (const cell of [...(t.header ?? []), ...(t.rows ?? []).flat()]) stack.push([cell.tokens, depth + 2]);
    }
  }
  return false;
}

const plainBlock = (raw: string) => (raw.trim() ? `<p>${escapeText(raw.trim())}</p>` : '');

/** The last few blocks converted, by their source, when no link definitions were in play. A streaming reply's last
 * block is converted on each frame; when the next block begins, the finished one is usually the same text as the
 * last conversion, which is not done again. */
const recentBlocks = new Map<string, string>();
const RECENT_BLOCKS = 8;

/** One top-level block as sanitised HTML; a block over its budget, or one the converter fails on, as plain text. */
function blockHtml(token: Token, links: TokensList['links']): string {
  const reusable = !(token as { plain?: boolean }).plain && !Object.keys(links).length;
  const recent = reusable ? recentBlocks.get(token.raw) : undefined;
  if (recent !== undefined) return recent;
  const html = convertBlock(token, links);
  if (reusable) {
    if (recentBlocks.size >= RECENT_BLOCKS) recentBlocks.delete(recentBlocks.keys().next().value!);
    recentBlocks.set(token.raw, html);
  }
  return html;
}

function convertBlock(token: Token, links: TokensList['links']): string {
  if (overBudget(token)) return plainBlock(token.raw);
  try {
    formulas = [];
    const html = markdown()!.parser(Object.assign([token], { links }) as TokensList);
    const clean = sanitizer().sanitize(html) as unknown as string;
    return formulas.length ? clean.replace(MARKED_FORMULA, (_, i: string) => formulas[Number(i)] ?? '') : clean;
  } catch {
    return plainBlock(token.raw);
  } finally {
    formulas = [];
  }
}

function lex(text: string): { tokens: Token[]; links: TokensList['links'] } {
  const converter = markdown();
  try {
    // Before the libraries arrive the text is one plain block.
    if (!converter) throw new Error('not loaded');
    const tokens = converter.lexer(text);
    return { tokens, links: tokens.links };
  } catch {
    // The lexer recurses into nested quotes and lists: past its stack, the text is one plain block.
    const plain = { type: 'paragraph', raw: text, text, tokens: [], plain: true } as Token;
    return { tokens: [plain], links: Object.create(null) };
  }
}

const segmentsOf = (tokens: readonly Token[], links: TokensList['links']) =>
  tokens.filter((t) => t.type !== 'space' && t.type !== 'def').map((t) => blockHtml(t, links));

/** How a reply is shown: one HTML segment per top-level block, and the sentence when it was cut. */
export interface ReplyParts {
  /** Changes whenever segments already handed out may differ from the ones this object holds. */
  generation: number;
  /** Segments of the blocks that can no longer change. */
  segments: string[];
  /** While streaming, the HTML of the blocks that may still change; empty once finished. */
  tail: string;
  /** Whether the text is complete (no tail). */
  finished: boolean;
}

export interface ReplyState extends ReplyParts {
  text: string;
  /** Length of the text whose blocks are in `segments`. */
  stableEnd: number;
  /** A link definition was seen: it can change how blocks before it read, so the finished reply is converted whole. */
  definitions: boolean;
  /** When converting the last block went over its budget: how long the tail was then, and its HTML. */
  slow: { length: number; html: string } | null;
  /** More text has arrived than one frame converts: the blocks not converted yet wait for the next frames, and
   * only the start of them shows meanwhile, as plain text. */
  behind: boolean;
}

/** A frame's share for converting the last block of a streaming reply. */
const TAIL_BUDGET_MS = 24;
/** A reply that arrives faster than it converts (a provider sending a long reply at once, or in deltas faster than
 * the frames) is converted a frame's share of its finished blocks per frame, so the page keeps answering, Stop
 * included, once more than this much of its text is not converted yet. Below it the frame converts all of it, so this
 * is no more than the most a frame's share may be: several kilobytes of typeset maths converted and laid out at once
 * held a frame for a tenth of a second. */
const STREAM_STEP = 2048;
const STREAM_BUDGET_MS = 4;
/** Most of a frame's cost is laying out and drawing what it adds, about proportional to its text (typeset maths above
 * all), and how much a frame affords depends on the machine. So a frame that is behind adds this much text of
 * finished blocks, however quickly they convert, and the amount follows the frames: halved after a frame that came
 * late, doubled after one that came early, within these bounds. */
const FRAME_TEXT_MIN = 256;
const FRAME_TEXT_MAX = 2048;
let frameText = 1024;
let lastBehindFrame = 0;

function adaptFrameText(): void {
  const now = performance.now();
  const gap = now - lastBehindFrame;
  // Several calls within one frame (a render and a patch) count once; a pause in the stream says nothing. The gap
  // is kept to about one refresh and a half: the browser's own work now and then (collecting garbage above all, which
  // grows with the reply) falls on top of a frame, and a frame that takes half the time a task may have leaves room
  // for it.
  if (gap > 4 && gap < 500) {
    if (gap > 25) frameText = Math.max(FRAME_TEXT_MIN, frameText / 2);
    else if (gap < 17) frameText = Math.min(FRAME_TEXT_MAX, frameText * 2);
  }
  if (gap > 4) lastBehindFrame = now;
}
/** While a streaming reply is behind, this much of the text not converted yet shows as plain text. */
const BEHIND_PREVIEW = 1024;

let generations = 0;

function cutSegment(text: string): string[] {
  return text.length > REPLY_SIZE_CAP ? [`<p><em>${escapeText(CUT_SENTENCE)}</em></p>`] : [];
}

/** A finished reply converted at once. */
export function replyParts(text: string): ReplyParts {
  const shown = displayedText(text);
  const { tokens, links } = lex(shown);
  return {
    generation: ++generations,
    segments: [...segmentsOf(tokens, links), ...cutSegment(text)],
    tail: '',
    finished: true,
  };
}

/** The state of a reply converted as it grows; `advance` brings it up to the given text. */
export function newReplyState(): ReplyState {
  return {
    generation: ++generations,
    segments: [],
    tail: '',
    finished: false,
    text: '',
    stableEnd: 0,
    definitions: false,
    slow: null,
    behind: false,
  };
}

/** Converts the finished blocks of the next frame's share of text after `stableEnd`: the text up to a line's end
 * is lexed, and the blocks before its last one are final (the last one's first line is complete; see `advance`).
 * False when no block could be finished that way (one block longer than the step). */
function commitStep(parts: ReplyState, shown: string): boolean {
  const lineEnd = shown.indexOf('\n', parts.stableEnd + frameText);
  if (lineEnd < 0) return false;
  const window = shown.slice(parts.stableEnd, lineEnd + 1);
  const { tokens, links } = lex(window);
  let last = tokens.length - 1;
  while (last >= 0 && (tokens[last].type === 'space' || tokens[last].type === 'def')) last -= 1;
  if (last <= 0) return false;
  const finalText = tokens
    .slice(0, last)
    .map((t) => t.raw)
    .join('');
  if (!window.startsWith(finalText)) return false;
  if (Object.keys(links).length) parts.definitions = true;
  parts.segments.push(...segmentsOf(tokens.slice(0, last), links));
  parts.stableEnd += finalText.length;
  return true;
}

/** Converts what is new in a growing reply. When `finished`, the result equals `replyParts(text)`. */
export function advance(parts: ReplyState, text: string, finished: boolean): ReplyState {
  const shown = displayedText(text);
  const committed = parts.text.slice(Math.max(0, parts.stableEnd - 64), parts.stableEnd);
  // Replies only grow while they stream; anything else starts the conversion again.
  if (
    parts.finished ||
    shown.length < parts.stableEnd ||
    !shown.startsWith(committed, parts.stableEnd - committed.length)
  ) {
    Object.assign(parts, newReplyState());
  }
  if (!finished && shown.length - parts.stableEnd > STREAM_STEP) {
    adaptFrameText();
    const started = performance.now();
    const from = parts.stableEnd;
    let stuck = false;
    while (
      shown.length - parts.stableEnd > STREAM_STEP &&
      parts.stableEnd - from < frameText &&
      performance.now() - started < STREAM_BUDGET_MS
    ) {
      if (!commitStep(parts, shown)) {
        stuck = true;
        break;
      }
      parts.slow = null;
    }
    parts.behind = !stuck && shown.length - parts.stableEnd > STREAM_STEP;
    if (parts.behind) {
      parts.text = shown;
      parts.tail = plainBlock(shown.slice(parts.stableEnd, parts.stableEnd + BEHIND_PREVIEW));
      return parts;
    }
  } else parts.behind = false;
  const tail = shown.slice(parts.stableEnd);
  // A last block that is slow to convert is converted again only each time it has doubled in length, the text in
  // between shown plain: the work stays proportional to the reply however the block grows.
  if (!finished && parts.slow && tail.length < 2 * parts.slow.length) {
    parts.text = shown;
    parts.tail = parts.slow.html + plainBlock(tail.slice(parts.slow.length));
    return parts;
  }
  const { tokens, links } = lex(tail);
  if (Object.keys(links).length) parts.definitions = true;
  if (finished) {
    parts.text = shown;
    if (parts.definitions) return Object.assign(parts, replyParts(text));
    parts.segments.push(...segmentsOf(tokens, links), ...cutSegment(text));
    parts.stableEnd = shown.length;
    parts.tail = '';
    parts.finished = true;
    return parts;
  }
  let last = tokens.length - 1;
  while (last >= 0 && (tokens[last].type === 'space' || tokens[last].type === 'def')) last -= 1;
  let rest = tokens;
  if (last > 0) {
    const lastStart = tokens.slice(0, last).reduce((n, t) => n + t.raw.length, 0);
    // The blocks before the last one are final once the last block's first line is complete: until then that line
    // may still turn out to continue the block before it (a lazy continuation, a list item, a closing fence). The
    // blocks before that one are final either way, since its own first line is complete. Large deltas often end
    // inside a line; keeping every block back to the last complete first line open would convert a growing run of
    // blocks again on every frame.
    const final = tail.indexOf('\n', lastStart) >= 0 ? last : last - 1;
    const finalText = tokens
      .slice(0, final)
      .map((t) => t.raw)
      .join('');
    // The lexer's raw texts must also add up to the source, or the offsets would drift.
    if (final > 0 && tail.startsWith(finalText)) {
      parts.segments.push(...segmentsOf(tokens.slice(0, final), links));
      parts.stableEnd += finalText.length;
      rest = tokens.slice(final);
    }
  }
  parts.text = shown;
  // Only the open blocks' own conversion counts: the blocks finished in the same call are converted once anyway.
  const started = performance.now();
  parts.tail = segmentsOf(rest, links).join('');
  const restLength = shown.length - parts.stableEnd;
  parts.slow = performance.now() - started > TAIL_BUDGET_MS ? { length: restLength, html: parts.tail } : null;
  return parts;
}

// ---- a long reply's end first ------------------------------------------------------------------------------------

/** A line that can only begin a new top-level block after a blank line: not indented, and no list item, quote,
 * table row, HTML block or link definition that could continue or change what comes before it. */
const PLAIN_BLOCK_START = /^(?![-*+>|<[ \t\n]|\d{1,9}[.)])/;
const FENCE = /^ {0,3}(`{3,}|~{3,})([^\n]*)$/;

/** The start of the last line at or before `before` that, by its lines alone, begins a top-level block of `text`:
 * it follows a blank line, lies outside any fenced code block and cannot continue the block before it (see
 * PLAIN_BLOCK_START), and a line break ends it. -1 when there is none. The lines cannot rule out everything (an HTML
 * block spanning blank lines, say), so a caller converting from here checks the place against the conversion of what
 * comes before it (see `advance`: its `stableEnd` must land on it). */
export function blockStartBefore(text: string, before: number): number {
  let found = -1;
  let fence = '';
  let blank = true;
  for (let at = 0; at < text.length && at <= before;) {
    const end = text.indexOf('\n', at);
    if (end < 0) break;
    const line = text.slice(at, end);
    const marker = FENCE.exec(line);
    if (fence) {
      if (marker && marker[1][0] === fence[0] && marker[1].length >= fence.length && !marker[2].trim()) fence = '';
    } else if (marker && !(marker[1][0] === '`' && marker[2].includes('`'))) {
      if (blank) found = at;
      fence = marker[1];
    } else if (blank && line.trim() && PLAIN_BLOCK_START.test(line)) found = at;
    blank = !fence && !line.trim();
    at = end + 1;
  }
  return found;
}

/** The segments of a finished reply's blocks from `from`, a place where a top-level block starts, on; null when that
 * text defines links, which can change how blocks before it read. Equal to the tail of `replyParts(text)` when the
 * blocks before `from` end there and define no links either. */
export function segmentsFrom(text: string, from: number): string[] | null {
  const { tokens, links } = lex(displayedText(text).slice(from));
  return Object.keys(links).length ? null : segmentsOf(tokens, links);
}

// The converter, the sanitiser and above all the typesetter are several times slower on their first blocks than
// later (compiling their code, building their tables), which would fall on the first chat opened. They are run once
// on a small reply of each kind of block as soon as they arrive, in a task of its own, while the page is idle.
const WARM_UP = [
  '## A heading with $x^2$ and \\(\\sqrt{2}\\)',
  'Text with **bold**, *emphasis*, `code` and $\\frac{a}{b}$.',
  '$$\\int_0^{1} \\left(3t^2 + 2t\\right)\\,dt = \\lim_{h \\to 0} \\sum_{k=1}^{n} k$$',
  '- one\n- two with $t = 1$',
  '1. first\n2. second',
  '```js\nconst d = (n) => n;\n```',
  '> quoted',
  '| a | b |\n|---|---|\n| 1 | 2 |',
].join('\n\n');
// The typesetter's fonts load when text first uses them, and the text is laid out again when they arrive: the faces
// most formulas use are fetched now.
const WARM_UP_FONTS = ['', 'bold ', 'italic ']
  .map((style) => `${style}1em KaTeX_Main`)
  .concat(
    ['italic 1em KaTeX_Math', '1em KaTeX_AMS'],
    [1, 2, 3, 4].map((size) => `1em KaTeX_Size${size}`),
  );
onRichReady(() =>
  setTimeout(() => {
    replyParts(WARM_UP);
    for (const font of WARM_UP_FONTS) document.fonts?.load(font).catch(() => {});
  }, 0),
);

/** Reply HTML for a finished reply, as one string. */
export function replyHtml(text: string): string {
  return replyParts(text).segments.join('');
}

// ---- copying ------------------------------------------------------------------------------------------------------

/** Elements the sanitiser removes together with everything inside them. */
const DROPPED_WITH_CONTENT =
  /^(script|style|template|textarea|title|iframe|noscript|noembed|noframes|xmp|select|svg|math|video|audio|object|plaintext)$/i;

const keptElements = new Map<string, boolean>();

/** Whether the sanitiser keeps an element of this name (its content aside). */
function keptElement(name: string): boolean {
  const key = name.toLowerCase();
  let kept = keptElements.get(key);
  if (kept === undefined) {
    kept = (sanitizer().sanitize(`<${key}>x</${key}>`) as unknown as string).includes(`<${key}`);
    keptElements.set(key, kept);
  }
  return kept;
}

function leaves(token: Token, out: Token[] = []): Token[] {
  const t = token as Token & { tokens?: Token[]; items?: Token[] };
  const children = [...(t.items ?? []), ...(t.tokens ?? [])];
  if (!children.length || token.type === 'codespan' || token.type === 'code') out.push(token);
  else for (const child of children) leaves(child, out);
  return out;
}

/** The Markdown source of what a reply shows: HTML comments, markup the sanitiser removes and the text inside the
 * elements it removes whole are left out, so what lands on the clipboard is what the student could read. */
export function copyableText(text: string): string {
  const shown = displayedText(text);
  let tokens: Token[];
  try {
    const converter = markdown();
    if (!converter) throw new Error('not loaded');
    tokens = converter.lexer(shown);
  } catch {
    return shown.replace(/<!--[\s\S]*?(?:-->|$)/g, '');
  }
  let out = '';
  for (const token of tokens) {
    if (token.type === 'html') {
      const clean = (sanitizer().sanitize(token.raw) as unknown as string).trim();
      if (clean) out += clean + token.raw.slice(token.raw.trimEnd().length);
      continue;
    }
    if (token.type === 'code') {
      out += token.raw;
      continue;
    }
    let raw = token.raw;
    let cursor = 0;
    let dropping = '';
    for (const leaf of leaves(token)) {
      const at = raw.indexOf(leaf.raw, cursor);
      if (at < 0) continue;
      let keep = !dropping;
      let replacement: string | null = null;
      if (leaf.type === 'html') {
        const tag = /^<(\/?)([a-zA-Z][\w:-]*)/.exec(leaf.raw);
        if (!tag) keep = false;
        else if (dropping) {
          if (tag[1] && tag[2].toLowerCase() === dropping) dropping = '';
          keep = false;
        } else if (!tag[1] && DROPPED_WITH_CONTENT.test(tag[2])) {
          if (!/\/>$/.test(leaf.raw)) dropping = tag[2].toLowerCase();
          keep = false;
        } else if ((keep = keptElement(tag[2])) && !tag[1]) {
          // The tag as the sanitiser leaves it, without the attributes it removes.
          const clean = sanitizer().sanitize(`${leaf.raw}x</${tag[2]}>`) as unknown as string;
          replacement = clean.slice(0, clean.indexOf('>') + 1);
        }
      }
      if (!keep) replacement = '';
      if (replacement === null) cursor = at + leaf.raw.length;
      else {
        raw = raw.slice(0, at) + replacement + raw.slice(at + leaf.raw.length);
        cursor = at + replacement.length;
      }
    }
    out += raw;
  }
  return text.length > REPLY_SIZE_CAP ? `${out.trimEnd()}\n\n${CUT_SENTENCE}` : out;
}
