import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import type { Page } from 'playwright-core';
import {
  ARTIFACTS,
  axeSource,
  calls,
  conversation,
  documentWith,
  type HostScript,
  openPage,
  type Rig,
  savedState,
  settled,
  startRig,
} from './harness.ts';

let rig: Rig;
before(async () => (rig = await startRig()));
after(() => rig.close());

async function axe(page: Page, label: string): Promise<void> {
  await page.evaluate(axeSource());
  const violations: { id: string; impact: string; nodes: unknown[] }[] = await page.evaluate(async () => {
    const result = await (window as any).axe.run(document, { resultTypes: ['violations'] });
    return result.violations.map((v: any) => ({
      id: v.id,
      impact: v.impact,
      nodes: v.nodes.map((n: any) => n.target),
    }));
  });
  const serious = violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
  assert.deepEqual(serious, [], `${label}: ${JSON.stringify(serious)}`);
}

async function open(settings: object, script: HostScript = {}) {
  const doc = documentWith([conversation('New conversation', 1)], settings);
  return openPage(rig, { host: { ...script, replies: { load_state: doc, ...script.replies } } });
}

const notice = (page: Page) => page.locator('.notice span').textContent();
const heldCount = (page: Page, name: string) => page.evaluate((n) => (window as any).__host.held(n), name);
const settle = (page: Page, name: string, index: number, outcome: { value?: unknown; error?: string }) =>
  page.evaluate(([n, i, o]) => (window as any).__host.settle(n, i, o), [name, index, outcome] as const);

