// Writing check and Add to app. The flows land with the writing-check work; until then their actions do nothing.

import { modalHeader } from './views.ts';

export function grammarModalMarkup(): string {
  return modalHeader('Fix grammar');
}

export async function openGrammar(): Promise<void> {}
export async function generateGrammar(): Promise<void> {}
export async function copyGrammar(): Promise<void> {}
export async function replaceGrammar(): Promise<void> {}
export async function toggleAddToApp(_on: boolean): Promise<void> {}
