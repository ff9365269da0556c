// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import wireText from '../../../tests/support/passwords_wire.json?raw';
import type { Invoke } from '../bridge/invoke';
import { createVaultStore, kInactivityLimitMs, kKeptRecoveryKeyMessage, kSessionClearedEvent, selectedVault } from './vaultStore';
import type { VaultEntryDetail, VaultEntrySummary, VaultSummary } from './vaultApi';

// The backend's answers as its own tests see them (tests/support/passwords_wire.json).
const wire = JSON.parse(wireText) as {
  listItems: { answer: VaultEntrySummary[] };
  getItem: { answer: VaultEntryDetail };
  saveApiCredential: { answer: { vaultId: string; itemId: string; references: Record<string, string> } };
};

const vault = (vaultId: string, writable = true, name = vaultId): VaultSummary => ({ vaultId, name, writable, itemCount: 0 });
const wireVault = wire.listItems.answer[0]!.vaultId;

interface Deferred<T> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (error: unknown) => void;
}
function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

type Handler = (args: Record<string, unknown>) => unknown;
function fakeInvoke(handlers: Record<string, Handler>) {
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  const invoke = vi.fn(async (command: string, args: Record<string, unknown> = {}) => {
    calls.push({ command, args });
    const handler = handlers[command];
    if (handler === undefined) throw new Error(`unexpected ${command}`);
    return handler(args);
  }) as unknown as Invoke;
  return { invoke, calls, named: (command: string) => calls.filter((call) => call.command === command) };
}