describe('Settings', () => {
  it('shows every section in order; an unlisted display shows Automatic; sliders save without re-rendering', async () => {
    const { page, context } = await open(
      { display: 5, language: 'da-DK', openDelay: 0.2 },
      {
        keys: { openai: true },
        replies: { displays: ['Built-in · 1920 × 1080', 'Side · 1280 × 1024'] },
      },
    );
    await page.keyboard.press('Control+,');
    await page.locator('#display option').nth(2).waitFor({ state: 'attached' });
    assert.deepEqual(await page.locator('.modal-shell h2').allTextContents(), [
      'Settings',
      'Display',
      'Behavior',
      'Screen capture',
      'Keyboard shortcut',
      'Writing',
      'Dictation',
      'Chat',
    ]);
    assert.deepEqual(await page.locator('#display option').allTextContents(), [
      'Automatic',
      'Built-in · 1920 × 1080',
      'Side · 1280 × 1024',
    ]);
    assert.equal(await page.inputValue('#display'), '-1');
    assert.equal(await page.inputValue('#language'), 'da-DK');
    assert.equal(await page.locator('#language option').count(), 11);
    assert.deepEqual(await page.locator('fieldset legend').allTextContents(), [
      'Anthropic',
      'Google',
      'OpenAI',
      'OpenRouter',
      'Ollama',
      'LM Studio',
    ]);
    assert.equal(await page.getAttribute('#key-openai', 'placeholder'), 'Replace API key');
    assert.equal(await page.getAttribute('#key-google', 'placeholder'), 'API key');
    assert.equal(await page.locator('.key-saved').count(), 1);
    assert.equal(await page.inputValue('#endpoint-ollama'), 'http://localhost:11434');
    assert.equal(
      (await page.locator('.version').textContent())!.replace(/\s+/g, ' '),
      `Lumen ${LUMEN_VERSION} · Windows · Open-source licenses`,
    );
    await settled(page);
    await axe(page, 'settings');
    await page.screenshot({ path: join(ARTIFACTS, 'settings.png') });

    // Dragging: the readout follows, the value is saved, and no render touches the view (a render would drop the
    // probe attribute, which the markup does not carry).
    const slider = page.locator('[data-setting="openDelay"]');
    await slider.evaluate((el: HTMLInputElement) => {
      el.closest('.section')!.setAttribute('data-probe', '1');
      el.value = '0.4';
      el.dispatchEvent(new Event('input', { bubbles: true }));
    });
    assert.equal(await page.locator('[data-setting="openDelay"] + output').textContent(), '0.4 s');
    const dragged = await savedState(page);
    assert.deepEqual([dragged.settings.openDelay, dragged.settings.display], [0.4, 5]);
    assert.equal(await page.locator('[data-probe]').count(), 1);
    await slider.evaluate((el: HTMLInputElement) => el.dispatchEvent(new Event('change', { bubbles: true })));
    await page.locator('[data-probe]').waitFor({ state: 'detached' });

    await page.selectOption('#display', '1');
    await page.selectOption('#language', 'ja-JP');
    const doc = await savedState(page);
    assert.deepEqual([doc.settings.display, doc.settings.language], [1, 'ja-JP']);
    assert.equal((await calls(page, 'resize')).at(-1)!.args.display, 1);

    await page.click('[data-action="licenses"]');
    await page.locator('pre.licenses', { hasText: 'Lumen — third-party notices' }).waitFor();
    assert.equal(await page.locator('.modal-shell h2').textContent(), 'Open-source licenses');
    assert.deepEqual((page as any).pageErrors, []);
    await context.close();
  });

  it('a context shortcut that cannot be registered turns itself off with the backend sentence', async () => {
    const taken = 'Ctrl+Shift+Space is already used by another program.';
    const { page, context } = await open({ contextShortcut: false }, { failures: { set_context_shortcut: taken } });
    await page.keyboard.press('Control+,');
    await page.click('[data-setting="contextShortcut"]');
    await page.locator('.notice', { hasText: taken }).waitFor();
    assert.equal(await page.isChecked('[data-setting="contextShortcut"]'), false);
    assert.deepEqual((await calls(page, 'set_context_shortcut')).at(-1)!.args, { enabled: true });
    await context.close();
  });

  it('server addresses are trimmed and kept as typed; other schemes, credentials and non-URLs are refused', async () => {
    const { page, context } = await open({});
    await page.keyboard.press('Control+,');
    const cases: [string, string][] = [
      ['ftp://files.local/', 'Use an HTTP or HTTPS URL without credentials.'],
      ['http://student@localhost:11434', 'Use an HTTP or HTTPS URL without credentials.'],
      ['not a url', "Failed to construct 'URL': Invalid URL"],
    ];
    for (const [typed, sentence] of cases) {
      await page.fill('#endpoint-ollama', typed);
      await page.click('[data-action="save-endpoint:ollama"]');
      assert.equal(await notice(page), sentence, typed);
    }
    await page.fill('#endpoint-ollama', '  http://127.0.0.1:9000/V1/  ');
    await page.click('[data-action="save-endpoint:ollama"]');
    await page.locator('.notice').waitFor({ state: 'detached' });
    assert.equal((await savedState(page)).settings.endpoints.ollama, 'http://127.0.0.1:9000/V1/');
    await context.close();
  });
});

