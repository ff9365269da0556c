// @vitest-environment happy-dom
// The history search inside the desktop shell: its key opens the overlay in the shell's frame, a
// backend without the search commands answers with the semantic notice and no matches, and the
// query pays for no embedding then.
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { profile } from './profiles/testProfiles';
import type { ShellServices } from './shell/services';
import { createFakeDesktop, notAvailableYet, type FakeDesktop } from './test/fakeDesktop';
import { settle } from './test/render';
import { renderApp } from './testApp';

const desktop = vi.hoisted(() => ({ current: undefined as unknown as FakeDesktop }));
vi.mock('./bridge/native', async () => (await import('./test/fakeDesktop')).fakeDesktopModule(desktop));

let services: ShellServices;
let unmount = async () => {};
let fake: FakeDesktop;

beforeEach(() => {
  localStorage.clear();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'info').mockImplementation(() => {});
});

afterEach(async () => {
  vi.useRealTimers();
  await unmount();
  unmount = async () => {};
  vi.restoreAllMocks();
});

const overlay = () => document.querySelector<HTMLElement>('[role="dialog"][aria-label="Search history"]');

async function press(target: EventTarget, init: KeyboardEventInit) {
  await act(async () => void target.dispatchEvent(new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init })));
}

describe('history search in the desktop', () => {
  it('opens focused, embeds nothing while the backend cannot search by meaning, shows the notice and closes on Escape', async () => {
    fake = createFakeDesktop();
    desktop.current = fake;
    fake.registry.profiles = [profile('a')];
    fake.registry.activeId = 'a';
    // The backend's search index commands are not built yet: they answer the shared placeholder.
    for (const command of ['search_conversations_fts', 'search_conversations', 'backfill_conversation_fts', 'conversation_embedding_backlog']) {
      fake.handlers.set(command, () => {
        throw notAvailableYet(command);
      });
    }
    fake.vendor = (request) =>
      request.path === '/publishers/openai-embeddings/embeddings'
        ? { status: 200, body: { status: 200, body: { data: [{ embedding: [0.25, 0.5] }] } } }
        : { status: 404, body: { error: 'not found' } };
    ({ services, unmount } = await renderApp());
    for (let i = 0; i < 100 && services.boot.getState().loading; i++) await settle();

    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    await press(document.body, { key: 'H', ctrlKey: true, shiftKey: true });
    const frame = overlay();
    expect(frame).not.toBeNull();
    const field = frame!.querySelector<HTMLInputElement>('input[aria-label="Search history"]')!;
    expect(document.activeElement).toBe(field);
    expect(frame!.textContent).toContain('Type to search history.');

    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(field, 'hello world');
      field.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await act(async () => void (await vi.advanceTimersByTimeAsync(150)));
    for (let i = 0; i < 10; i++) await act(async () => void (await vi.advanceTimersByTimeAsync(1)));

    // The backend's semantic search is a placeholder: the query's embedding would buy nothing.
    expect(fake.requestsTo('/publishers/openai-embeddings/embeddings')).toHaveLength(0);
    expect(frame!.textContent).toContain('No matches.');
    expect(frame!.textContent).toContain('Semantic search unavailable: it is not available yet. Showing exact matches.');

    await press(field, { key: 'Escape' });
    expect(overlay()).toBeNull();
    expect(services.shell.getState().historySearchOpen).toBe(false);
  });
});

describe('the indexing backlog at start-up', () => {
  const kApprovedKey = 'tavro:conversationIndexApprovedChunks:a';

  async function startSignedIn(chunks: number, answer: string | null) {
    fake = createFakeDesktop();
    desktop.current = fake;
    fake.registry.profiles = [profile('a')];
    fake.registry.activeId = 'a';
    fake.secrets.set('token:a', 'access-a');
    fake.vendor = (request) =>
      request.path === '/auth/me'
        ? { status: 200, body: { data: { id: 'user-a', email: 'a@x.test', name: 'A' } } }
        : { status: 404, body: { error: 'not found' } };
    fake.handlers.set('backfill_conversation_fts', () => 0);
    fake.handlers.set('conversation_embedding_backlog', () => ({ chunks, chars: chunks * 100 }));
    fake.handlers.set('unembedded_conversation_chunks', () => []);
    // This vendor has no hosted databases: the memory interceptor's start would tell of that in a
    // message box of its own, so its switch is off here.
    fake.settings.set('settings.json/app', JSON.stringify({ claudeMemoryInterceptEnabled: false }));
    const asked: Record<string, unknown>[] = [];
    fake.handlers.set('plugin:dialog|message', (args) => {
      asked.push(args);
      return answer;
    });
    ({ services, unmount } = await renderApp());
    for (let i = 0; i < 100 && services.boot.getState().loading; i++) await settle();
    for (let i = 0; i < 10; i++) await settle();
    return asked;
  }
  const drained = () => fake.calls('unembedded_conversation_chunks').length > 0;
  const semanticSetting = () => JSON.parse(fake.settings.get('settings.json/app') ?? '{}').historySemanticSearchEnabled;

  it('indexes 50,000 pieces without asking', async () => {
    const asked = await startSignedIn(50_000, null);
    expect(asked).toEqual([]);
    await vi.waitFor(() => expect(drained()).toBe(true));
  });

  it('asks about 50,001 with the three answers, and indexes once approved', async () => {
    const asked = await startSignedIn(50_001, 'Index history');
    expect(asked).toEqual([
      {
        title: 'Make your chat history searchable by meaning?',
        message:
          'Tavro has 50001 pieces of chat history to index. This sends that text to OpenAI and costs about $0.10 from your VezarEvezu.\n\n' +
          'Private Chats and Privacy Mode conversations are never sent. Exact-match search works either way.',
        buttons: { yes: 'Index history', no: 'Turn off', cancel: 'Not now' },
      },
    ]);
    expect(localStorage.getItem(kApprovedKey)).toBe('50001');
    await vi.waitFor(() => expect(drained()).toBe(true));
  });

  it('leaves everything as it was on "Not now"', async () => {
    const asked = await startSignedIn(50_001, 'Not now');
    expect(asked).toHaveLength(1);
    await settle();
    expect(drained()).toBe(false);
    expect(localStorage.getItem(kApprovedKey)).toBeNull();
    expect(semanticSetting()).not.toBe(false);
  });

  it('switches search by meaning off on "Turn off"', async () => {
    const asked = await startSignedIn(50_001, 'Turn off');
    expect(asked).toHaveLength(1);
    await vi.waitFor(() => expect(semanticSetting()).toBe(false));
    expect(drained()).toBe(false);
  });

  it('does not ask again about a backlog the approval covers', async () => {
    localStorage.setItem(kApprovedKey, '60000');
    const asked = await startSignedIn(60_000, null);
    expect(asked).toEqual([]);
    await vi.waitFor(() => expect(drained()).toBe(true));
  });
});