describe('vault store', () => {
  it('drops a late entry when another vault was selected meanwhile', async () => {
    const entry = deferred<VaultEntryDetail>();
    const backend = fakeInvoke({
      unlock_passwords_vault: () => ({ vaults: [vault(wireVault), vault('other')] }),
      list_passwords_items: () => wire.listItems.answer,
      get_passwords_item: () => entry.promise,
    });
    const store = createVaultStore(backend.invoke);
    await store.getState().unlock('pw');
    const opening = store.getState().openEntry(wire.listItems.answer[0]!);
    await store.getState().selectVault('other');
    entry.resolve(wire.getItem.answer);
    await opening;
    expect(store.getState().openedEntry).toBeNull();
    expect(store.getState().selectedVaultId).toBe('other');
  });

  it('drops a late entry list of the previously selected vault', async () => {
    const first = deferred<VaultEntrySummary[]>();
    let lists = 0;
    const backend = fakeInvoke({
      unlock_passwords_vault: () => ({ vaults: [vault('a'), vault('b')] }),
      list_passwords_items: (args) => {
        lists += 1;
        if (lists === 1) return [];
        return args.vaultId === 'a' ? first.promise : [{ ...wire.listItems.answer[0]!, vaultId: 'b' }];
      },
    });
    const store = createVaultStore(backend.invoke);
    await store.getState().unlock('pw');
    const slow = store.getState().selectVault('a');
    await store.getState().selectVault('b');
    first.resolve(wire.listItems.answer);
    await slow;
    expect(store.getState().entries.map((entry) => entry.vaultId)).toEqual(['b']);
  });

  it('selects a created vault without a listing call, or the first writable one', async () => {
    let created = [vault('old'), vault('new', true, 'Work')];
    const backend = fakeInvoke({
      unlock_passwords_vault: () => ({ vaults: [vault('old')] }),
      list_passwords_items: () => [],
      create_passwords_vault: () => ({ vaults: created }),
    });
    const store = createVaultStore(backend.invoke);
    await store.getState().unlock('pw');
    const listsBefore = backend.named('list_passwords_items').length;
    expect(await store.getState().createVault({ name: 'Work', description: '  ' })).toBe(true);
    expect(store.getState().selectedVaultId).toBe('new');
    expect(store.getState().message).toBe('Created vault "Work".');
    expect(backend.named('list_passwords_items').length).toBe(listsBefore);
    expect(backend.named('create_passwords_vault')[0]!.args).toEqual({ request: { name: 'Work' } });

    created = [vault('ro', false), vault('old'), vault('new')];
    const again = createVaultStore(
      fakeInvoke({
        unlock_passwords_vault: () => ({ vaults: [vault('ro', false), vault('old'), vault('new')] }),
        list_passwords_items: () => [],
        create_passwords_vault: () => ({ vaults: created }),
      }).invoke,
    );
    await again.getState().unlock('pw');
    await again.getState().selectVault('new');
    await again.getState().createVault({ name: 'Lost' });
    expect(again.getState().selectedVaultId).toBe('old');
  });

  it('selects the personal vault after setup and holds the recovery key until it is saved', async () => {
    const backend = fakeInvoke({
      setup_passwords_vault: () => ({
        vaults: [vault('team'), vault('personal')],
        personalVaultId: 'personal',
        recoveryKeyDisplay: 'ABCD-EFGH',
      }),
      list_passwords_items: () => [],
    });
    const store = createVaultStore(backend.invoke);
    await store.getState().setup({ masterPassword: 'x', displayName: '', vaultName: 'Personal' });
    expect(store.getState()).toMatchObject({
      selectedVaultId: 'personal',
      recoveryKey: 'ABCD-EFGH',
      message: 'Vault created and unlocked for this desktop session.',
    });
    await store.getState().selectVault('team');
    expect(store.getState().recoveryKey).toBe('ABCD-EFGH');
    store.getState().acknowledgeRecoveryKey();
    expect(store.getState().recoveryKey).toBeNull();
  });

  it('keeps the recovery key of a setup whose unlock failed and stays locked', async () => {
    const store = createVaultStore(
      fakeInvoke({
        setup_passwords_vault: () => ({ vaults: [], personalVaultId: 'p', recoveryKeyDisplay: 'ONLY-COPY' }),
      }).invoke,
    );
    await store.getState().setup({ masterPassword: 'x', displayName: '', vaultName: 'Personal' });
    expect(store.getState()).toMatchObject({ vaults: [], recoveryKey: 'ONLY-COPY', message: kKeptRecoveryKeyMessage });
  });

  it('names the service of a save and replaces the reference lines with the returned ones', async () => {
    const backend = fakeInvoke({
      unlock_passwords_vault: () => ({ vaults: [vault(wireVault)] }),
      list_passwords_items: () => wire.listItems.answer,
      save_passwords_api_credential: () => wire.saveApiCredential.answer,
      get_passwords_item: () => wire.getItem.answer,
    });
    const store = createVaultStore(backend.invoke);
    await store.getState().unlock('pw');
    store.getState().setReferenceLines('OLD=tavro-secrets://x/y/z');
    await store.getState().saveEntry({ itemId: null, title: 'Poly', fields: [{ name: ' poly_secret ', value: 's' }, { name: 'KRAKEN_API_KEY', value: 'k' }] });
    expect(backend.named('save_passwords_api_credential')[0]!.args).toEqual({
      request: { vaultId: wireVault, itemId: null, title: 'Poly', serviceName: 'Polymarket', fields: [{ name: ' poly_secret ', value: 's' }, { name: 'KRAKEN_API_KEY', value: 'k' }] },
    });
    const references = wire.saveApiCredential.answer.references;
    expect(store.getState().referenceLines).toBe(Object.entries(references).map(([name, ref]) => `${name}=${ref}`).join('\n'));
    expect(store.getState().openedEntry).toEqual(wire.getItem.answer);
    expect(store.getState().message).toBe('Saved vault entry and filled the binding references.');

    await store.getState().saveEntry({ itemId: 'i', title: 'Other', fields: [{ name: 'DB_URL', value: 'v' }] });
    expect((backend.named('save_passwords_api_credential')[1]!.args.request as { serviceName: string }).serviceName).toBe('');
  });

  it('shows backend failures behind its own prefixes and keeps what it had', async () => {
    const store = createVaultStore(
      fakeInvoke({
        unlock_passwords_vault: () => {
          throw 'Incorrect vault password.';
        },
      }).invoke,
    );
    await store.getState().unlock('bad');
    expect(store.getState()).toMatchObject({ vaults: [], message: 'Could not unlock vault: Incorrect vault password.', busy: false });
  });

  it('shows an unlock that finds no vault as unlocked, with its message and the inactivity timer', async () => {
    vi.useFakeTimers();
    try {
      const backend = fakeInvoke({
        get_passwords_session_state: () => ({ unlocked: false, profileId: null, vaults: [] }),
        unlock_passwords_vault: () => ({ vaults: [] }),
        lock_passwords_vault: () => null,
      });
      const store = createVaultStore(backend.invoke);
      const detach = store.getState().attach();
      await store.getState().unlock('pw');
      expect(store.getState()).toMatchObject({ unlocked: true, vaults: [], message: 'No vaults are available for this account.' });
      expect(vi.getTimerCount()).toBe(1);
      await vi.advanceTimersByTimeAsync(kInactivityLimitMs);
      expect(backend.named('lock_passwords_vault')).toHaveLength(1);
      expect(store.getState().unlocked).toBe(false);
      detach();
    } finally {
      vi.useRealTimers();
    }
  });

  it('locks a dropped session at once and keeps a held recovery key', async () => {
    const listeners: Record<string, () => void> = {};
    const listen = vi.fn(async (event: string, callback: () => void) => {
      listeners[event] = callback;
      return () => delete listeners[event];
    });
    const store = createVaultStore(
      fakeInvoke({
        setup_passwords_vault: () => ({ vaults: [vault('p')], personalVaultId: 'p', recoveryKeyDisplay: 'KEY' }),
        list_passwords_items: () => wire.listItems.answer,
      }).invoke,
      listen as never,
    );
    await store.getState().setup({ masterPassword: 'x', displayName: '', vaultName: 'P' });
    store.getState().setGrantFormOpen(true);
    const detach = store.getState().attach();
    await Promise.resolve();
    listeners[kSessionClearedEvent]!();
    expect(store.getState()).toMatchObject({ vaults: [], entries: [], selectedVaultId: '', grantFormOpen: false, recoveryKey: 'KEY' });
    detach();
    expect(listeners[kSessionClearedEvent]).toBeUndefined();
  });
});

