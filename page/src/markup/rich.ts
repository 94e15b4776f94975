// Reply formatting (Markdown, the sanitiser, maths typesetting) is most of the page's code and none of its first
// frame, which shows no reply: the libraries come in a chunk of their own, fetched once the home view is drawn.
// Before the chunk arrives a reply shows as plain text; when it arrives, every reply is converted again.

import { requestRender, state } from '../store/store.ts';

export type Libraries = typeof import('./rich-libraries.ts');

let libraries: Libraries | null = null;
let loading: Promise<void> | null = null;
const readyListeners: (() => void)[] = [];

/** Runs `listener` when the libraries arrive, before replies are converted again: what was converted from plain
 * text must go. */
export function onRichReady(listener: () => void): void {
  readyListeners.push(listener);
}

/** Fetches the formatting libraries (once); when they arrive, replies are converted again and the shell re-rendered.
 * A failed fetch may be tried again. */
export function loadRich(): Promise<void> {
  loading ??= import('./rich-libraries.ts').then(
    (loaded) => {
      libraries = loaded;
      for (const listener of readyListeners) listener();
      state.render.messageHtmlCache.clear();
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

/** The libraries once they have arrived; null before (and the fetch is started). */
export function richLibraries(): Libraries | null {
  if (!libraries) loadRich().catch(() => {});
  return libraries;
}
