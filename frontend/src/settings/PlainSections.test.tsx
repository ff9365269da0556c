// @vitest-environment happy-dom
// The Window, Editor and General sections over a real settings store, and the model picker over a
// scripted catalog.
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { pressKey, render, settle } from '../test/render';
import { memoryArea } from '../test/memoryArea';
import type { ModelEntry } from '../providers/catalog';
import type { PrivateChatPolicy } from '../providers/policy';
import { createSettingsStore } from './settingsStore';
import { ModelPicker } from './ModelPicker';
import { EditorSection, GeneralSection, WindowSection } from './PlainSections';

const kCatalog: ModelEntry[] = [
  { id: 'anthropic/claude-sonnet-4', name: 'Claude Sonnet 4', contextWindow: 200_000 },
  { id: 'openai/gpt-4o-mini', name: 'GPT-4o Mini', contextWindow: 128_000 },
  { id: 'X-AI/grok-4', name: 'Grok 4', contextWindow: 128_000 },
  { id: 'arcee-ai/trinity-large-thinking', name: 'Trinity Large Thinking', contextWindow: 128_000 },
];

const type = async (input: HTMLInputElement, text: string) => {
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(input, text);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
};
const click = async (element: Element | null | undefined) => {
  if (!element) throw new Error('nothing to click');
  await act(async () => (element as HTMLElement).click());
};
const buttonNamed = (root: ParentNode, text: string) =>
  [...root.querySelectorAll('button')].find((button) => button.textContent?.trim() === text);
const field = (root: ParentNode, name: string) => root.querySelector<HTMLInputElement>(`[aria-label="${name}"]`);
const rows = (root: ParentNode) => [...root.querySelectorAll('[role="option"]')].map((row) => row.querySelector('.model-name')?.textContent);

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});
afterEach(() => vi.restoreAllMocks());

async function loadedSettings(stored: Record<string, unknown> = {}) {
  const area = memoryArea(JSON.stringify(stored));
  const settings = createSettingsStore({ area, platform: 'linux' });
  await settings.load();
  return { area, settings, saved: () => JSON.parse(area.text ?? '{}') as Record<string, unknown> };
}

async function openPicker(value: string, loadCatalog = async () => kCatalog) {
  const onChange = vi.fn();
  const { container } = await render(<ModelPicker value={value} onChange={onChange} loadCatalog={loadCatalog} />);
  await settle();
  await click(container.querySelector('.settings-model-picker-button'));
  return { container, onChange, search: container.querySelector<HTMLInputElement>('input[placeholder="Search models..."]')! };
}

describe('the model picker', () => {
  it('shows the selected model by its catalog name, a stored id outside the catalog as it is', async () => {
    const known = await render(<ModelPicker value="openai/gpt-4o-mini" onChange={() => undefined} loadCatalog={async () => kCatalog} />);
    await settle();
    expect(known.container.querySelector('button')?.textContent?.trim()).toBe('GPT-4o Mini');
    const unknown = await render(<ModelPicker value="acme/secret-model" onChange={() => undefined} loadCatalog={async () => kCatalog} />);
    await settle();
    expect(unknown.container.querySelector('button')?.textContent?.trim()).toBe('acme/secret-model');
    const none = await render(<ModelPicker value="" onChange={() => undefined} loadCatalog={async () => kCatalog} />);
    await settle();
    expect(none.container.querySelector('button')?.textContent?.trim()).toBe('Select a model');
  });

  it.each([
    ['sonnet claude', ['Claude Sonnet 4']],
    ['4o openai', ['GPT-4o Mini']],
    // The provider label of "X-AI/…" is xAI, whatever the case of the id.
    ['xai 4', ['Grok 4']],
    ['', ['Claude Sonnet 4', 'GPT-4o Mini', 'Grok 4', 'Trinity Large Thinking']],
  ])('the query %j matches %j', async (query, names) => {
    const { container, search } = await openPicker('');
    await type(search, query);
    expect(rows(container)).toEqual(names);
    expect(container.querySelector('[data-testid="model-count"]')?.textContent).toBe(`${names.length} of 4`);
  });

  it('says when nothing matches, and Enter takes the first match', async () => {
    const { container, search, onChange } = await openPicker('');
    await type(search, 'gemini pro');
    expect(container.textContent).toContain('No models match "gemini pro"');
    await type(search, 'claude');
    await act(async () => search.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })));
    expect(onChange).toHaveBeenCalledWith('anthropic/claude-sonnet-4');
    expect(container.querySelector('input[placeholder="Search models..."]')).toBeNull();
  });

  it('chooses the match the arrows reach, and nothing on Enter while nothing matches', async () => {
    const { search, onChange } = await openPicker('');
    expect(document.activeElement).toBe(search);
    await type(search, 'gemini pro');
    await pressKey(search, { key: 'ArrowDown' });
    await pressKey(search, { key: 'Enter' });
    expect(onChange).not.toHaveBeenCalled();
    await type(search, '');
    for (const key of ['ArrowDown', 'ArrowDown']) await pressKey(search, { key });
    expect(document.getElementById(search.getAttribute('aria-activedescendant')!)?.querySelector('.model-name')?.textContent).toBe('GPT-4o Mini');
    await pressKey(search, { key: 'Enter' });
    expect(onChange).toHaveBeenCalledWith('openai/gpt-4o-mini');
    expect(onChange).toHaveBeenCalledTimes(1);
  });

  it('shows a failed catalog with Retry, which loads it again', async () => {
    let calls = 0;
    const { container } = await openPicker('', async () => {
      calls += 1;
      if (calls === 1) throw new Error('offline');
      return kCatalog;
    });
    expect(container.textContent).toContain('Failed to load models');
    expect(console.error).toHaveBeenCalledWith('Error loading models:', expect.any(Error));
    await click(buttonNamed(container, 'Retry'));
    await settle();
    expect(rows(container)).toHaveLength(4);
  });

  it('takes a catalog without a model as a failure', async () => {
    const { container } = await openPicker('', async () => []);
    expect(container.textContent).toContain('Failed to load models');
  });
});