describe('vault store and the backend session state', () => {
  afterEach(() => vi.useRealTimers());

  const cases: {
    label: string;
    state: () => unknown;
    expected: Record<string, unknown>;
    timers: number;
  }[] = [
    { label: 'locked', state: () => ({ unlocked: false, profileId: null, vaults: [] }), expected: { unlocked: false, vaults: [], message: null }, timers: 0 },
    {
      label: 'unlocked',
      state: () => ({ unlocked: true, profileId: 'p', vaults: [vault(wireVault)], mcpAgentIdentityId: 'agent-1' }),
      expected: { unlocked: true, selectedVaultId: wireVault, entries: wire.listItems.answer, agent: { kind: 'shared', identityId: 'agent-1' } },
      timers: 1,
    },
    {
      label: 'unlocked without vaults',
      state: () => ({ unlocked: true, profileId: 'p', vaults: [], mcpAgentRefusal: { message: 'changed', keyChanged: true } }),
      expected: { unlocked: true, vaults: [], message: 'No vaults are available for this account.', agent: { kind: 'refused', message: 'changed', keyChanged: true } },
      timers: 1,
    },
    {
      label: 'failing',
      state: () => {
        throw 'state unavailable';
      },
      expected: { unlocked: false, vaults: [], message: 'Could not read the vault state: state unavailable' },
      timers: 0,
    },
  ];
  for (const c of cases) {
    it(`shows what the backend holds when it is shown: ${c.label}`, async () => {
      vi.useFakeTimers();
      const backend = fakeInvoke({ get_passwords_session_state: c.state, list_passwords_items: () => wire.listItems.answer });
      const store = createVaultStore(backend.invoke);
      const detach = store.getState().attach();
      await vi.advanceTimersByTimeAsync(0);
      expect(backend.named('get_passwords_session_state')).toHaveLength(1);
      expect(store.getState()).toMatchObject(c.expected);
      expect(vi.getTimerCount()).toBe(c.timers);
      detach();
    });
  }

  it('asks the backend again after every session-cleared event', async () => {
    const listeners: Record<string, () => void> = {};
    const listen = vi.fn(async (event: string, callback: () => void) => {
      listeners[event] = callback;
      return () => delete listeners[event];
    });
    let state: unknown = { unlocked: true, profileId: 'a', vaults: [vault('a-vault')] };
    const backend = fakeInvoke({ get_passwords_session_state: () => state, list_passwords_items: () => [] });
    const store = createVaultStore(backend.invoke, listen as never);
    const detach = store.getState().attach();
    await vi.waitFor(() => expect(store.getState().selectedVaultId).toBe('a-vault'));
    state = { unlocked: false, profileId: null, vaults: [] };
    listeners[kSessionClearedEvent]!();
    await vi.waitFor(() => expect(backend.named('get_passwords_session_state')).toHaveLength(2));
    expect(store.getState()).toMatchObject({ unlocked: false, vaults: [] });
    state = { unlocked: true, profileId: 'b', vaults: [vault('b-vault')] };
    listeners[kSessionClearedEvent]!();
    await vi.waitFor(() => expect(store.getState().selectedVaultId).toBe('b-vault'));
    detach();
  });

  it('shows a save whose reply lands after a vault switch nowhere', async () => {
    const saved = deferred<unknown>();
    const backend = fakeInvoke({
      unlock_passwords_vault: () => ({ vaults: [vault(wireVault), vault('other')] }),
      list_passwords_items: () => wire.listItems.answer,
      save_passwords_api_credential: () => saved.promise,
      get_passwords_item: () => wire.getItem.answer,
    });
    const store = createVaultStore(backend.invoke);
    await store.getState().unlock('pw');
    const saving = store.getState().saveEntry({ itemId: null, title: 'Kraken', fields: [{ name: 'KRAKEN_API_KEY', value: 'k' }] });
    await store.getState().selectVault('other');
    saved.resolve(wire.saveApiCredential.answer);
    await saving;
    expect(store.getState()).toMatchObject({ selectedVaultId: 'other', openedEntry: null, busy: false });
    expect(backend.named('get_passwords_item')).toHaveLength(0);
  });

  it('takes the agent access from each reply and trusts a changed key on request', async () => {
    const backend = fakeInvoke({
      unlock_passwords_vault: () => ({ vaults: [vault('v')], mcpAgentRefusal: { message: 'The key changed', keyChanged: true } }),
      list_passwords_items: () => [],
      trust_new_passwords_agent_key: () => ({ unlocked: true, profileId: 'p', vaults: [vault('v')] }),
    });
    const store = createVaultStore(backend.invoke);
    await store.getState().unlock('pw');
    expect(store.getState().agent).toEqual({ kind: 'refused', message: 'The key changed', keyChanged: true });
    await store.getState().trustNewAgentKey();
    expect(store.getState().agent).toEqual({ kind: 'none' });
    expect(store.getState().message).toBe('The new agent key will be trusted the next time you unlock the vault.');
  });
});

