// @vitest-environment happy-dom
// The Passwords section in a DOM on a mocked invoke: the locked view's two modes, the setup hints,
// message styles, the entry list and its search, the editor's templates and checks, the recovery
// key notice and the leave guard.
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import type { Invoke } from '../bridge/invoke';
import { SettingsFrame, settingsLeaveText } from '../settings/SettingsFrame';
import { pressKey, render, settle } from '../test/render';
import { saveProblem } from './VaultCard';
import { kRecoveryKeyLeaveText, PasswordsSection } from './PasswordsSection';
import type { VaultEntrySummary } from './vaultApi';

async function typeInto(element: HTMLInputElement | HTMLTextAreaElement | null, value: string) {
  if (element === null) throw new Error('no such field');
  const proto = element instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  await act(async () => {
    Object.getOwnPropertyDescriptor(proto, 'value')!.set!.call(element, value);
    element.dispatchEvent(new Event('input', { bubbles: true }));
  });
}
async function choose(element: HTMLSelectElement | null, value: string) {
  if (element === null) throw new Error('no such select');
  await act(async () => {
    element.value = value;
    element.dispatchEvent(new Event('change', { bubbles: true }));
  });
}
async function click(element: Element | null | undefined) {
  if (element === null || element === undefined) throw new Error('no such element');
  await act(async () => (element as HTMLElement).click());
  await settle();
}
const button = (root: HTMLElement, text: string) =>
  [...root.querySelectorAll('button')].find((node) => node.textContent?.trim() === text) ?? null;
const labelled = (root: HTMLElement, text: string) =>
  [...root.querySelectorAll('label')].find((node) => node.querySelector('span')?.textContent === text)?.querySelector('input') ?? null;

const summaries = (count: number, kind = 'api_credential'): VaultEntrySummary[] =>
  Array.from({ length: count }, (_, index) => ({
    vaultId: 'v1',
    itemId: `00000000-0000-4000-8000-${String(index).padStart(12, '0')}`,
    title: `Entry ${index}`,
    itemKind: kind,
    tags: index === 3 ? ['ops'] : [],
  }));

function backend(handlers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const all: Record<string, (args: Record<string, unknown>) => unknown> = {
    get_passwords_session_state: () => ({ unlocked: false, profileId: null, vaults: [] }),
    get_passwords_account_state: () => ({ account: 'exists' }),
    ...handlers,
  };
  return vi.fn(async (command: string, args: Record<string, unknown> = {}) => {
    const handler = all[command];
    if (handler === undefined) throw new Error(`unexpected ${command}`);
    return handler(args);
  }) as unknown as Invoke;
}

const vaultOne = { vaultId: 'v1', name: 'Personal', writable: true, itemCount: 21 };

async function unlocked(entries: VaultEntrySummary[], detail?: unknown) {
  const invoke = backend({
    unlock_passwords_vault: () => ({ vaults: [vaultOne] }),
    list_passwords_items: () => entries,
    get_passwords_item: () => detail,
  });
  const view = await render(<PasswordsSection invoke={invoke} />);
  await typeInto(view.container.querySelector('#vault-password'), 'pw');
  await click(button(view.container, 'Unlock vault'));
  return view;
}

