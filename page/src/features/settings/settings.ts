// Settings, the model picker with its connection card, and the licenses view; the provider, key and model actions.

import { iconSvg } from '../../base/art.ts';
import { callBackend } from '../../backend/backend.ts';
import { looksLikeApiKey } from '../../base/document.ts';
import { fullErrorText } from '../../base/errors.ts';
import { getHost } from '../../base/host.ts';
import { escapeHtml as esc, modalHeader, settingToggle, textButton } from '../../markup/markup.ts';
import { requestModalClose, requestRender, scheduleSave, settings, showError, state } from '../../store/store.ts';

export const VERSION = LUMEN_VERSION;

/** The providers in the order the picker and Settings list them. */
export const PROVIDERS: readonly { id: string; name: string; local: boolean }[] = [
  { id: 'anthropic', name: 'Anthropic', local: false },
  { id: 'google', name: 'Google', local: false },
  { id: 'openai', name: 'OpenAI', local: false },
  { id: 'openrouter', name: 'OpenRouter', local: false },
  { id: 'ollama', name: 'Ollama', local: true },
  { id: 'lmstudio', name: 'LM Studio', local: true },
];

export const LANGUAGES = [
  'Automatic',
  'en-US',
  'en-GB',
  'fr-FR',
  'de-DE',
  'es-ES',
  'da-DK',
  'it-IT',
  'pt-BR',
  'ja-JP',
  'zh-CN',
] as const;

export const CHOOSE_MODEL_FIRST = 'Choose a model first.';
export const KEY_AS_MODEL =
  'That looks like an API key. Connect your provider above, then choose a model from the list.';
export const MODEL_ID_SPACES = 'Enter a model ID without spaces.';
export const ENDPOINT_REFUSED = 'Use an HTTP or HTTPS URL without credentials.';
export const MODEL_ID_LIMIT = 256;

/** What the Settings view says about the system the app runs on. Windows (and the preview) keeps the product's own
 * texts; other hosts name their own credential store and speech recognizer. */
interface PlatformTexts {
  name: string;
  storage: string;
  dictation: string;
  thisComputer: string;
}
const WINDOWS_TEXTS: PlatformTexts = {
  name: 'Windows',
  storage: 'API keys stay in Windows Credential Manager. Conversations and attachments are saved on this PC.',
  dictation: 'Uses the speech languages installed in Windows.',
  thisComputer: 'this PC',
};
const PLATFORM_TEXTS: Record<string, PlatformTexts> = {
  windows: WINDOWS_TEXTS,
  linux: {
    name: 'Linux',
    storage: 'API keys stay in the system keyring. Conversations and attachments are saved on this computer.',
    dictation: 'Uses the offline speech recognizer on this computer, which understands US English.',
    thisComputer: 'this computer',
  },
};

export function platformTexts(): PlatformTexts {
  return PLATFORM_TEXTS[getHost()?.platform ?? 'windows'] ?? WINDOWS_TEXTS;
}

/** The dictation choices: the languages the host's recognizer accepts, or the full list when it does not say. */
export function dictationLanguages(): readonly string[] {
  const offered = getHost()?.dictationLanguages;
  if (!Array.isArray(offered)) return LANGUAGES;
  return ['Automatic', ...offered.filter((tag): tag is string => typeof tag === 'string' && tag !== 'Automatic')];
}

const providerInfo = (id: string) => PROVIDERS.find((p) => p.id === id);

export function providerName(id: string): string {
  return providerInfo(id)?.name ?? id;
}

const isLocal = (id: string) => providerInfo(id)?.local === true;

/** A provider can list models and chat once it is a local server or has a saved key. */
export function isReady(id: string): boolean {
  return isLocal(id) || state.keys.status[id] === true;
}

export function validateModelId(text: string): string {
  const id = text.trim();
  if (id === '') throw new Error(CHOOSE_MODEL_FIRST);
  if (looksLikeApiKey(id)) throw new Error(KEY_AS_MODEL);
  if (/\s/.test(id) || id.length > MODEL_ID_LIMIT) throw new Error(MODEL_ID_SPACES);
  return id;
}

/** The ids as the picker lists them: strings only, each once, never anything shaped like a key, in code-unit order. */
export function cleanModelList(value: unknown): string[] {
  if (!Array.isArray(value)) return [];
  const ids = value.filter((id): id is string => typeof id === 'string' && !looksLikeApiKey(id));
  return [...new Set(ids)].sort();
}