describe('the Window section', () => {
  function windowDeps(settings: ReturnType<typeof createSettingsStore>, policy: PrivateChatPolicy | null = null) {
    return { settings, loadCatalog: async () => kCatalog, policy: () => policy, chooseDefaultModel: vi.fn() };
  }

  it.each([
    ['abc', 50],
    ['', 50],
    ['7', 7],
    ['250', 250],
    ['12.5', 12.5],
  ])('typing %j into History Limit stores %j', async (text, stored) => {
    const { settings, saved } = await loadedSettings();
    const { container } = await render(<WindowSection deps={windowDeps(settings)} />);
    await type(field(container, 'History Limit')!, text);
    expect(settings.get('chatMaxHistoryMessages')).toBe(stored);
    if (stored !== 50) expect(saved().chatMaxHistoryMessages).toBe(stored);
  });

  it('stores the chosen default model and hands it to the provider store and the chat', async () => {
    const { settings, saved } = await loadedSettings();
    const deps = windowDeps(settings);
    const { container } = await render(<WindowSection deps={deps} />);
    await settle();
    await click(container.querySelector('.settings-model-picker-button'));
    await click([...container.querySelectorAll('[role="option"]')].find((row) => row.textContent?.includes('GPT-4o Mini')));
    expect(saved().chatDefaultModel).toBe('openai/gpt-4o-mini');
    expect(deps.chooseDefaultModel).toHaveBeenCalledWith('openai/gpt-4o-mini');
  });

  it('hides the compaction fields while auto-compact is off, keeping their values', async () => {
    const { settings } = await loadedSettings({ autoCompactThreshold: 70 });
    const { container } = await render(<WindowSection deps={windowDeps(settings)} />);
    expect(field(container, 'Compact threshold percentage')?.value).toBe('70');
    await click(field(container, 'Enable Auto-Compact'));
    expect(field(container, 'Compact threshold percentage')).toBeNull();
    expect(field(container, 'Number of messages to preserve')).toBeNull();
    expect(settings.get('autoCompactThreshold')).toBe(70);
    expect(settings.get('autoCompactEnabled')).toBe(false);
  });

  it.each([
    [{ hide_model_picker: true }, 'AI model for chat conversations'],
    [{ disable_tavro_models: true }, 'Unavailable because public Tavro chat is disabled by policy'],
    [{ mode: 'private_org_agent' }, 'Unavailable because public Tavro chat is disabled by policy'],
  ])('with the policy %j the default model is managed by the organization', async (policy, help) => {
    const { settings } = await loadedSettings();
    const { container } = await render(<WindowSection deps={windowDeps(settings, policy)} />);
    expect(container.textContent).toContain('Organization-managed chat configuration');
    expect(container.textContent).toContain(help);
    expect(container.querySelector('.settings-model-picker')).toBeNull();
  });

  it('stores "cheapest" routing and anything else as "fastest"', async () => {
    const { settings } = await loadedSettings({ chatRoutingPreference: 'slowest' });
    const { container } = await render(<WindowSection deps={windowDeps(settings)} />);
    const select = container.querySelector<HTMLSelectElement>('select[aria-label="Default Routing"]')!;
    expect(select.value).toBe('fastest');
    await act(async () => {
      select.value = 'cheapest';
      select.dispatchEvent(new Event('change', { bubbles: true }));
    });
    expect(settings.get('chatRoutingPreference')).toBe('cheapest');
  });
});

describe('the Editor and General sections', () => {
  it('stores the completion model only, and the editor numbers as typed', async () => {
    const { settings, saved } = await loadedSettings();
    const { container } = await render(<EditorSection settings={settings} loadCatalog={async () => kCatalog} />);
    await settle();
    await type(field(container, 'Tab Size')!, '4');
    await click(container.querySelector('.settings-model-picker-button'));
    await click([...container.querySelectorAll('[role="option"]')].find((row) => row.textContent?.includes('Claude Sonnet 4')));
    expect(saved()).toMatchObject({ editorTabSize: 4, completionModelId: 'anthropic/claude-sonnet-4', chatDefaultModel: 'arcee-ai/trinity-large-thinking' });
  });

  it('shows the version once read, stores the error-report choice, and offers Sign Out only while signed in', async () => {
    const { settings } = await loadedSettings();
    const signOut = vi.fn();
    let version: (value: string) => void = () => undefined;
    const buildVersion = () => new Promise<string | null>((resolve) => (version = resolve));
    const signedIn = await render(<GeneralSection deps={{ settings, buildVersion, signedIn: () => true, signOut }} />);
    expect(signedIn.container.textContent).not.toContain('Version');
    await act(async () => version('1.4.2'));
    expect(signedIn.container.querySelector('[data-testid="build-version"]')?.textContent).toBe('1.4.2');
    await click(field(signedIn.container, 'Send automatic error reports'));
    expect(settings.get('telemetryEnabled')).toBe(false);
    await click(buttonNamed(signedIn.container, 'Sign Out'));
    expect(signOut).toHaveBeenCalledOnce();

    const signedOut = await render(
      <GeneralSection deps={{ settings, buildVersion: async () => Promise.reject(new Error('no shell')), signedIn: () => false, signOut }} />,
    );
    await settle();
    expect(signedOut.container.textContent).not.toContain('Version');
    expect(buttonNamed(signedOut.container, 'Sign Out')).toBeUndefined();
  });
});