describe('API keys', () => {
  it('saves one key at a time with the input emptied first, drops a model id equal to the key, and removes it', async () => {
    const secret = 'my-course-key-123';
    const { page, context } = await open(
      { provider: 'openrouter', models: { openrouter: secret } },
      { keys: {}, hold: ['save_key'], replies: { models: ['openai/gpt-4o'] } },
    );
    await page.click('[data-action="chat"]');
    await page.click('[data-action="models"]');
    await page
      .locator('.connect-hint', { hasText: 'Your available models will appear here after you connect.' })
      .waitFor();
    assert.equal(await page.locator('.model-heading p').textContent(), 'Connect to get started');
    assert.equal((await calls(page, 'models')).length, 0, 'no list without a key');

    await page.click('[data-action="save-key:openrouter"]');
    assert.equal(await notice(page), 'Enter an API key first.');

    await page.fill('#key-openrouter', `  ${secret}  `);
    await page.click('[data-action="save-key:openrouter"]');
    await page.locator('[data-action="save-key:openrouter"]', { hasText: 'Saving…' }).waitFor();
    assert.equal(await page.inputValue('#key-openrouter'), '');
    assert.equal(await page.isDisabled('#key-openrouter'), true);
    assert.equal(await page.isDisabled('[data-action="save-key:openrouter"]'), true);
    assert.equal(await heldCount(page, 'save_key'), 1);
    await page.evaluate(() => (window as any).__host.release('save_key'));

    await page.locator('.connection-card.connected', { hasText: 'Key saved securely' }).waitFor();
    await page.locator('[data-model="openai/gpt-4o"]').waitFor();
    assert.deepEqual(
      (await calls(page, 'save_key')).map((c) => c.args),
      [{ provider: 'openrouter', key: secret }],
    );
    assert.deepEqual((await calls(page, 'models')).at(-1)!.args, { provider: 'openrouter', endpoint: '' });
    const doc = await savedState(page);
    assert.equal(doc.settings.models.openrouter, undefined);
    const everySave = JSON.stringify((await calls(page, 'save_state')).map((c) => c.args));
    assert.equal(everySave.includes(secret), false, 'the key never reaches the state document');
    assert.equal((await page.content()).includes(secret), false, 'nor the page');

    await page.click('[data-action="edit-key:openrouter"]');
    await page.locator('#key-openrouter').waitFor();
    assert.equal(await page.getAttribute('#key-openrouter', 'autocomplete'), 'new-password');
    await page.click('[data-action="cancel-key"]');
    await page.locator('.connection-card.connected').waitFor();

    await page.click('[data-action="close-modal"]');
    await page.keyboard.press('Control+,');
    await page.locator('.key-saved').waitFor();
    await page.click('[data-action="remove-key:openrouter"]');
    await page.evaluate(() => (window as any).__host.release('save_key'));
    await page.locator('.key-saved').waitFor({ state: 'detached' });
    assert.deepEqual((await calls(page, 'save_key')).at(-1)!.args, { provider: 'openrouter', key: '' });
    assert.equal(await page.getAttribute('#key-openrouter', 'placeholder'), 'API key');
    await context.close();
  });

  it('a failed save shows the backend sentence and keeps nothing of the key', async () => {
    const { page, context } = await open({}, { keys: {}, failures: { save_key: 'The keyring is locked.' } });
    await page.keyboard.press('Control+,');
    await page.fill('#key-anthropic', 'abc-secret');
    await page.click('[data-action="save-key:anthropic"]');
    await page.locator('.notice', { hasText: 'The keyring is locked.' }).waitFor();
    assert.equal(await page.inputValue('#key-anthropic'), '');
    assert.equal(await page.isDisabled('[data-action="save-key:anthropic"]'), false);
    await context.close();
  });
});

