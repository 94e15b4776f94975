// Prepared pastes and the paste queue. The flows land with the pastes work; until then their actions do nothing.

import type { Conversation } from './document.ts';
import { modalHeader } from './views.ts';

export function pastesModalMarkup(): string {
  return modalHeader('Prepare pastes');
}

export function queueStripMarkup(_conversation: Conversation): string {
  return '';
}

/** Stops a running paste queue and waits for the backend; nothing runs a queue yet. */
export async function stopQueue(): Promise<void> {}

export async function generatePastes(): Promise<void> {}
export async function refreshSources(): Promise<void> {}
export async function startQueue(): Promise<void> {}
export async function pauseQueue(): Promise<void> {}
export async function queueItemAction(_verb: string, _id: string): Promise<void> {}