/** Checks a server address with the browser's URL parser, the one the backend's own parser agrees with. Throws the
 * parser's failure for text that is not a URL. */
export function checkEndpoint(text: string): string {
  const url = new URL(text);
  if ((url.protocol !== 'http:' && url.protocol !== 'https:') || url.username !== '' || url.password !== '') {
    throw new Error(ENDPOINT_REFUSED);
  }
  return text;
}

function currentModel(provider: string): string {
  const model = settings().models[provider];
  return typeof model === 'string' ? model : '';
}

// ---- Settings -------------------------------------------------------------------------------------------------

function section(title: string, body: string, extra = ''): string {
  return `<h2>${esc(title)}</h2><div class="section${extra}">${body}</div>`;
}

function slider(key: string, label: string, max: number, step: number): string {
  const value = Number(settings()[key]) || 0;
  const id = `setting-${key}`;
  return (
    `<div class="slider-row"><label for="${id}">${esc(label)}</label>` +
    `<input type="range" id="${id}" data-setting="${key}" min="0" max="${max}" step="${step}" value="${value}">` +
    `<output for="${id}">${value.toFixed(1)} s</output></div>`
  );
}

function displayPicker(): string {
  const chosen = settings().display;
  // A display that is no longer connected shows as Automatic; the setting keeps its index until the student picks.
  const listed = Number.isInteger(chosen) && chosen >= 0 && chosen < state.settingsView.displayNames.length;
  let options = `<option value="-1"${listed ? '' : ' selected'}>Automatic</option>`;
  state.settingsView.displayNames.forEach((name, index) => {
    options += `<option value="${index}"${chosen === index ? ' selected' : ''}>${esc(name)}</option>`;
  });
  return `<label for="display">Display</label><select id="display">${options}</select>`;
}

function languagePicker(): string {
  const chosen = settings().language;
  // A stored language this host cannot recognise shows as Automatic (nothing selected) until the student picks.
  const options = dictationLanguages()
    .map((language) => `<option value="${language}"${chosen === language ? ' selected' : ''}>${language}</option>`)
    .join('');
  return `<label for="language">Language</label><select id="language">${options}</select>`;
}

function providerSettings(provider: { id: string; name: string; local: boolean }): string {
  const { id, name } = provider;
  let body: string;
  if (provider.local) {
    body =
      `<div class="field-row"><input id="endpoint-${id}" type="text" aria-label="${esc(name)} server URL" ` +
      `value="${esc(settings().endpoints[id] ?? '')}">${textButton('Save', `save-endpoint:${id}`)}</div>`;
  } else {
    const saved = state.keys.status[id] === true;
    body =
      `<input id="key-${id}" type="password" autocomplete="off" spellcheck="false" ` +
      `aria-label="${esc(name)} API key" placeholder="${saved ? 'Replace API key' : 'API key'}">` +
      '<div class="key-row">' +
      textButton('Save', `save-key:${id}`) +
      (saved
        ? '<span class="key-saved">Key saved</span><span class="spacer"></span>' +
          textButton('Remove key', `remove-key:${id}`, 'link danger')
        : '') +
      '</div>';
  }
  return `<fieldset class="provider-settings"><legend>${esc(name)}</legend>${body}</fieldset>`;
}

export function settingsModalMarkup(): string {
  const texts = platformTexts();
  const body =
    section('Display', displayPicker(), ' field-line') +
    section(
      'Behavior',
      settingToggle('openOnHover', 'Open on hover') +
        slider('openDelay', 'Open delay', 2, 0.1) +
        settingToggle('closeOnLeave', 'Minimize when the mouse leaves') +
        slider('closeDelay', 'Close delay', 10, 0.5) +
        settingToggle('hideIdle', 'Hide compact notch when idle') +
        settingToggle('reduceMotion', 'Reduce motion'),
      ' stack',
    ) +
    section(
      'Screen capture',
      '<p>Attach a screenshot to your current chat without sending it.</p>' +
        `<div class="button-row">${textButton('Test screenshot', 'screenshot')}` +
        `${textButton('Open with page context', 'context')}</div>`,
    ) +
    section(
      'Keyboard shortcut',
      settingToggle('contextShortcut', 'Ctrl+Shift+Space captures into chat') +
        '<p>Capture the previous window and selected text. Nothing is sent until you ask. You can also use Open with ' +
        'page context in Lumen’s tray menu.</p>' +
        '<p><strong>Paste next answer: Ctrl+Shift+V</strong></p>' +
        '<p>Choose Prepare pastes, review your answers, then Start pasting. Click each destination and press the ' +
        'shortcut once. Pause or Review stops the shortcut.</p>',
    ) +
    section(
      'Writing',
      '<p>Writing is inserted only after an explicit request. Forms are never submitted. The original field and ' +
        'selection are checked before replacement.</p>' +
        textButton('Open Accessibility Settings…', 'writing-settings'),
    ) +
    section(
      'Dictation',
      `<div class="field-line">${languagePicker()}</div>` +
        `<p>${esc(texts.dictation)}</p>` +
        textButton('Open microphone settings…', 'microphone-settings'),
    ) +
    section(
      'Chat',
      '<p class="muted">Connect a provider, then choose a model above the chat box.</p>' +
        PROVIDERS.map(providerSettings).join(''),
      ' stack',
    ) +
    `<p class="muted">${esc(texts.storage)}</p>` +
    `<p class="version">Lumen ${VERSION} · ${esc(texts.name)} · ${textButton('Open-source licenses', 'licenses', 'link')}</p>`;
  return `${modalHeader('Settings')}<div class="panel-body stack">${body}</div>`;
}

