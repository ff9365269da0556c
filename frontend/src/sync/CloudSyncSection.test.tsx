// @vitest-environment happy-dom
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { createStore } from 'zustand/vanilla';
import { render, settle } from '../test/render';
import { CloudSyncSection, kManualSyncFailed, kWipeFailed, kWipedText, type CloudSyncDeps } from './CloudSyncSection';
import { kSyncFailedText, type SyncStatus } from './historySync';
import { createConversationErasure, type ConversationErasureDeps } from './conversationErasure';
import { deferred } from '../test/testBridge';

function section(initial: Record<string, unknown> = {}, sync: Partial<CloudSyncDeps['sync']> = {}) {
  const store = createStore<{ app: Record<string, unknown> }>()(() => ({
    app: { historySyncEnabled: true, historySyncLastSyncedAt: null, historySyncDestinations: {}, ...initial },
  }));
  const deps = {
    settings: {
      store: store as never,
      set: vi.fn(async (key: string, value: unknown) => store.setState({ app: { ...store.getState().app, [key]: value } })),
    },
    sync: {
      historySyncDestinationFor: vi.fn(() => ({ projectId: 'proj-1', branchId: 'br-1', databaseName: 'tavro_desktop_history' })),
      runHistorySyncNow: vi.fn(async () => ({ pushed: 3, pulled: 1, backfilled: 2, queued: 0, conflicts: 4 })),
      startHistorySync: vi.fn(),
      stopAllHistorySyncWorkers: vi.fn(),
      wipeHistorySyncRemote: vi.fn(async () => {}),
      status: createStore<Record<string, SyncStatus>>()(() => ({})),
      ...sync,
    },
    profileId: 'A',
  };
  return { deps, store };
}

const click = async (element: Element | null | undefined) => {
  await act(async () => (element as HTMLElement).click());
  await settle();
};
const type = async (input: HTMLInputElement, text: string) => {
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(input, text);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
};
const byTestId = (container: HTMLElement, id: string) => container.querySelector<HTMLElement>(`[data-testid="${id}"]`);

describe('the Cloud Sync section', () => {
  it('runs a sync and shows its counts and conflicts', async () => {
    const { deps } = section();
    const { container } = await render(<CloudSyncSection deps={deps} />);
    expect(container.textContent).toContain('Keep durable chat and meeting history mirrored to TavroDB.');
    expect(byTestId(container, 'cloud-sync-status')?.textContent).toBe('Not synced yet.');
    expect(byTestId(container, 'cloud-sync-project')?.textContent).toBe('Project: proj-1');
    await click(byTestId(container, 'cloud-sync-now'));
    expect(byTestId(container, 'cloud-sync-message')?.textContent).toBe('Pushed 3, pulled 1, backfilled 2, queued 0.');
    expect(container.textContent).toContain('Conflicts waiting: 4');
  });

  it('shows a failure and disables "Sync Now" while sync is off', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const { deps } = section({}, { runHistorySyncNow: vi.fn(async () => Promise.reject(new Error('no route'))) });
    const { container } = await render(<CloudSyncSection deps={deps} />);
    await click(byTestId(container, 'cloud-sync-now'));
    expect(byTestId(container, 'cloud-sync-message')?.textContent).toBe(kManualSyncFailed);
    expect(container.textContent).not.toContain('no route');
    await click(container.querySelector('input[data-setting="historySyncEnabled"]'));
    expect(deps.sync.stopAllHistorySyncWorkers).toHaveBeenCalled();
    expect((byTestId(container, 'cloud-sync-now') as HTMLButtonElement).disabled).toBe(true);
  });

  it('turning sync on starts the worker and runs a manual sync', async () => {
    const { deps } = section({ historySyncEnabled: false });
    const { container } = await render(<CloudSyncSection deps={deps} />);
    await click(container.querySelector('input[data-setting="historySyncEnabled"]'));
    expect(deps.settings.set).toHaveBeenCalledWith('historySyncEnabled', true);
    expect(deps.sync.startHistorySync).toHaveBeenCalled();
    expect(deps.sync.runHistorySyncNow).toHaveBeenCalled();
  });

  it('enables "Wipe" only for the exact database name, then wipes with sync off first', async () => {
    const order: string[] = [];
    const { deps, store } = section(
      {},
      {
        stopAllHistorySyncWorkers: vi.fn(() => order.push('stop')),
        wipeHistorySyncRemote: vi.fn(async () => {
          order.push(`wipe:${String(store.getState().app.historySyncEnabled)}`);
        }),
      },
    );
    const { container } = await render(<CloudSyncSection deps={deps} />);
    const input = byTestId(container, 'cloud-sync-wipe-input') as HTMLInputElement;
    const wipe = byTestId(container, 'cloud-sync-wipe') as HTMLButtonElement;
    // Empty until typed: the word to type is in the field's name, not drawn inside it.
    expect(input.placeholder).toBe('');
    expect(input.getAttribute('aria-label')).toBe('Type tavro_desktop_history to confirm the wipe');
    for (const typed of ['', 'Tavro_desktop_history', 'tavro_desktop_history ', ' tavro_desktop_history']) {
      await type(input, typed);
      expect(wipe.disabled).toBe(true);
    }
    await type(input, 'tavro_desktop_history');
    expect(wipe.disabled).toBe(false);
    await click(wipe);
    expect(order).toEqual(['stop', 'wipe:false']);
    expect(deps.sync.wipeHistorySyncRemote).toHaveBeenCalledWith('tavro_desktop_history');
    expect(byTestId(container, 'cloud-sync-message')?.textContent).toBe(kWipedText);
    expect(input.value).toBe('');
    expect(store.getState().app.historySyncEnabled).toBe(false);
  });

  it('a failed wipe shows its text and leaves sync off', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const { deps, store } = section({}, { wipeHistorySyncRemote: vi.fn(async () => Promise.reject(new Error('refused'))) });
    const { container } = await render(<CloudSyncSection deps={deps} />);
    await type(byTestId(container, 'cloud-sync-wipe-input') as HTMLInputElement, 'tavro_desktop_history');
    await click(byTestId(container, 'cloud-sync-wipe'));
    expect(byTestId(container, 'cloud-sync-message')?.textContent).toBe(kWipeFailed);
    expect(store.getState().app.historySyncEnabled).toBe(false);
  });

  it('without a destination names the default database and says it is created at the first sync', async () => {
    const { deps } = section({ historySyncLastSyncedAt: 1_700_000_000_000 }, { historySyncDestinationFor: vi.fn(() => null) });
    const { container } = await render(<CloudSyncSection deps={deps} />);
    expect(container.textContent).toContain('and database tavro_desktop_history');
    expect(byTestId(container, 'cloud-sync-branch')?.textContent).toBe('Branch: Created at the first sync');
    expect(byTestId(container, 'cloud-sync-project')?.textContent).toBe('Project: Created at the first sync');
    expect(byTestId(container, 'cloud-sync-status')?.textContent).toMatch(/^Last synced: /);
  });
});

