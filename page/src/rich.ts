// Reply formatting (Markdown, the sanitiser, maths typesetting) is most of the page's code and none of its first
// frame, which shows no reply: the libraries come in a chunk of their own, fetched once the home view is drawn.
// Stand-ins with the libraries' shapes let the render code use them as if they were always there. Before the chunk
// arrives a reply shows as plain text; when it arrives, every reply is converted again.

import type { Config } from 'dompurify';
import type { Marked as MarkedEngine, MarkedExtension, Token, TokensList } from 'marked';
import { requestRender, state } from './bridge.ts';

type Libraries = typeof import('./rich-libraries.ts');

let libraries: Libraries | null = null;
let loading: Promise<void> | null = null;

/** Fetches the formatting libraries (once); when they arrive, replies are converted again and the shell re-rendered.
 * A failed fetch may be tried again. */
export function loadRich(): Promise<void> {
  loading ??= import('./rich-libraries.ts').then(
    (loaded) => {
      libraries = loaded;
      state.messageHtmlCache.clear();
      performance.mark('lumen-rich-ready');
      requestRender();
    },
    (error: unknown) => {
      loading = null;
      throw error;
    },
  );
  return loading;
}

export const richReady = (): boolean => libraries !== null;

function ensure(): Libraries | null {
  if (!libraries) loadRich().catch(() => {});
  return libraries;
}

const ESCAPES: Record<string, string> = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
const plainHtml = (text: string) => `<p>${text.replace(/[&<>"']/g, (c) => ESCAPES[c])}</p>`;

/** Markdown: the real engine once loaded; until then each text becomes one escaped paragraph. */
export class Marked {
  private engine: MarkedEngine | null = null;
  private readonly options: MarkedExtension[];

  constructor(...options: MarkedExtension[]) {
    this.options = options;
  }

  private ready(): MarkedEngine | null {
    const loaded = ensure();
    if (!this.engine && loaded) this.engine = new loaded.Marked(...this.options);
    return this.engine;
  }

  parse(src: string): string {
    const engine = this.ready();
    return engine ? (engine.parse(src) as string) : plainHtml(src);
  }

  lexer(src: string): TokensList {
    const engine = this.ready();
    if (engine) return engine.lexer(src);
    return Object.assign([{ type: 'paragraph', raw: src, text: src, tokens: [] } as Token], { links: {} });
  }

  parser(tokens: Token[]): string {
    const engine = this.ready();
    return engine ? engine.parser(tokens) : tokens.map((token) => plainHtml(token.raw)).join('');
  }
}

/** The sanitiser; until it is loaded, only the text of the markup survives. */
export const DOMPurify = {
  sanitize(dirty: string, config: Config & { RETURN_DOM_FRAGMENT: true }): DocumentFragment {
    const loaded = ensure();
    if (loaded) return loaded.DOMPurify.sanitize(dirty, config);
    // Template content is inert: nothing in it runs or loads while its text is read.
    const inert = document.createElement('template');
    inert.innerHTML = dirty;
    const paragraph = document.createElement('p');
    paragraph.textContent = inert.content.textContent;
    const fragment = document.createDocumentFragment();
    fragment.append(paragraph);
    return fragment;
  },
};

/** Maths typesetting; until it is loaded, formulas stay as their source text. */
export function renderMathInElement(
  element: HTMLElement,
  options?: Parameters<Libraries['renderMathInElement']>[1],
): void {
  ensure()?.renderMathInElement(element, options);
}