// ---- model picker ---------------------------------------------------------------------------------------------

function providerList(): string {
  const chosen = settings().provider;
  const buttons = PROVIDERS.map(({ id, name, local }) => {
    const caption = local ? 'Local server' : state.keys.status[id] === true ? 'Key saved' : 'Connect';
    const selected = id === chosen;
    return (
      `<button type="button" class="provider-option${selected ? ' selected' : ''}" ` +
      `data-action="select-provider:${id}" aria-pressed="${selected}">` +
      `<span class="provider-name">${esc(name)}</span><span class="provider-caption">${caption}</span></button>`
    );
  }).join('');
  return (
    '<nav class="provider-list" aria-label="Providers"><p class="eyebrow">Providers</p>' +
    buttons +
    '<p class="provider-note">Choose where Lumen gets its answers.</p></nav>'
  );
}

function connectionCard(id: string): string {
  const name = esc(providerName(id));
  if (isLocal(id)) {
    return (
      `<div class="connection-card"><label for="endpoint-${id}">Server address</label>` +
      `<div class="field-row"><input id="endpoint-${id}" type="text" aria-label="${name} server URL" ` +
      `value="${esc(settings().endpoints[id] ?? '')}">` +
      `${textButton('Connect', `save-endpoint:${id}`, 'btn primary')}</div></div>`
    );
  }
  const saved = state.keys.status[id] === true;
  if (saved && state.keys.editing !== id) {
    return (
      '<div class="connection-card connected">' +
      `<p class="connection-status">${iconSvg('check')}<span>Key saved securely</span></p>` +
      `<p>Your API key stays hidden on ${platformTexts().thisComputer}.</p>` +
      textButton('Replace key', `edit-key:${id}`, 'link') +
      '</div>'
    );
  }
  const savingThis = state.keys.saving === id;
  const savingAny = state.keys.saving !== '';
  return (
    `<div class="connection-card"><label for="key-${id}">Connect ${name}</label>` +
    '<p>Save your API key to browse available models.</p>' +
    '<div class="field-row">' +
    `<input id="key-${id}" type="password" autocomplete="new-password" spellcheck="false" ` +
    `aria-label="${name} API key" placeholder="Paste API key"${savingThis ? ' disabled' : ''}>` +
    textButton(savingThis ? 'Saving…' : 'Connect', `save-key:${id}`, 'btn primary', savingAny) +
    (saved ? textButton('Cancel', 'cancel-key', 'link') : '') +
    '</div></div>'
  );
}

/** How many matching models the picker draws; the search narrows the rest. */
export const MAX_MODELS_SHOWN = 300;

let loweredFor: readonly string[] | undefined;
let loweredList: string[] = [];
/** The list in lower case, made once per list rather than once per keystroke. */
function loweredModels(list: readonly string[]): string[] {
  if (list !== loweredFor) {
    loweredFor = list;
    loweredList = list.map((id) => id.toLowerCase());
  }
  return loweredList;
}