describe('the locked view', () => {
  it('switches to Create your vault on HTTP 404 and keeps a wrong password in error style', async () => {
    let answer = 'Incorrect vault password.';
    const invoke = backend({
      unlock_passwords_vault: () => {
        throw answer;
      },
    });
    const { container } = await render(<PasswordsSection invoke={invoke} />);
    expect(container.querySelector('h2')?.textContent).toBe('Tavro Passwords');
    await typeInto(container.querySelector('#vault-password'), 'wrong');
    await click(button(container, 'Unlock vault'));
    expect(container.querySelector('[role="alert"]')?.textContent).toBe('Could not unlock vault: Incorrect vault password.');
    expect(container.querySelector('h3:not([id])')?.textContent).toBe('Unlock Tavro Passwords');
    expect(container.querySelector<HTMLInputElement>('#vault-password')?.value).toBe('');

    answer = 'Tavro Passwords request failed with HTTP 404 Not Found: {"error":"no vault account"}';
    await typeInto(container.querySelector('#vault-password'), 'pw');
    await click(button(container, 'Unlock vault'));
    expect([...container.querySelectorAll('h3')].map((node) => node.textContent)).toContain('Create your vault');
    expect(container.querySelector('[role="alert"]')?.textContent).toContain('HTTP 404');
  });

  it('opens on Create your vault for an account without one, and shows the new recovery key in sight and focused', async () => {
    const invoke = backend({
      get_passwords_account_state: () => ({ account: 'none' }),
      setup_passwords_vault: () => ({ vaults: [vaultOne], personalVaultId: 'v1', recoveryKeyDisplay: 'CCCC-DDDD' }),
      list_passwords_items: () => [],
    });
    const { container } = await render(<PasswordsSection invoke={invoke} />);
    await settle();
    expect([...container.querySelectorAll('h3')].map((node) => node.textContent)).toContain('Create your vault');
    expect(container.querySelector('[role="alert"]')).toBeNull();
    expect(invoke).not.toHaveBeenCalledWith('unlock_passwords_vault', expect.anything());
    const scrolled = vi.fn();
    const original = HTMLElement.prototype.scrollIntoView;
    HTMLElement.prototype.scrollIntoView = scrolled;
    try {
      await typeInto(container.querySelector('#vault-new-password'), 'abcdeABC12');
      await typeInto(container.querySelector('#vault-confirm-password'), 'abcdeABC12');
      await click(button(container, 'Create vault'));
    } finally {
      HTMLElement.prototype.scrollIntoView = original;
    }
    const key = container.querySelector('[data-testid="passwords-recovery-key"]');
    expect(key?.textContent).toBe('CCCC-DDDD');
    expect(document.activeElement).toBe(key);
    expect(scrolled.mock.contexts).toContain(key);
  });

  it.each([
    ['a vault exists', { account: 'exists' }, null],
    ['the check fails', new Error('Could not reach Tavro Passwords to check for your vault. Check your connection, then try again.'), 'Could not reach Tavro Passwords to check for your vault. Check your connection, then try again.'],
  ])('offers the unlock when %s', async (_case, answer, problem) => {
    const invoke = backend({
      get_passwords_account_state: () => {
        if (answer instanceof Error) throw answer;
        return answer;
      },
    });
    const { container } = await render(<PasswordsSection invoke={invoke} />);
    await settle();
    expect(container.querySelector('h3:not([id])')?.textContent).toBe('Unlock Tavro Passwords');
    expect(container.querySelector('#vault-password')).not.toBeNull();
    expect(container.querySelector('[data-testid="passwords-account-problem"]')?.textContent ?? null).toBe(problem);
  });

  it('offers the unlock after a Lock of a session it found open, without asking the service again', async () => {
    const invoke = backend({
      get_passwords_session_state: () => ({ unlocked: true, profileId: 'p1', vaults: [vaultOne] }),
      list_passwords_items: () => [],
      lock_passwords_vault: () => null,
    });
    const { container } = await render(<PasswordsSection invoke={invoke} />);
    await settle();
    await click(button(container, 'Lock'));
    expect(container.querySelector('#vault-password')).not.toBeNull();
    expect(invoke).not.toHaveBeenCalledWith('get_passwords_account_state');
  });

  it('counts the entries it lists, not the number the unlock gave', async () => {
    const view = await unlocked(summaries(2));
    expect(view.container.querySelector('.vault-header .vault-hint')?.textContent).toBe('2 entries · unlocked this session');
  });

  it('shows the setup hints and names the first failing check on the button', async () => {
    const { container } = await render(
      <PasswordsSection invoke={backend({ unlock_passwords_vault: () => Promise.reject('HTTP 404') })} />,
    );
    await typeInto(container.querySelector('#vault-password'), 'pw');
    await click(button(container, 'Unlock vault'));
    const create = () => button(container, 'Create vault')!;
    await typeInto(container.querySelector('#vault-new-password'), 'abc');
    expect(container.textContent).toContain('Use at least 8 characters.');
    expect(create().title).toBe('Use at least 8 characters');
    await typeInto(container.querySelector('#vault-new-password'), 'abcdefgh');
    expect(container.textContent).toContain('Use a stronger password (38 estimated bits).');
    expect(create().title).toBe('Use a stronger password (60+ estimated bits)');
    await typeInto(container.querySelector('#vault-new-password'), 'abcdeABC12');
    await typeInto(container.querySelector('#vault-confirm-password'), 'abcdeABC1');
    expect(container.textContent).toContain('Passwords do not match yet.');
    expect(create().title).toBe('Passwords must match');
    await typeInto(container.querySelector('#vault-confirm-password'), 'abcdeABC12');
    expect(create().disabled).toBe(false);
  });

  it('keeps a recovery key of a setup that could not unlock through the unlock, until it is saved', async () => {
    const unlocks = [() => Promise.reject('HTTP 404'), () => ({ vaults: [vaultOne] })];
    const invoke = backend({
      unlock_passwords_vault: () => unlocks.shift()!(),
      setup_passwords_vault: () => ({ vaults: [], personalVaultId: 'p', recoveryKeyDisplay: 'AAAA-BBBB' }),
      list_passwords_items: () => [],
      lock_passwords_vault: () => null,
    });
    const { container } = await render(
      <SettingsFrame bodies={{ keys: <PasswordsSection invoke={invoke} />, general: <p>General body</p> }} policy={null} resetAll={() => undefined} />,
    );
    await click(container.querySelector('[data-testid="settings-section-keys"]'));
    await typeInto(container.querySelector('#vault-password'), 'pw');
    await click(button(container, 'Unlock vault'));
    await typeInto(container.querySelector('#vault-new-password'), 'abcdeABC12');
    await typeInto(container.querySelector('#vault-confirm-password'), 'abcdeABC12');
    await click(button(container, 'Create vault'));
    expect(container.querySelector('[data-testid="passwords-recovery-key"]')?.textContent).toBe('AAAA-BBBB');
    expect(container.textContent).toContain('Vault created. Save your recovery key, then unlock your vault.');
    expect(settingsLeaveText()).toBe(kRecoveryKeyLeaveText);
    // The account exists: the view unlocks it and offers no second setup.
    expect(container.querySelector('#vault-password')).not.toBeNull();
    expect(container.querySelector('#vault-new-password')).toBeNull();
    expect(button(container, 'Create vault')).toBeNull();
    await typeInto(container.querySelector('#vault-password'), 'abcdeABC12');
    await click(button(container, 'Unlock vault'));
    expect(container.querySelector('[data-testid="passwords-recovery-key"]')?.textContent).toBe('AAAA-BBBB');
    expect(settingsLeaveText()).toBe(kRecoveryKeyLeaveText);
    // Lock asks first; staying keeps everything.
    await click(button(container, 'Lock'));
    expect(document.body.textContent).toContain(kRecoveryKeyLeaveText);
    await click(button(document.body, 'Stay'));
    expect(invoke).not.toHaveBeenCalledWith('lock_passwords_vault', expect.anything());
    expect(container.querySelector('[data-testid="passwords-recovery-key"]')).not.toBeNull();
    await click(button(container, 'I have saved it'));
    expect(container.querySelector('[data-testid="passwords-recovery-key"]')).toBeNull();
    expect(settingsLeaveText()).toBeNull();
  });

  it('drops a held recovery key only with a Lock the user confirms', async () => {
    const invoke = backend({
      setup_passwords_vault: () => ({ vaults: [vaultOne], personalVaultId: 'v1', recoveryKeyDisplay: 'KEY-2' }),
      unlock_passwords_vault: () => Promise.reject('setup required'),
      list_passwords_items: () => [],
      lock_passwords_vault: () => null,
    });
    const { container } = await render(<PasswordsSection invoke={invoke} />);
    await typeInto(container.querySelector('#vault-password'), 'pw');
    await click(button(container, 'Unlock vault'));
    await typeInto(container.querySelector('#vault-new-password'), 'abcdeABC12');
    await typeInto(container.querySelector('#vault-confirm-password'), 'abcdeABC12');
    await click(button(container, 'Create vault'));
    await click(button(container, 'Lock'));
    await click(button(document.body, 'Lock anyway'));
    expect(container.querySelector('#vault-password')).not.toBeNull();
    expect(container.querySelector('[data-testid="passwords-recovery-key"]')).toBeNull();
  });
});

