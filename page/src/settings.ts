// Settings, the model picker and the licenses view. Provider, key and model actions land with the settings work;
// the model id check, provider names and the notices view are used already.

import { looksLikeApiKey } from './document.ts';
import { escapeHtml as esc } from './render.ts';
import { state } from './bridge.ts';
import { modalHeader } from './views.ts';

const PROVIDER_NAMES: Record<string, string> = {
  openai: 'OpenAI',
  anthropic: 'Anthropic',
  google: 'Google',
  openrouter: 'OpenRouter',
  ollama: 'Ollama',
  lmstudio: 'LM Studio',
};

export function providerName(id: string): string {
  return PROVIDER_NAMES[id] ?? id;
}

export function validateModelId(text: string): string {
  const id = text.trim();
  if (id === '') throw new Error('Choose a model first.');
  if (looksLikeApiKey(id)) {
    throw new Error('That looks like an API key. Connect your provider above, then choose a model from the list.');
  }
  if (/\s/.test(id) || id.length > 256) throw new Error('Enter a model ID without spaces.');
  return id;
}

export function settingsModalMarkup(): string {
  return modalHeader('Settings');
}

export function modelsModalMarkup(): string {
  return modalHeader('Choose a model');
}

export function licensesModalMarkup(): string {
  return `${modalHeader('Open-source licenses')}<div class="panel-body"><pre class="licenses">${esc(state.licensesText)}</pre></div>`;
}

export async function loadLicenses(): Promise<void> {
  const response = await fetch('/licenses/WINDOWS-NOTICES.txt');
  if (!response.ok) throw new Error(`The notices could not be read (${response.status}).`);
  state.licensesText = await response.text();
}

export async function loadModels(): Promise<void> {}
export async function providerAction(_verb: string, _arg: string): Promise<void> {}