function modelListMarkup(provider: string): string {
  let inner: string;
  if (state.models.loading) {
    inner = '<p class="model-empty">Loading available models…</p>';
  } else if (state.models.error) {
    inner =
      '<div class="model-error"><strong>Couldn’t load models</strong>' +
      `<p>${esc(state.models.error)}</p>${textButton('Try again', 'refresh-models')}</div>`;
  } else {
    const filter = state.models.filter.toLowerCase();
    const lowered = loweredModels(state.models.list);
    const matches: string[] = [];
    lowered.forEach((id, i) => {
      if (id.includes(filter)) matches.push(state.models.list[i]);
    });
    const chosen = currentModel(provider);
    // A local server may offer hundreds of thousands of models; drawing them all would stall every keystroke.
    const shown = matches.slice(0, MAX_MODELS_SHOWN);
    if (matches.length > MAX_MODELS_SHOWN && matches.includes(chosen) && !shown.includes(chosen)) {
      shown[shown.length - 1] = chosen;
    }
    const more = matches.length - shown.length;
    inner = shown.length
      ? shown
          .map((id) => {
            const on = id === chosen;
            return (
              `<button type="button" class="model-option${on ? ' chosen' : ''}" data-model="${esc(id)}" ` +
              `aria-pressed="${on}"><span>${esc(id)}</span>${on ? iconSvg('check') : ''}</button>`
            );
          })
          .join('') +
        (more > 0
          ? `<p class="model-empty model-more">${more.toLocaleString('en-US')} more ${
              more === 1 ? 'model matches' : 'models match'
            }. Type in the search to narrow the list.</p>`
          : '')
      : `<p class="model-empty">${
          state.models.filter !== ''
            ? 'No models match your search.'
            : 'No models were returned. Refresh or enter a model ID below.'
        }</p>`;
  }
  return (
    `<div class="model-list" role="group" aria-label="Available models" aria-busy="${state.models.loading}">` +
    `${inner}</div>`
  );
}

function manualEntry(provider: string): string {
  const toggle = textButton(
    state.models.manualEntry ? 'Hide manual model entry' : 'Enter a model ID manually',
    'toggle-custom-model',
    'link',
  );
  if (!state.models.manualEntry) return `<div class="manual-model">${toggle}</div>`;
  return (
    `<div class="manual-model">${toggle}` +
    '<label for="custom-model">Model ID <span class="muted">(not an API key)</span></label>' +
    '<div class="field-row">' +
    '<input id="custom-model" type="text" autocomplete="off" spellcheck="false" placeholder="Exact model ID" ' +
    `aria-label="Custom model ID" value="${esc(currentModel(provider))}">` +
    textButton('Use model', 'use-model', 'btn primary') +
    '</div></div>'
  );
}

export function modelsModalMarkup(): string {
  const provider = settings().provider;
  const ready = isReady(provider);
  let content =
    `<div class="model-heading"><h3>${esc(providerName(provider))}</h3>` +
    `<p>${ready ? 'Choose a model for your chat' : 'Connect to get started'}</p></div>` +
    connectionCard(provider);
  if (ready) {
    content +=
      '<div class="model-search">' +
      `<input id="model-filter" type="search" placeholder="Search models…" aria-label="Search models" ` +
      `value="${esc(state.models.filter)}">` +
      textButton('Refresh', 'refresh-models', 'btn', state.models.loading) +
      '</div>' +
      modelListMarkup(provider) +
      manualEntry(provider);
  } else {
    content += '<p class="model-empty connect-hint">Your available models will appear here after you connect.</p>';
  }
  return (
    modalHeader('Choose a model') +
    '<div class="panel-body model-picker">' +
    providerList() +
    `<div class="model-content" data-provider="${esc(provider)}">${content}</div></div>`
  );
}

// ---- licenses -------------------------------------------------------------------------------------------------

export function licensesModalMarkup(): string {
  return `${modalHeader('Open-source licenses')}<div class="panel-body"><pre class="licenses">${esc(state.settingsView.licensesText)}</pre></div>`;
}

export async function loadLicenses(): Promise<void> {
  const response = await fetch('/licenses/WINDOWS-NOTICES.txt');
  if (!response.ok) throw new Error(`The notices could not be read (${response.status}).`);
  state.settingsView.licensesText = await response.text();
}

// ---- model list -----------------------------------------------------------------------------------------------

/** Lists the current provider's models. Every call takes a new ticket; an answer whose ticket is no longer the
 * newest (the student switched provider or refreshed meanwhile) is dropped. */
export async function loadModels(): Promise<void> {
  const provider = settings().provider;
  const ticket = ++state.models.ticket;
  const ready = isReady(provider);
  state.models.loading = ready;
  state.models.error = '';
  state.models.list = [];
  requestRender();
  if (!ready) return;
  try {
    const ids = await callBackend('models', { provider, endpoint: settings().endpoints[provider] ?? '' });
    if (ticket === state.models.ticket) state.models.list = cleanModelList(ids);
  } catch (error) {
    if (ticket === state.models.ticket) state.models.error = fullErrorText(error);
  } finally {
    if (ticket === state.models.ticket) {
      state.models.loading = false;
      if (state.view.modal === 'models') requestRender();
    }
  }
}