describe('the Cloud Sync status', () => {
  const retryAt = new Date(2026, 0, 2, 14, 5).getTime();
  it.each([
    ['a run in flight', { running: true, failure: kSyncFailedText, retryAt }, /^Syncing…$/],
    [
      'a failed scheduled run',
      { running: false, failure: kSyncFailedText, retryAt },
      new RegExp(`^The last sync did not finish: .* It tries again at ${new Date(retryAt).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' })}\\.$`),
    ],
    ['a failed manual run', { running: false, failure: kSyncFailedText, retryAt: null }, /^The last sync did not finish: [^.]*\. Check your connection and that you are signed in\.$/],
    ['no run yet', { running: false, failure: null, retryAt: null }, /^Not synced yet\.$/],
  ])('for %s', async (_name, state, shown) => {
    const status = createStore<Record<string, SyncStatus>>()(() => ({ A: state }));
    const { deps } = section({}, { status });
    const { container } = await render(<CloudSyncSection deps={deps} />);
    expect(byTestId(container, 'cloud-sync-status')?.textContent).toMatch(shown);
  });

  it('follows the status store as a run starts and ends', async () => {
    const status = createStore<Record<string, SyncStatus>>()(() => ({}));
    const { deps } = section({}, { status });
    const { container } = await render(<CloudSyncSection deps={deps} />);
    await act(async () => status.setState({ A: { running: true, failure: null, retryAt: null } }));
    expect(byTestId(container, 'cloud-sync-status')?.textContent).toBe('Syncing…');
    await act(async () => status.setState({ A: { running: false, failure: kSyncFailedText, retryAt: null } }));
    expect(byTestId(container, 'cloud-sync-status')?.textContent).toBe(kSyncFailedText);
  });
});

describe('the erasure block', () => {
  const kTen = [
    'local_chat_db', 'meeting_recordings', 'transcript_search_index', 'conversation_index', 'cli_transcripts',
    'tool_authorization_db', 'remote_history_schema', 'cloud_memories', 'cloud_meeting_notes', 'claude_agent_preferences',
  ].map((target) => ({ target, status: target === 'remote_history_schema' ? 'delegated' : 'ok', detail: target === 'remote_history_schema' ? 'Use "Wipe Remote Copy".' : 'raw detail' }));

  function withErasure(overrides: Partial<ConversationErasureDeps> = {}) {
    const { deps } = section();
    const erasureDeps: ConversationErasureDeps = {
      confirm: vi.fn(async () => true),
      clearAllHistory: vi.fn(async () => {}),
      stopSyncForErasure: vi.fn(async () => {}),
      eraseAllConversationData: vi.fn(async () => kTen),
      conversationIds: () => ['c1'],
      forgetConversations: vi.fn(async () => {}),
      ...overrides,
    };
    return { deps: { ...deps, erasure: createConversationErasure(erasureDeps) }, erasureDeps };
  }

  it('lists the ten reports in their order, one plain line each', async () => {
    const { deps } = withErasure();
    const { container } = await render(<CloudSyncSection deps={deps} />);
    await click(byTestId(container, 'erase-all-data'));
    const lines = [...container.querySelectorAll('[data-testid="erasure-reports"] li')];
    expect(lines.map((line) => line.getAttribute('data-target'))).toEqual(kTen.map((r) => r.target));
    expect(lines[0]!.textContent).toBe('Conversations on this device: erased.');
    expect(lines[6]!.textContent).toBe('Remote history copy: Use "Wipe Remote Copy".');
    expect(container.textContent).not.toContain('raw detail');
  });

  it('a failed Clear all says so in plain words and a second press while it runs starts nothing', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const answer = deferred<void>();
    const { deps, erasureDeps } = withErasure({ clearAllHistory: vi.fn(() => answer.promise) });
    const { container } = await render(<CloudSyncSection deps={deps} />);
    const press = byTestId(container, 'clear-all-history') as HTMLButtonElement;
    await act(async () => press.click());
    await act(async () => press.click());
    answer.reject(new Error('clear_all_history: database is locked'));
    await settle();
    expect(erasureDeps.clearAllHistory).toHaveBeenCalledTimes(1);
    expect(byTestId(container, 'erasure-message')?.textContent).toBe('Could not delete the chat history. Nothing was removed; try again.');
    expect(press.disabled).toBe(false);
  });
});