describe('vault store and a held recovery key', () => {
  afterEach(() => vi.useRealTimers());

  it('keeps it through an unlock, a failed second setup, a vault switch and the inactivity lock', async () => {
    vi.useFakeTimers();
    const backend = fakeInvoke({
      get_passwords_session_state: () => ({ unlocked: false, profileId: null, vaults: [] }),
      setup_passwords_vault: () => ({ vaults: [], personalVaultId: 'p', recoveryKeyDisplay: 'HELD-KEY' }),
      unlock_passwords_vault: () => ({ vaults: [vault('p'), vault('q')] }),
      list_passwords_items: () => [],
      lock_passwords_vault: () => null,
    });
    const store = createVaultStore(backend.invoke);
    const detach = store.getState().attach();
    await store.getState().setup({ masterPassword: 'x', displayName: '', vaultName: 'P' });
    expect(store.getState()).toMatchObject({ recoveryKey: 'HELD-KEY', message: kKeptRecoveryKeyMessage, unlocked: false });
    await store.getState().unlock('x');
    expect(store.getState()).toMatchObject({ recoveryKey: 'HELD-KEY', unlocked: true });
    await store.getState().selectVault('q');
    expect(store.getState().recoveryKey).toBe('HELD-KEY');
    await vi.advanceTimersByTimeAsync(kInactivityLimitMs);
    expect(backend.named('lock_passwords_vault')).toHaveLength(1);
    expect(store.getState()).toMatchObject({ recoveryKey: 'HELD-KEY', unlocked: false, message: 'Vault locked after inactivity.' });
    detach();
  });

  it('keeps it when a second setup is refused by the service', async () => {
    const backend = fakeInvoke({
      setup_passwords_vault: () => {
        throw 'Tavro Passwords request failed with HTTP 409 Conflict: {"error":"account exists"}';
      },
    });
    const store = createVaultStore(backend.invoke);
    store.setState({ recoveryKey: 'HELD-KEY' });
    await store.getState().setup({ masterPassword: 'x', displayName: '', vaultName: 'P' });
    expect(store.getState()).toMatchObject({
      recoveryKey: 'HELD-KEY',
      message: 'Could not create vault: Tavro Passwords request failed with HTTP 409 Conflict: {"error":"account exists"}',
    });
  });
});