describe('the entry list', () => {
  it('lists 20 entries and puts 21 behind the search', async () => {
    const twenty = await unlocked(summaries(20));
    expect(twenty.container.querySelectorAll('.vault-entry')).toHaveLength(20);
    expect(twenty.container.querySelector('[data-testid="passwords-vault-search"]')).toBeNull();
    await twenty.unmount();

    const { container } = await unlocked(summaries(21));
    const search = container.querySelector<HTMLInputElement>('[data-testid="passwords-vault-search"]')!;
    expect(search.placeholder).toBe('Search 21 entries');
    expect(container.querySelectorAll('.vault-entry')).toHaveLength(0);
    await typeInto(search, 'entry');
    const options = () => [...container.querySelectorAll('[role="option"]')].map((node) => node.id);
    expect(container.textContent).toContain('21 matches · Showing first 12');
    expect(search.getAttribute('aria-expanded')).toBe('true');
    expect(search.getAttribute('aria-activedescendant')).toBe(options()[0]);
    await pressKey(search, { key: 'ArrowUp' });
    expect(search.getAttribute('aria-activedescendant')).toBe(options()[options().length - 1]);
    await pressKey(search, { key: 'ArrowDown' });
    expect(search.getAttribute('aria-activedescendant')).toBe(options()[0]);
    const escape = await pressKey(search, { key: 'Escape' });
    expect(escape.defaultPrevented).toBe(true);
    expect(search.value).toBe('');
    const again = await pressKey(search, { key: 'Escape' });
    expect(again.defaultPrevented).toBe(false);
    await typeInto(search, 'zzz');
    expect(container.textContent).toContain('No entries match “zzz”.');
  });

  it('opens a match with Enter, and a secure note opens read-only', async () => {
    const note = { vaultId: 'v1', itemId: 'n', title: 'Entry 5', itemKind: 'secure_note', fields: [] };
    const { container } = await unlocked(summaries(21), note);
    const search = container.querySelector<HTMLInputElement>('[data-testid="passwords-vault-search"]')!;
    await typeInto(search, 'entry 5');
    await pressKey(search, { key: 'Enter' });
    expect(search.value).toBe('Entry 5');
    expect(container.textContent).toContain('Edit vault entry');
    const save = button(container, 'Save changes')!;
    expect(save.disabled).toBe(true);
    expect(save.title).toBe('Only login and API credential entries can be edited here');
    expect(labelled(container, 'Entry title')?.readOnly).toBe(true);
  });

  it('fills a new entry from the Kraken template', async () => {
    const { container } = await unlocked(summaries(2));
    await click(button(container, 'New entry'));
    await choose(container.querySelector<HTMLSelectElement>('.vault-editor select'), 'kraken');
    expect(labelled(container, 'Entry title')?.value).toBe('Kraken credential');
    const names = [...container.querySelectorAll<HTMLInputElement>('input[aria-label="Field name"]')].map((input) => input.value);
    expect(names).toEqual(['KRAKEN_API_KEY', 'KRAKEN_API_SECRET']);
    expect(button(container, 'Save entry')?.title).toBe('Fill in every field value');
  });
});

