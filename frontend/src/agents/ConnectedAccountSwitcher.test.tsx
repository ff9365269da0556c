// @vitest-environment happy-dom
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { render } from '../test/render';
import { callbackError, chosenConnection, ConnectedAccountSwitcher, groupConnections, type ConnectedAccountPorts, type OAuthConnectionRow } from './ConnectedAccountSwitcher';

const row = (id: string, provider: string, extra: Partial<OAuthConnectionRow> = {}): OAuthConnectionRow => ({ id, provider, ...extra });

describe('connected accounts', () => {
  it('orders google, microsoft, then the others by slug, default first, and leaves invalid ones out', () => {
    const groups = groupConnections([
      row('s1', 'slack'),
      row('m1', 'microsoft'),
      row('g1', 'google', { email: 'a@x' }),
      row('g2', 'google', { isDefault: true }),
      row('a1', 'asana', { valid: false }),
      row('b1', 'box'),
    ]);
    expect(groups.map((g) => [g.provider, g.connections.map((c) => c.id)])).toEqual([
      ['google', ['g2', 'g1']],
      ['microsoft', ['m1']],
      ['box', ['b1']],
      ['slack', ['s1']],
    ]);
  });

  it.each([
    ['the thread choice', [row('a', 'g'), row('b', 'g', { isDefault: true })], 'a', 'a'],
    ['else the default', [row('a', 'g'), row('b', 'g', { isDefault: true })], undefined, 'b'],
    ['else the only one', [row('a', 'g')], undefined, 'a'],
    ['else none', [row('a', 'g'), row('b', 'g')], undefined, undefined],
  ])('the chosen connection is %s', (_name, connections, selected, expected) => {
    expect(chosenConnection(connections, selected)?.id).toBe(expected);
  });

  it.each([
    ['https://app/cb?code=1', null],
    ['https://app/cb?error=access_denied&error_description=User%20said%20no', 'Connection failed: User said no'],
    ['https://app/cb?error=access_denied', 'OAuth error: access_denied'],
  ])('callback %s', (url, text) => {
    expect(callbackError(url)).toBe(text);
  });

  it('shows the listing failure with a retry, then the letter of the chosen account of the first provider with several', async () => {
    let fail = true;
    const ports: ConnectedAccountPorts = {
      list: vi.fn(async () => {
        if (fail) throw new Error('down');
        return [row('m1', 'microsoft', { email: 'me@corp' }), row('s1', 'slack', { providerUserId: 'U1' }), row('s2', 'slack', { email: 'zed@x', isDefault: true })];
      }),
      selectedFor: () => ({}),
      select: vi.fn(),
      setDefault: vi.fn(async () => undefined),
      addAccount: vi.fn(async () => null),
    };
    const { container } = await render(<ConnectedAccountSwitcher threadId="t" ports={ports} />);
    expect(container.querySelector('[data-testid="oauth-account-load-error"]')?.textContent).toContain("Couldn't load connected accounts");
    fail = false;
    await act(async () => [...container.querySelectorAll('button')].find((b) => b.textContent === 'Retry')!.click());
    const button = container.querySelector('[data-testid="oauth-account-switcher"]') as HTMLButtonElement;
    expect(button.textContent).toBe('Z');
    expect(button.title).toBe('Active account: zed@x');
    await act(async () => button.click());
    // Choices beside their own actions: a dialog of named groups and buttons, no menu.
    const popover = container.querySelector('[data-testid="oauth-account-popover"]')!;
    expect(popover.getAttribute('role')).toBe('dialog');
    expect(popover.querySelectorAll('[role^="menu"], h1, h2, h3, h4, h5, h6').length).toBe(0);
    expect([...popover.querySelectorAll('[role="group"]')].map((g) => document.getElementById(g.getAttribute('aria-labelledby')!)?.textContent)).toEqual(['microsoft', 'slack']);
    expect([...popover.querySelectorAll('button[aria-pressed="true"]')].map((b) => b.textContent)).toEqual(['me@corp Active', 'zed@x Default Active']);
    await act(async () => [...container.querySelectorAll('button')].find((b) => b.textContent === '+ Add account')!.click());
    expect(container.textContent).toContain('Connection timed out. Please try again.');
  });
});