// ---- actions --------------------------------------------------------------------------------------------------

const inputById = (id: string) => document.getElementById(id) as HTMLInputElement | null;

function storeModel(id: string): void {
  const s = settings();
  s.models = { ...s.models, [s.provider]: id };
  scheduleSave();
  requestModalClose();
}

async function saveKey(provider: string): Promise<void> {
  if (state.keys.saving) return;
  const input = inputById(`key-${provider}`);
  const key = (input?.value ?? '').trim();
  if (key === '') throw new Error('Enter an API key first.');
  state.keys.saving = provider;
  // The key leaves the page before the backend sees it: nothing on screen or in page state keeps a copy.
  if (input) input.value = '';
  requestRender();
  try {
    await callBackend('save_key', { provider, key });
    state.keys.status = (await callBackend('key_status')) ?? {};
    state.keys.editing = '';
    state.statusText = '';
    const s = settings();
    if (s.models[provider] === key) {
      const models = { ...s.models };
      delete models[provider];
      s.models = models;
      scheduleSave();
    }
    if (state.view.modal === 'models' && s.provider === provider) void loadModels();
  } finally {
    state.keys.saving = '';
    requestRender();
  }
}

async function saveEndpoint(provider: string): Promise<void> {
  const text = (inputById(`endpoint-${provider}`)?.value ?? '').trim();
  checkEndpoint(text);
  const s = settings();
  s.endpoints = { ...s.endpoints, [provider]: text };
  scheduleSave();
  state.statusText = '';
  if (state.view.modal === 'models') await loadModels();
  else requestRender();
}

function useModel(): void {
  const input = inputById('custom-model');
  const text = (input?.value ?? '').trim();
  // A pasted key must not stay on screen while the refusal is shown.
  if (looksLikeApiKey(text) && input) input.value = '';
  storeModel(validateModelId(text));
}

export async function providerAction(verb: string, argument: string): Promise<void> {
  switch (verb) {
    case 'select-provider': {
      settings().provider = argument;
      state.models.filter = '';
      state.keys.editing = '';
      state.models.manualEntry = false;
      state.statusText = '';
      scheduleSave();
      return loadModels();
    }
    case 'edit-key':
      state.keys.editing = argument;
      return requestRender();
    case 'cancel-key':
      state.keys.editing = '';
      return requestRender();
    case 'save-key':
      return saveKey(argument);
    case 'remove-key':
      await callBackend('save_key', { provider: argument, key: '' });
      state.keys.status = (await callBackend('key_status')) ?? {};
      return requestRender();
    case 'save-endpoint':
      return saveEndpoint(argument);
    case 'refresh-models':
      return loadModels();
    case 'toggle-custom-model':
      state.models.manualEntry = !state.models.manualEntry;
      return requestRender();
    case 'use-model':
      return useModel();
  }
}

// ---- fields -----------------------------------------------------------------------------------------------------

/** A model picked from the list. */
export function chooseModel(model: string): void {
  let id: string;
  try {
    id = validateModelId(model);
  } catch (error) {
    showError(error);
    return;
  }
  storeModel(id);
}

export function filterModels(filter: string): void {
  state.models.filter = filter;
  requestRender();
}

export function chooseDisplay(display: number): void {
  settings().display = display;
  scheduleSave();
}

export function chooseLanguage(language: string): void {
  settings().language = language;
  scheduleSave();
}

/** A slider moving: its readout follows at once, and the render waits for the change at its end. */
export function slideSetting(slider: HTMLInputElement, key: string): void {
  const number = Number(slider.value);
  settings()[key] = number;
  const readout = slider.nextElementSibling;
  if (readout) readout.textContent = `${number.toFixed(1)} s`;
  scheduleSave();
}

/** A switch or a slider's final value. The context shortcut is taken from the system first, and stays off when the
 * backend cannot take it. */
export async function changeSetting(key: string, value: boolean | number): Promise<void> {
  if (key === 'contextShortcut') {
    try {
      await callBackend('set_context_shortcut', { enabled: Boolean(value) });
    } catch (error) {
      settings().contextShortcut = false;
      showError(error);
      return;
    }
  }
  settings()[key] = value;
  scheduleSave();
  requestRender();
}
