// @vitest-environment happy-dom
// The Remote access section over a mocked bridge.
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { pressKey, render, settle } from '../test/render';
import { RemoteAccessSection, type RemoteAccessDeps } from './RemoteAccessSection';

type Handler = (args: Record<string, unknown> | undefined) => unknown;

function setup(handlers: Record<string, Handler> = {}, extra: Partial<RemoteAccessDeps> = {}) {
  const calls: Array<[string, Record<string, unknown> | undefined]> = [];
  const listeners = new Map<string, (event: { payload: unknown }) => void>();
  const base: Record<string, Handler> = {
    dadod_bridge_owner: () => 'p1',
    dadod_bridge_status: () => ({ state: 'running' }),
    dadod_bridge_get_chats_shared: () => true,
    list_conversations: () => [{ project_root: '/p/a' }, { agent_cwd: '/p/b' }],
    terminal_list_agent_descriptors: () => [{ cwd: '/p/a' }],
    dadod_bridge_external_claude_roots: () => ['/p/c'],
    dadod_bridge_get_advertised_roots: () => ['/p/a', '/p/gone'],
    is_directory: (args) => args?.path !== '/p/c',
    dadod_bridge_update_roots: () => ({ state: 'running' }),
    dadod_bridge_cancel_pairing: () => null,
    dadod_bridge_start_pairing: () => 'dadod://pair?x=1',
    dadod_bridge_set_chats_shared: () => null,
    ...handlers,
  };
  const report = vi.fn();
  const deps: RemoteAccessDeps = {
    invoke: async <T,>(command: string, args?: Record<string, unknown>) => {
      calls.push([command, args]);
      const handler = base[command];
      if (handler === undefined) throw new Error(`no ${command}`);
      return (await handler(args)) as T;
    },
    listen: async <T,>(event: string, callback: (event: { payload: T }) => void) => {
      listeners.set(event, callback as (event: { payload: unknown }) => void);
      return () => {
        listeners.delete(event);
      };
    },
    activeProfileId: 'p1',
    profiles: [{ id: 'p1', displayName: 'Ana' }],
    report,
    renderQr: async (payload) => `data:image/png;base64,${btoa(payload)}`,
    openUrl: vi.fn(),
    ...extra,
  };
  const fire = (event: string) => (payload: unknown) => act(async () => listeners.get(event)?.({ payload }));
  return {
    deps,
    calls,
    report,
    fireStatus: fire('dadod-bridge://status'),
    firePairing: fire('dadod-bridge://pairing'),
    listening: () => [...listeners.keys()],
    commands: () => calls.map(([command]) => command),
  };
}

const text = (container: HTMLElement) => container.textContent ?? '';
const click = (element: Element | null) => act(async () => (element as HTMLElement).click());
const button = (container: HTMLElement, label: string) =>
  [...container.querySelectorAll('button')].find((b) => b.textContent === label) ?? null;
const folderBox = (container: HTMLElement, folder: string) =>
  [...container.querySelectorAll('label')].find((label) => label.textContent === folder)?.querySelector('input') ?? null;