describe('the save check', () => {
  const base = { unlocked: true, writable: true, busy: false, editable: true, variableMode: true, title: 'T', rows: [{ name: 'A', value: 'v' }] };
  it.each([
    ['locked', { unlocked: false }, 'Unlock your vault first'],
    ['read-only vault', { writable: false }, 'Select a writable vault'],
    ['busy', { busy: true }, 'Vault is busy'],
    ['not editable', { editable: false }, 'Only login and API credential entries can be edited here'],
    ['blank title', { title: '  ' }, 'Add a title'],
    ['no named row', { rows: [{ name: ' ', value: 'v' }] }, 'Add at least one field'],
    ['a bad env var', { rows: [{ name: 'MY-KEY', value: 'v' }] }, 'Field names must be valid env vars'],
    ['a login label passes the env rule', { variableMode: false, rows: [{ name: 'Recovery code', value: 'v' }] }, null],
    ['api_key beside API_KEY', { rows: [{ name: 'api_key', value: 'a' }, { name: 'API_KEY', value: 'b' }] }, 'Field names must be unique'],
    ['a blank value', { rows: [{ name: 'A', value: '  ' }] }, 'Fill in every field value'],
  ])('%s', (_label, change, problem) => {
    expect(saveProblem({ ...base, ...change })).toBe(problem);
  });
});

describe('leaving with a recovery key on screen', () => {
  it('asks before another section is shown', async () => {
    const invoke = backend({
      setup_passwords_vault: () => ({ vaults: [vaultOne], personalVaultId: 'v1', recoveryKeyDisplay: 'KEY-1' }),
      unlock_passwords_vault: () => Promise.reject('setup required'),
      list_passwords_items: () => [],
    });
    const { container } = await render(
      <SettingsFrame
        bodies={{ keys: <PasswordsSection invoke={invoke} />, general: <p>General body</p> }}
        policy={null}
        resetAll={() => undefined}
      />,
    );
    await click(container.querySelector('[data-testid="settings-section-keys"]'));
    await typeInto(container.querySelector('#vault-password'), 'pw');
    await click(button(container, 'Unlock vault'));
    await typeInto(container.querySelector('#vault-new-password'), 'abcdeABC12');
    await typeInto(container.querySelector('#vault-confirm-password'), 'abcdeABC12');
    await click(button(container, 'Create vault'));
    expect(settingsLeaveText()).toBe(kRecoveryKeyLeaveText);
    await click(container.querySelector('[data-testid="settings-section-general"]'));
    expect(document.body.textContent).toContain(kRecoveryKeyLeaveText);
    await click(button(document.body, 'Stay'));
    expect(container.querySelector('[data-settings-section]')?.getAttribute('data-settings-section')).toBe('keys');
    await click(container.querySelector('[data-testid="settings-section-general"]'));
    await click(button(document.body, 'Leave'));
    expect(container.querySelector('[data-settings-section]')?.getAttribute('data-settings-section')).toBe('general');
    expect(settingsLeaveText()).toBeNull();
  });
});