describe('vault store inactivity lock', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const unlockedStore = async () => {
    const backend = fakeInvoke({
      unlock_passwords_vault: () => ({ vaults: [vault('v')] }),
      list_passwords_items: () => [],
      lock_passwords_vault: () => null,
    });
    const store = createVaultStore(backend.invoke);
    const detach = store.getState().attach();
    await store.getState().unlock('pw');
    return { store, backend, detach };
  };

  it('locks after four hours without input; input resets the clock', async () => {
    const { store, backend, detach } = await unlockedStore();
    await vi.advanceTimersByTimeAsync(kInactivityLimitMs - 1000);
    window.dispatchEvent(new Event('keydown'));
    await vi.advanceTimersByTimeAsync(kInactivityLimitMs - 1000);
    expect(backend.named('lock_passwords_vault')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1000);
    expect(backend.named('lock_passwords_vault')).toHaveLength(1);
    expect(store.getState()).toMatchObject({ vaults: [], message: 'Vault locked after inactivity.' });
    detach();
  });

  it('locks at once when the page comes back after four hidden hours', async () => {
    const { store, backend, detach } = await unlockedStore();
    const visibility = vi.spyOn(document, 'visibilityState', 'get');
    visibility.mockReturnValue('hidden');
    document.dispatchEvent(new Event('visibilitychange'));
    vi.setSystemTime(Date.now() + kInactivityLimitMs);
    visibility.mockReturnValue('visible');
    document.dispatchEvent(new Event('visibilitychange'));
    await vi.advanceTimersByTimeAsync(0);
    expect(backend.named('lock_passwords_vault')).toHaveLength(1);
    expect(store.getState().message).toBe('Vault locked after inactivity.');
    visibility.mockRestore();
    detach();
  });

  it('reports a lock the backend refused', async () => {
    const backend = fakeInvoke({
      unlock_passwords_vault: () => ({ vaults: [vault('v')] }),
      list_passwords_items: () => [],
      lock_passwords_vault: () => {
        throw 'busy';
      },
    });
    const store = createVaultStore(backend.invoke);
    const detach = store.getState().attach();
    await store.getState().unlock('pw');
    await vi.advanceTimersByTimeAsync(kInactivityLimitMs);
    expect(store.getState().message).toBe('Could not lock vault: busy');
    expect(selectedVault(store.getState())?.vaultId).toBe('v');
    detach();
    expect(vi.getTimerCount()).toBe(0);
  });

  it('Lock drops the recovery key and closes the grant form', async () => {
    const { store, detach } = await unlockedStore();
    store.setState({ recoveryKey: 'K' });
    store.getState().setGrantFormOpen(true);
    await store.getState().lock();
    expect(store.getState()).toMatchObject({ vaults: [], recoveryKey: null, grantFormOpen: false });
    expect(vi.getTimerCount()).toBe(0);
    detach();
  });
});
