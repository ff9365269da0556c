// @vitest-environment happy-dom
// The accounts-from-vault dialog on a mocked invoke and sign-in: the field rules, one account at a
// time with a failed one not stopping the next, and Close during a run doing nothing.
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import type { Invoke } from '../bridge/invoke';
import type { VerifiedLogin } from '../auth/signIn';
import { render, settle } from '../test/render';
import { kNeedsEmailAndPassword, loginOfFields, VaultAccountImport } from './VaultAccountImport';

describe('the login of an entry', () => {
  it.each([
    ['email and password', [{ name: ' Email ', value: 'a@b.test' }, { name: 'Password', value: 'pw' }], { email: 'a@b.test', password: 'pw' }],
    ['username stands in for the email', [{ name: 'username', value: 'a@b.test' }, { name: 'Tavro Password', value: 'pw' }], { email: 'a@b.test', password: 'pw' }],
    ['the first of the names wins', [{ name: 'login', value: 'x@y.test' }, { name: 'email', value: 'a@b.test' }, { name: 'password', value: 'p' }], { email: 'a@b.test', password: 'p' }],
    ['no "@"', [{ name: 'username', value: 'vera' }, { name: 'password', value: 'pw' }], null],
    ['no password', [{ name: 'email', value: 'a@b.test' }], null],
  ])('%s', (_label, fields, login) => {
    expect(loginOfFields(fields)).toEqual(login);
  });
});

async function typeInto(element: HTMLInputElement | null, value: string) {
  if (element === null) throw new Error('no such field');
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(element, value);
    element.dispatchEvent(new Event('input', { bubbles: true }));
  });
}
async function click(element: Element | null | undefined) {
  if (element === null || element === undefined) throw new Error('no such element');
  await act(async () => (element as HTMLElement).click());
  await settle();
}
const button = (text: string) => [...document.querySelectorAll('button')].find((node) => node.textContent?.trim() === text) ?? null;

describe('the accounts-from-vault dialog', () => {
  it('fails an entry without an email and goes on; Close during a run does nothing, then locks', async () => {
    const fields: Record<string, { name: string; value: string }[]> = {
      bad: [{ name: 'username', value: 'no-at-sign' }, { name: 'password', value: 'pw1' }],
      good: [{ name: 'email', value: 'ana@vault.test' }, { name: 'password', value: 'pw2' }],
    };
    const calls: string[] = [];
    let releaseProvision: () => void = () => undefined;
    const invoke = vi.fn(async (command: string, args: Record<string, unknown> = {}) => {
      calls.push(command);
      if (command === 'unlock_passwords_vault') return { vaults: [{ vaultId: 'v', name: 'P', writable: true, itemCount: 3 }] };
      if (command === 'list_passwords_items')
        return [
          { vaultId: 'v', itemId: 'bad', title: 'Bad', itemKind: 'login', tags: [] },
          { vaultId: 'v', itemId: 'good', title: 'Good', itemKind: 'login', tags: [] },
          { vaultId: 'v', itemId: 'broken', title: 'Broken', itemKind: 'login', tags: [], decryptError: true },
        ];
      if (command === 'get_passwords_item') return { vaultId: 'v', itemId: args.itemId, title: '', itemKind: 'login', fields: fields[String(args.itemId)] };
      if (command === 'lock_passwords_vault') return null;
      throw new Error(command);
    }) as unknown as Invoke;
    const login: VerifiedLogin = {
      accessToken: 'a',
      refreshToken: 'r',
      sessionId: null,
      user: { id: 'u', email: 'ana@vault.test', name: 'Ana', avatarUrl: null },
      workspaces: [{ id: 'w1', name: 'Personal', isPersonal: true }, { id: 'w2', name: 'Team', isPersonal: false }],
    };
    const verify = vi.fn(async () => login);
    const provision = vi.fn(() => new Promise<unknown>((resolve) => (releaseProvision = () => resolve(null))));
    const onClose = vi.fn();
    await render(<VaultAccountImport invoke={invoke} flows={{ verifyPasswordLogin: verify, provisionVerifiedProfile: provision }} onClose={onClose} />);
    await typeInto(document.querySelector<HTMLInputElement>('input[type="password"]'), 'master');
    await click(button('Unlock vault'));
    const box = (id: string) => document.querySelector<HTMLInputElement>(`li[data-item-id="${id}"] input[type="checkbox"]`)!;
    expect(box('broken').disabled).toBe(true);
    expect(document.querySelector('li[data-item-id="broken"]')?.textContent).toContain('Could not decrypt');
    await click(box('bad'));
    await click(box('good'));
    await click(button('Add 2 selected'));
    expect(document.querySelector('li[data-item-id="bad"]')?.textContent).toContain(kNeedsEmailAndPassword);
    expect(verify).toHaveBeenCalledWith('ana@vault.test', 'pw2');
    expect(provision).toHaveBeenCalledWith(login, login.workspaces[1], { activate: false });
    await click(button('Close'));
    expect(onClose).not.toHaveBeenCalled();
    await act(async () => releaseProvision());
    await settle();
    expect(document.querySelector('li[data-item-id="good"]')?.textContent).toContain('Ready · Team');
    await click(button('Close'));
    expect(calls.at(-1)).toBe('lock_passwords_vault');
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('says so when the unlock finds no vault, and Close still locks', async () => {
    const calls: string[] = [];
    const invoke = vi.fn(async (command: string) => {
      calls.push(command);
      if (command === 'unlock_passwords_vault') return { vaults: [] };
      if (command === 'lock_passwords_vault') return null;
      throw new Error(command);
    }) as unknown as Invoke;
    const onClose = vi.fn();
    await render(<VaultAccountImport invoke={invoke} flows={{ verifyPasswordLogin: vi.fn(), provisionVerifiedProfile: vi.fn() }} onClose={onClose} />);
    await typeInto(document.querySelector<HTMLInputElement>('input[type="password"]'), 'master');
    await click(button('Unlock vault'));
    expect(document.body.textContent).toContain('No vaults are available for this account.');
    await click(button('Close'));
    expect(calls.at(-1)).toBe('lock_passwords_vault');
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
