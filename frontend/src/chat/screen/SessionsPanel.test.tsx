// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { unregisterProfileScopedStore } from '../../core/profileScopedStore';
import { render, settle } from '../../test/render';
import { createChatCommands, type RuntimeSessionRow } from '../../conversations/commands';
import { createSessionStore } from '../sessionStore';
import { createTestBridge } from '../../test/testBridge';
import { SessionsPanel, statusBadgeText } from './SessionsPanel';

const cleanups: Array<() => void> = [];
afterEach(() => {
  for (const cleanup of cleanups.splice(0)) cleanup();
});

const row = (id: string, fields: Partial<RuntimeSessionRow> = {}): RuntimeSessionRow => ({
  id, title: id, status: 'idle', environment: 'browser', created_at: 1, updated_at: 1, ...fields,
});

function setup() {
  const fake = createTestBridge();
  const sessions = createSessionStore({ commands: createChatCommands(fake.bridge), activeProfileId: () => 'p1', newId: () => 'new-1', now: () => 5 });
  cleanups.push(() => unregisterProfileScopedStore(sessions.scoped));
  return { fake, sessions };
}

const buttons = (container: HTMLElement) => [...container.querySelectorAll('button')].map((button) => button.textContent);

describe('SessionsPanel', () => {
  it('lists the sessions, opens one with the controls its status allows, and shows its events', async () => {
    const { fake, sessions } = setup();
    fake.handlers.set('list_runtime_sessions', () => [
      row('s1', { title: 'Checkout flow', status: 'running', context: '{"url":"https://shop.test"}' }),
      row('s2', { title: 'Old one', status: 'completed' }),
    ]);
    fake.handlers.set('get_session_events', () => [
      { id: 'e1', session_id: 's1', event_type: 'step', title: 'Opened the cart', content: null, metadata: null, status: 'completed', created_at: 2 },
    ]);
    const view = await render(<SessionsPanel sessions={sessions} />);
    await settle();
    expect(view.container.querySelector('.sessions-count')?.textContent).toBe('1');
    expect([...view.container.querySelectorAll('.sessions-list .session-badge')].map((badge) => badge.textContent)).toEqual([
      'Running',
      'Completed',
    ]);
    expect(view.container.querySelector('.sessions-list .session-url')?.textContent).toBe('https://shop.test');
    await act(async () => (view.container.querySelector('.sessions-list li') as HTMLElement).click());
    await settle();
    expect(buttons(view.container)).toEqual(['+ New', '← All sessions', 'Pause', 'Complete', 'Delete']);
    expect(view.container.querySelector('.session-events')?.textContent).toBe('Opened the cart');
    expect(fake.callsOf('get_session_events')).toMatchObject([{ sessionId: 's1' }]);
  });

  it('says so when there are none, and reads an unknown status as idle', async () => {
    const { fake, sessions } = setup();
    fake.handlers.set('list_runtime_sessions', () => []);
    const view = await render(<SessionsPanel sessions={sessions} />);
    await settle();
    expect(view.container.querySelector('.sessions-empty')?.textContent).toBe('No sessions yetCreate a session to start a computer-use runtime');
    expect(statusBadgeText('mystery')).toBe('Idle');
  });
});