describe('model picker', () => {
  it('shows only the newest list, filters it, reports a failed list in place, and chooses a model', async () => {
    const { page, context } = await open(
      { provider: 'openai', models: { ollama: 'llama3' } },
      { keys: { openai: true }, hold: ['models'] },
    );
    await page.click('[data-action="chat"]');
    await page.click('[data-action="models"]');
    await page.locator('.model-list[aria-busy="true"]', { hasText: 'Loading available models…' }).waitFor();
    assert.equal(await page.isDisabled('[data-action="refresh-models"]'), true);
    assert.deepEqual(
      await page
        .locator('.provider-option')
        .evaluateAll((els) =>
          els.map((e) => [e.querySelector('.provider-caption')!.textContent, e.getAttribute('aria-pressed')]),
        ),
      [
        ['Connect', 'false'],
        ['Connect', 'false'],
        ['Key saved', 'true'],
        ['Connect', 'false'],
        ['Local server', 'false'],
        ['Local server', 'false'],
      ],
    );

    // The slow first list (OpenAI) answers after the second (Ollama): only the Ollama list shows.
    await page.click('[data-action="select-provider:ollama"]');
    await page.locator('.model-content[data-provider="ollama"]').waitFor();
    assert.deepEqual(
      (await calls(page, 'models')).map((c) => c.args),
      [
        { provider: 'openai', endpoint: '' },
        { provider: 'ollama', endpoint: 'http://localhost:11434' },
      ],
    );
    await settle(page, 'models', 1, { value: ['llama3', 'Mistral', 'llama3', 'sk-not-a-model', 'qwen2.5'] });
    await page.locator('[data-model="qwen2.5"]').waitFor();
    await settle(page, 'models', 0, { value: ['gpt-4o'] });
    await page.waitForTimeout(100);
    assert.deepEqual(await page.locator('[data-model]').evaluateAll((els) => els.map((e) => e.textContent)), [
      'Mistral',
      'llama3',
      'qwen2.5',
    ]);
    assert.equal(await page.getAttribute('[data-model="llama3"]', 'aria-pressed'), 'true');
    assert.equal(await page.locator('[data-model="llama3"] svg').count(), 1);
    await settled(page);
    await axe(page, 'model picker');
    await page.screenshot({ path: join(ARTIFACTS, 'models.png') });

    await page.fill('#model-filter', 'LLA');
    assert.deepEqual(await page.locator('[data-model]').allTextContents(), ['llama3']);
    await page.fill('#model-filter', 'gemma');
    await page.locator('.model-empty', { hasText: 'No models match your search.' }).waitFor();

    await page.fill('#model-filter', '');
    const failure = 'Could not load models (HTTP 500 Internal Server Error). Check the provider settings.';
    await page.click('[data-action="refresh-models"]');
    await settle(page, 'models', 0, { error: failure });
    await page.locator('.model-error strong', { hasText: 'Couldn’t load models' }).waitFor();
    assert.equal(await page.locator('.model-error p').textContent(), failure);
    assert.equal(await page.locator('.notice').count(), 0, 'the failure stays in the list');
    await page.click('.model-error [data-action="refresh-models"]');
    await settle(page, 'models', 0, { value: [] });
    await page
      .locator('.model-empty', { hasText: 'No models were returned. Refresh or enter a model ID below.' })
      .waitFor();
    await page.click('[data-action="refresh-models"]');
    await settle(page, 'models', 0, { value: ['llama3', 'phi4'] });
    await page.click('[data-model="phi4"]');
    await page.locator('#lumen-shell.chat').waitFor();
    assert.equal(await page.locator('.model-name').textContent(), 'phi4');
    const doc = await savedState(page);
    assert.deepEqual([doc.settings.provider, doc.settings.models.ollama], ['ollama', 'phi4']);
    await context.close();
  });

  it('manual entry refuses spaces, overlong ids and pasted keys (emptying the field) and uses a valid id', async () => {
    const { page, context } = await open({ provider: 'lmstudio', models: { lmstudio: 'old-model' } });
    await page.click('[data-action="chat"]');
    await page.click('[data-action="models"]');
    await page.click('[data-action="toggle-custom-model"]');
    assert.equal(await page.inputValue('#custom-model'), 'old-model');
    const cases: [string, string, string][] = [
      ['qwen 2', 'Enter a model ID without spaces.', 'qwen 2'],
      ['m'.repeat(257), 'Enter a model ID without spaces.', 'm'.repeat(257)],
      [
        'sk-proj-abcdef',
        'That looks like an API key. Connect your provider above, then choose a model from the list.',
        '',
      ],
    ];
    for (const [typed, sentence, left] of cases) {
      await page.fill('#custom-model', typed);
      await page.click('[data-action="use-model"]');
      assert.equal(await notice(page), sentence);
      assert.equal(await page.inputValue('#custom-model'), left);
      assert.equal(await page.locator('.modal-shell').count(), 1, 'the picker stays open');
    }
    await page.fill('#custom-model', ` ${'m'.repeat(256)} `);
    await page.click('[data-action="use-model"]');
    await page.locator('#lumen-shell.chat').waitFor();
    const doc = await savedState(page);
    assert.equal(doc.settings.models.lmstudio, 'm'.repeat(256));
    assert.equal(JSON.stringify(doc).includes('sk-proj'), false);
    await context.close();
  });
});
