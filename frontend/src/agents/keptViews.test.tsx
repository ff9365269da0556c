// @vitest-environment happy-dom
// What the message screens keep past their life belongs to the signed-in user: the real auth and
// profile stores drive a sign-out, a switch and a removal, and a thread reopened afterwards asks
// its worker for its renders again.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { createAuthStore } from '../auth/authStore';
import { purgeProfileSessionState } from '../core/profileScopedStore';
import { ServicesContext } from '../frame/services';
import { createProfileStore } from '../profiles/profileStore';
import { memoryRegistry, profile } from '../profiles/testProfiles';
import { render } from '../test/render';
import { AgentThreadView } from './AgentChat';
import type { AgentMessage } from './types';
import { storeUnsent, takeUnsent } from '../conversations/views/screenRules';
import { createKeptRenders } from '../conversations/views/renderCache';
import { createListPositions } from '../conversations/views/listPositions';
import { keptRenders } from '../conversations/views/useMarkdownWorker';
import type { WorkerLike } from '../conversations/views/useMarkdownWorker';
import { forgetKeptViews } from '../conversations/views/keptViews';

describe('kept renders', () => {
  it('drop the oldest past their byte bound, and keep no render bigger than the bound', () => {
    // 110 bytes: five renders of a 1-character source and 10 characters of HTML (22 bytes as UTF-16).
    const kept = createKeptRenders(1_000, 110);
    for (const id of ['a', 'b', 'c', 'd', 'e']) kept.set(id, id, 'x'.repeat(10));
    expect(kept.bytes()).toBe(110);
    kept.set('f', 'f', 'y'.repeat(20));
    expect(['a', 'b', 'c', 'd', 'e', 'f'].filter((id) => kept.get(id, id) !== undefined)).toEqual(['c', 'd', 'e', 'f']);
    expect(kept.bytes()).toBe(108);
    // A newer render of a kept id replaces it rather than counting twice.
    kept.set('d', 'D', 'z'.repeat(10));
    expect(kept.bytes()).toBe(108);
    expect(kept.get('c', 'c')).toBe('x'.repeat(10));
    kept.set('huge', 'huge', 'h'.repeat(52));
    expect(kept.get('huge', 'huge')).toBeUndefined();
    expect(kept.size()).toBe(4);
  });
});

describe('a sign-out, a switch and a removal', () => {
  afterEach(() => {
    forgetKeptViews();
    vi.restoreAllMocks();
  });

  async function page() {
    const registry = memoryRegistry([profile('a'), profile('b')], 'a');
    const profiles = createProfileStore({ service: registry.service, desktop: () => false, listen: async () => () => {} });
    await profiles.initialize();
    const tokens = new Map([
      ['a', 'token-a'],
      ['b', 'token-b'],
    ]);
    const auth = createAuthStore({
      get: async (path) => (path === '/auth/me' ? { status: 200, data: { id: 'u1', email: 'u@x', name: 'U' } } : { status: 200, data: {} }),
      credentials: {
        getToken: async (id) => tokens.get(id ?? profiles.get().activeProfileId ?? '') ?? null,
        clearToken: async (id) => void tokens.delete(id ?? profiles.get().activeProfileId ?? ''),
        getRefreshToken: async () => null,
        clearRefreshToken: async () => {},
        clearSessionId: async () => {},
        clearApiKeys: async () => {},
        clearDefaultOrganization: async () => {},
        revokeLeases: async () => {},
        refreshSession: async () => true,
      },
      profiles: {
        activeProfileId: () => profiles.get().activeProfileId,
        activeOrganizationId: () => null,
        activeProfileState: () => 'ready',
        profileCount: () => 2,
        updateState: async () => {},
        retryPendingMigration: async () => {},
      },
      desktop: () => true,
      listen: async () => () => {},
      report: () => {},
    });
    await auth.checkStoredSession();
    expect(auth.get().isAuthenticated).toBe(true);
    const services = { auth, profiles: { store: profiles } };
    const asked: string[] = [];
    const worker = (): WorkerLike => {
      const shown: WorkerLike = {
        postMessage: (message) => {
          const ask = message as { id: string; version: number };
          asked.push(ask.id);
          setTimeout(() => shown.onmessage?.({ data: { id: ask.id, version: ask.version, html: `<p>${ask.id}</p>` } } as MessageEvent));
        },
        terminate: () => {},
        onmessage: null,
        onerror: null,
      };
      return shown;
    };
    const messages: AgentMessage[] = [{ id: 'reply-1', type: 'assistant', content: 'Done.', timestamp: 1 }];
    const positions = createListPositions(sessionStorage);
    // Opens the thread, lets its render land, and closes it again.
    const open = async () => {
      const view = await render(
        <ServicesContext.Provider value={services}>
          <AgentThreadView
            messages={messages}
            streamingContent=""
            streamingThinking=""
            turnInFlight={false}
            promptStartTime={null}
            plan={[]}
            subagents={[]}
            descendantsActive={false}
            agentType="claude-code"
            startWorker={worker}
            threadId="thread-1"
            listPositions={positions}
          />
        </ServicesContext.Provider>,
      );
      await vi.waitFor(() => expect(keptRenders.get('reply-1', 'Done.')).toBe('<p>reply-1</p>'));
      await view.unmount();
    };
    return { auth, profiles, asked, open, positions };
  }

  it.each([
    ['a sign-out', async (p: Awaited<ReturnType<typeof page>>) => p.auth.signOutActiveProfile()],
    ['a profile switch', async (p: Awaited<ReturnType<typeof page>>) => p.profiles.setActive('b')],
    ['a removal', async () => purgeProfileSessionState('b')],
  ])('after %s a reopened thread asks its worker again, and no unsent text or position comes back', async (_name, end) => {
    const p = await page();
    await p.open();
    await p.open();
    expect(p.asked).toEqual(['reply-1']);
    storeUnsent('chat-1', 'half a thought');
    p.positions.write('thread-1', { atBottom: false, anchorId: 'reply-1', offset: 4 });
    await end(p);
    expect(takeUnsent('chat-1')).toBe('');
    expect(p.positions.read('thread-1')).toBeNull();
    expect(sessionStorage.getItem('tavro.listPosition:thread-1')).toBeNull();
    await p.open();
    expect(p.asked).toEqual(['reply-1', 'reply-1']);
  });
});