describe('Remote access section', () => {
  it('shows the status line and the folders that exist, the advertised one ticked', async () => {
    const f = setup();
    const { container } = await render(<RemoteAccessSection deps={f.deps} />);
    expect(text(container)).toContain('Connected');
    expect(folderBox(container, '/p/a')?.checked).toBe(true);
    expect(folderBox(container, '/p/b')?.checked).toBe(false);
    expect(folderBox(container, '/p/c')).toBeNull();
    await f.fireStatus({ state: 'degraded', detail: 'restart attempt 2/3' });
    expect(text(container)).toContain('Offline — retrying (2/3)');
  });

  it('names another profile and shows no control when it manages remote access', async () => {
    const f = setup({ dadod_bridge_owner: () => 'p9' });
    const { container } = await render(<RemoteAccessSection deps={f.deps} />);
    expect(text(container)).toContain(
      'Remote access on this computer is managed by the profile "another profile". Switch to that profile to change pairing or shared folders.',
    );
    expect(container.querySelector('input')).toBeNull();
    expect(button(container, 'Unpair and reset')).toBeNull();
  });

  it('drops a stale root at the next change and rolls a failed change back', async () => {
    let fail = false;
    const f = setup({
      dadod_bridge_update_roots: () => {
        if (fail) throw new Error('store failed');
        return { state: 'running' };
      },
    });
    const { container } = await render(<RemoteAccessSection deps={f.deps} />);
    await click(folderBox(container, '/p/b'));
    expect(f.calls.filter(([command]) => command === 'dadod_bridge_update_roots').at(-1)?.[1]).toEqual({ roots: ['/p/a', '/p/b'] });
    fail = true;
    await click(folderBox(container, '/p/a'));
    expect(folderBox(container, '/p/a')?.checked).toBe(true);
    expect(text(container)).toContain('Could not update available project folders.');
  });

  it('rolls the chat switch back with its text', async () => {
    const f = setup({ dadod_bridge_set_chats_shared: () => Promise.reject(new Error('no')) });
    const { container } = await render(<RemoteAccessSection deps={f.deps} />);
    const box = container.querySelector('[data-testid="dadod-remote-share-chats"] input') as HTMLInputElement;
    await click(box);
    expect(box.checked).toBe(true);
    expect(text(container)).toContain('Could not update whether your chats are shared.');
  });

  it('pairs with a QR image, and a failed rendering closes the dialog with its text', async () => {
    const f = setup({ dadod_bridge_status: () => ({ state: 'stopped' }) });
    const { container } = await render(<RemoteAccessSection deps={f.deps} />);
    await click(button(container, 'Pair a phone'));
    expect(container.querySelector('img')?.getAttribute('alt')).toBe('Dadod pairing QR code');
    await click(button(container, 'Close'));
    expect(container.querySelector('img')).toBeNull();
    expect(f.commands()).toContain('dadod_bridge_cancel_pairing');

    const g = setup({ dadod_bridge_status: () => ({ state: 'stopped' }) }, { renderQr: () => Promise.reject(new Error('qr')) });
    const second = await render(<RemoteAccessSection deps={g.deps} />);
    await click(button(second.container, 'Pair a phone'));
    expect(second.container.querySelector('[role="dialog"]')).toBeNull();
    expect(text(second.container)).toContain('Could not create a pairing code.');
    expect(text(second.container)).toContain('Pairing unavailable');
  });

  it.each([
    ['a running bridge that gives no count', { state: 'running' }, 'already', true],
    ['a running bridge with no phone paired', { state: 'running', pairedDevices: 0 }, 'scan', false],
    ['a degraded bridge with no phone paired', { state: 'degraded', detail: 'relay unreachable, retrying', pairedDevices: 0 }, 'scan', false],
    ['a running bridge with a phone paired', { state: 'running', pairedDevices: 1 }, 'already', true],
    ['a degraded bridge with phones paired', { state: 'degraded', pairedDevices: 2 }, 'already', true],
    ['a stopped bridge', { state: 'stopped', pairedDevices: 3 }, 'scan', false],
  ])('offers Pair by the paired count: %s', async (_case, status, hint, disabled) => {
    const f = setup({ dadod_bridge_status: () => status });
    const { container } = await render(<RemoteAccessSection deps={f.deps} />);
    const line = container.querySelector('.remote-pair small')?.textContent;
    expect(line).toBe(hint === 'already' ? 'This device is already paired. Reset the pairing first to pair a different phone.' : 'Scan a one-time pairing code in the Dadod mobile app');
    expect(button(container, 'Pair a phone')?.disabled).toBe(disabled);
  });

  it.each([
    ['the relay cannot be reached', { state: 'degraded', detail: 'relay unreachable, retrying', pairedDevices: 0 }, 'The phone relay could not be reached. Check your connection, then try again.'],
    ['no relay address is stored', { state: 'degraded', detail: 'no relay address set', pairedDevices: 0 }, 'No relay address is set. Enter the relay address above and save it, then try again.'],
    ['the bridge failed otherwise', { state: 'error', detail: 'bridge failed to start: boom' }, 'Could not create a pairing code. Try again.'],
  ])('says why a pairing failed when %s, keeps Pair offered and logs the command text', async (_case, after, sentence) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    let started = false;
    const f = setup({
      dadod_bridge_status: () => (started ? after : { state: 'stopped' }),
      dadod_bridge_start_pairing: () => {
        started = true;
        throw new Error('Dadod pairing payload was not produced');
      },
    });
    const { container } = await render(<RemoteAccessSection deps={f.deps} />);
    await click(button(container, 'Pair a phone'));
    expect(container.querySelector('[role="alert"]')?.textContent).toBe(sentence);
    expect(text(container)).not.toContain('already paired');
    expect(text(container)).not.toContain('payload was not produced');
    expect(button(container, 'Pair a phone')?.disabled).toBe(false);
    expect(String(warn.mock.calls.at(-1)?.[1])).toContain('Dadod pairing payload was not produced');
    warn.mockRestore();
  });

  it('draws no store badge that has no store address', async () => {
    const f = setup();
    const { container } = await render(<RemoteAccessSection deps={f.deps} />);
    expect(container.querySelectorAll('.remote-store')).toHaveLength(0);
    expect(text(container)).not.toContain('★');
  });

  it('closes the dialog when a fresh code follows the one shown, and only then', async () => {
    const f = setup({ dadod_bridge_status: () => ({ state: 'stopped' }) });
    const { container, unmount } = await render(<RemoteAccessSection deps={f.deps} />);
    await f.firePairing('dadod://pair?x=0');
    await click(button(container, 'Pair a phone'));
    await f.firePairing('dadod://pair?x=1');
    expect(container.querySelector('[role="dialog"]')).not.toBeNull();
    const cancels = f.commands().filter((command) => command === 'dadod_bridge_cancel_pairing').length;
    await f.firePairing('dadod://pair?x=2');
    expect(container.querySelector('[role="dialog"]')).toBeNull();
    expect(f.commands().filter((command) => command === 'dadod_bridge_cancel_pairing').length).toBe(cancels);
    await unmount();
    expect(f.listening()).toEqual([]);
  });

  it('shows why the bridge links to nothing, and saves the relay address or shows its refusal', async () => {
    let stored: string | null = null;
    const f = setup({
      dadod_bridge_status: () => ({ state: 'degraded', detail: 'no relay address set' }),
      dadod_bridge_get_relay_url: () => stored,
      dadod_bridge_set_relay_url: (args) => {
        const url = String(args?.url ?? '').trim();
        if (!url.startsWith('https://')) throw 'The relay address must start with https://.';
        if (url.includes('fail')) throw 'Failed to save store file settings.json: disk full';
        stored = url;
        return { state: 'running' };
      },
    });
    const { container } = await render(<RemoteAccessSection deps={f.deps} />);
    expect(text(container)).toContain('Offline — no relay address set');
    const field = container.querySelector('.remote-relay input') as HTMLInputElement;
    const type = (value: string) =>
      act(async () => {
        const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
        setter.call(field, value);
        field.dispatchEvent(new Event('input', { bubbles: true }));
      });
    await type('http://relay.example');
    await click(button(container, 'Save'));
    expect(text(container)).toContain('The relay address must start with https://.');
    await type('https://fail.example');
    await click(button(container, 'Save'));
    expect(text(container)).toContain('Could not save the relay address.');
    expect(text(container)).not.toContain('disk full');
    await type(' https://relay.example/api ');
    await click(button(container, 'Save'));
    expect(stored).toBe('https://relay.example/api');
    expect(field.value).toBe('https://relay.example/api');
    expect(text(container)).toContain('Connected');
    expect(container.querySelector('[role="alert"]')).toBeNull();
  });

  it('takes the focus into the pairing dialog, keeps Tab there, and gives it back on Escape', async () => {
    const f = setup({ dadod_bridge_status: () => ({ state: 'stopped' }) });
    const { container } = await render(<RemoteAccessSection deps={f.deps} />);
    const opener = button(container, 'Pair a phone')!;
    await act(async () => opener.focus());
    await click(opener);
    await settle();
    const dialog = container.querySelector<HTMLElement>('[role="dialog"][aria-label="Pair a phone"]')!;
    expect(dialog.contains(document.activeElement)).toBe(true);
    for (let press = 0; press < 3; press += 1) {
      await pressKey(document.activeElement!, { key: 'Tab' });
      expect(dialog.contains(document.activeElement)).toBe(true);
    }
    await pressKey(document.activeElement!, { key: 'Escape' });
    expect(container.querySelector('[role="dialog"]')).toBeNull();
    expect(f.commands()).toContain('dadod_bridge_cancel_pairing');
    expect(document.activeElement).toBe(opener);
  });

  it('cancels a shown pairing when the section closes', async () => {
    const f = setup({ dadod_bridge_status: () => ({ state: 'stopped' }) });
    const { container, unmount } = await render(<RemoteAccessSection deps={f.deps} />);
    await click(button(container, 'Pair a phone'));
    const before = f.commands().filter((command) => command === 'dadod_bridge_cancel_pairing').length;
    await unmount();
    expect(f.commands().filter((command) => command === 'dadod_bridge_cancel_pairing').length).toBe(before + 1);
  });

  it('files one report per error event', async () => {
    const f = setup();
    await render(<RemoteAccessSection deps={f.deps} />);
    await f.fireStatus({ state: 'error' });
    await f.fireStatus({ state: 'error' });
    expect(f.report.mock.calls).toEqual([
      ['DadodBridgeError', 'Dadod bridge stopped unexpectedly'],
      ['DadodBridgeError', 'Dadod bridge stopped unexpectedly'],
    ]);
  });

  it('takes no status event that comes after it closed', async () => {
    // The bridge's unlisten takes effect later than the close: an event can still be on its way.
    let late: ((event: { payload: unknown }) => void) | null = null;
    const f = setup({}, {
      listen: async <T,>(event: string, callback: (event: { payload: T }) => void) => {
        if (event === 'dadod-bridge://status') late = callback as (event: { payload: unknown }) => void;
        return () => undefined;
      },
    });
    const { unmount } = await render(<RemoteAccessSection deps={f.deps} />);
    await unmount();
    await act(async () => late?.({ payload: { state: 'error' } }));
    expect(late).not.toBeNull();
    expect(f.report).not.toHaveBeenCalled();
  });

  it('toggles only from the box and its title; the hint and the status line are plain text', async () => {
    const f = setup({ dadod_bridge_status: () => ({ state: 'stopped' }), dadod_bridge_enable: () => ({ state: 'running' }) });
    const { container } = await render(<RemoteAccessSection deps={f.deps} />);
    const row = container.querySelector('.remote-switch')!;
    await click(row.querySelector('small'));
    await click(row.querySelector('.remote-status'));
    expect(f.commands()).not.toContain('dadod_bridge_enable');
    await click([...row.querySelectorAll('span')].find((span) => span.textContent === 'Remote access via Dadod') ?? null);
    expect(f.commands()).toContain('dadod_bridge_enable');
  });

  it('keeps the place of the connected dot before the status is known', async () => {
    const f = setup();
    const { container } = await render(<RemoteAccessSection deps={f.deps} />);
    expect(container.querySelector('.remote-title-row .remote-dot-slot button')).not.toBeNull();
    await f.fireStatus({ state: 'stopped' });
    expect(container.querySelector('.remote-title-row .remote-dot-slot')).not.toBeNull();
    expect(container.querySelector('.remote-dot-slot button')).toBeNull();
  });

  it('unpairs after the confirmation and turns remote access off', async () => {
    const f = setup({ dadod_bridge_reset_identity: () => null, dadod_bridge_disable: () => ({ state: 'stopped' }) });
    const { container } = await render(<RemoteAccessSection deps={f.deps} />);
    await click(container.querySelector('[data-testid="dadod-unpair-start"]'));
    await click(container.querySelector('[data-testid="dadod-unpair-confirm"]'));
    const commands = f.commands();
    expect(commands.indexOf('dadod_bridge_reset_identity')).toBeLessThan(commands.indexOf('dadod_bridge_disable'));
    expect(text(container)).toContain('Off');
  });
});
