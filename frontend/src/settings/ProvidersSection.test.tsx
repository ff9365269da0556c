// @vitest-environment happy-dom
// The AI Providers section over a real provider store with a scripted credential store.
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { render, settle } from '../test/render';
import { memoryArea } from '../test/memoryArea';
import { createProviderStore } from '../providers/providerStore';
import type { PrivateChatPolicy } from '../providers/policy';
import { ProvidersSection, type KeyValidator } from './ProvidersSection';

afterEach(() => vi.restoreAllMocks());

function section(options: { policy?: PrivateChatPolicy | null; validate?: KeyValidator; configured?: string[] } = {}) {
  const keys = new Map<string, string>();
  for (const id of options.configured ?? []) keys.set(`p1/${id}`, 'stored');
  const profile = { id: 'p1' as string | null };
  const invoke = vi.fn(async (command: string, args: Record<string, unknown> = {}) => {
    const slot = `${String(args.profileId)}/${String(args.provider)}`;
    if (command === 'store_provider_key') keys.set(slot, String(args.apiKey));
    else if (command === 'clear_provider_key') keys.delete(slot);
    else if (command === 'get_configured_providers') return [...keys.keys()].filter((key) => key.startsWith(`${String(args.profileId)}/`)).map((key) => key.split('/')[1]);
    else if (command === 'get_oauth_providers') return [];
    else throw new Error(`unexpected ${command}`);
    return null;
  });
  const area = memoryArea();
  const providers = createProviderStore({
    bridge: { invoke: invoke as never, desktop: () => true },
    activeProfileId: () => profile.id,
    requireProfileId: () => profile.id ?? '',
    settingsArea: () => area,
  });
  const confirm = vi.fn(async () => true);
  const validate = vi.fn(options.validate ?? (async () => true));
  const deps = { providers, validators: { anthropic: validate, openai: validate }, policy: () => options.policy ?? null, confirm };
  return { deps, providers, keys, profile, confirm, validate, area };
}

const click = async (element: Element | null | undefined) => {
  if (!element) throw new Error('nothing to click');
  await act(async () => (element as HTMLElement).click());
  await settle();
};
const choose = async (root: HTMLElement, value: string) => {
  const select = root.querySelector<HTMLSelectElement>('select[aria-label="Select provider"]')!;
  await act(async () => {
    select.value = value;
    select.dispatchEvent(new Event('change', { bubbles: true }));
  });
};
const typeKey = async (root: HTMLElement, text: string) => {
  const input = root.querySelector<HTMLInputElement>('input[aria-label="API Key"]')!;
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(input, text);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
};
const buttonNamed = (root: ParentNode, text: string) => [...root.querySelectorAll('button')].find((b) => b.textContent?.trim() === text);
const row = (root: HTMLElement, id: string) => root.querySelector<HTMLElement>(`[data-provider="${id}"]`);

describe('the AI Providers section', () => {
  it('adds a provider whose key is valid, keeping the key out of the provider settings', async () => {
    const s = section();
    await s.providers.loadSettings();
    const { container } = await render(<ProvidersSection deps={s.deps} />);
    // "tavro" has neither a remove button nor a place in the key select.
    expect(row(container, 'tavro')?.querySelector('[aria-label="Remove provider"]')).toBeNull();
    expect(row(container, 'tavro')?.textContent).toContain('Default');
    expect([...container.querySelectorAll('select option')].map((option) => option.textContent)).toEqual(['Select provider...', 'Anthropic', 'OpenAI']);
    await choose(container, 'anthropic');
    expect(container.querySelector<HTMLInputElement>('input[aria-label="API Key"]')!.type).toBe('password');
    await click(buttonNamed(container, 'Show'));
    expect(container.querySelector<HTMLInputElement>('input[aria-label="API Key"]')!.type).toBe('text');
    expect((buttonNamed(container, 'Add Provider') as HTMLButtonElement).disabled).toBe(true);
    await typeKey(container, '  sk-ant-good  ');
    await click(buttonNamed(container, 'Add Provider'));
    expect(s.validate).toHaveBeenCalledWith('sk-ant-good');
    expect(s.keys.get('p1/anthropic')).toBe('sk-ant-good');
    expect(row(container, 'anthropic')).not.toBeNull();
    expect(container.querySelector<HTMLSelectElement>('select[aria-label="Select provider"]')!.value).toBe('');
    await click(row(container, 'anthropic')?.querySelector('button'));
    expect(s.providers.activeProvider()).toBe('anthropic');
    expect(s.area.text ?? '').not.toContain('sk-ant');
  });

  it('shows a refused key under the field and keeps what was typed', async () => {
    const s = section({ validate: async () => false });
    await s.providers.loadSettings();
    const { container } = await render(<ProvidersSection deps={s.deps} />);
    await choose(container, 'openai');
    await typeKey(container, 'sk-bad');
    await click(buttonNamed(container, 'Add Provider'));
    expect(container.querySelector('[role="alert"]')?.textContent).toBe('Invalid API key for OpenAI. Please check and try again.');
    expect(container.querySelector<HTMLInputElement>('input[aria-label="API Key"]')!.value).toBe('sk-bad');
    await typeKey(container, 'sk-bad2');
    expect(container.querySelector('[role="alert"]')).toBeNull();
  });

  it('shows nothing when the profile changes during the validation', async () => {
    let answer: (valid: boolean) => void = () => undefined;
    const s = section({ validate: () => new Promise((resolve) => (answer = resolve)) });
    await s.providers.loadSettings();
    const { container } = await render(<ProvidersSection deps={s.deps} />);
    await choose(container, 'anthropic');
    await typeKey(container, 'sk-ant-x');
    await click(buttonNamed(container, 'Add Provider'));
    expect(buttonNamed(container, 'Validating...')).not.toBeUndefined();
    s.profile.id = 'p2';
    await act(async () => answer(false));
    await settle();
    expect(container.querySelector('[role="alert"]')).toBeNull();
    expect(s.keys.size).toBe(0);
    expect(row(container, 'anthropic')).toBeNull();
  });

  it('removing the active provider after its question makes Tavro Models active', async () => {
    const s = section({ configured: ['anthropic', 'openai'] });
    await s.providers.loadSettings();
    await s.providers.setActiveProvider('openai');
    const { container } = await render(<ProvidersSection deps={s.deps} />);
    expect(container.textContent).toContain('All available providers have been configured.');
    expect(row(container, 'openai')?.textContent).toContain('Active');
    await click(row(container, 'openai')?.querySelector('[aria-label="Remove provider"]'));
    expect(s.confirm).toHaveBeenCalledWith('Remove OpenAI configuration? Your credentials will be deleted.');
    expect(s.providers.activeProvider()).toBe('tavro');
    expect(row(container, 'openai')).toBeNull();
    expect(row(container, 'tavro')?.textContent).toContain('Active');
  });

  it.each([
    [{ mode: 'private_org_agent', disable_local_agents: true }, true, false],
    [{ mode: 'private_org_agent' }, false, true],
    [null, false, true],
  ])('with the policy %j: refusal %s, LM Studio %s', async (policy, refused, lmStudio) => {
    const s = section({ policy: policy as PrivateChatPolicy | null });
    await s.providers.loadSettings();
    const { container } = await render(<ProvidersSection deps={{ ...s.deps, lmStudio: <p data-testid="lm">LM</p> }} />);
    expect(container.textContent?.includes('provider configuration is disabled by policy')).toBe(refused);
    expect(container.querySelector('[data-testid="lm"]') !== null).toBe(lmStudio);
  });
});
