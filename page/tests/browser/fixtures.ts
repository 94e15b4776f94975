// What several browser suites share: the model a test document picks, a tiny image, and the stand-in host's
// controls of a generation in flight.

import type { Page } from 'playwright-core';

/** Settings that choose a model, so a generation can start. */
export const MODEL = { models: { openai: 'gpt-test' } };

/** A 1 × 1 PNG, base64. */
export const PIXEL = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==';

export const b64 = (data: Uint8Array | string) => Buffer.from(data).toString('base64');

/** Ends the generation `id` as streamed so far. */
export const finish = (page: Page, id: string) => page.evaluate((i) => (window as any).__host.finish(i), id);

/** Fails the generation `id` with the backend's sentence. */
export const fail = (page: Page, id: string, sentence: string) =>
  page.evaluate(([i, s]) => (window as any).__host.fail(i, s), [id, sentence] as const);

/** Resolves once nothing is running: no generation, attachment or snapshot. */
export const idle = (page: Page) => page.locator('#lumen-shell:not(.busy)').waitFor();

/** Resolves on the page's next animation frame. */
export const nextFrame = (page: Page) => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(resolve)));

/** A bubble's markup without what says how the browser is drawing it now (out of view, away), which is the page's
 * own state and not the conversion's. */
export const withoutDrawState = (html: string) =>
  html.replace(/ data-(?:settled|away)=""| style="height: [\d.]+px;"/g, '');
