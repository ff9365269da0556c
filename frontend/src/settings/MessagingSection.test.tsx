// @vitest-environment happy-dom
// The Messaging section over a mocked bridge, with fake timers for the QR polling.
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { render } from '../test/render';
import { MessagingSection, type PlatformStatus } from './MessagingSection';
import type { Invoke } from '../bridge/invoke';

interface Backend {
  statuses: PlatformStatus[];
  start: (args: Record<string, unknown>) => Promise<unknown>;
  qr: () => Promise<unknown>;
}

function fakeBridge(backend: Partial<Backend> = {}) {
  const state: Backend = {
    statuses: [],
    start: () => Promise.resolve(''),
    qr: () => Promise.resolve(null),
    ...backend,
  };
  const calls: Array<{ command: string; args: Record<string, unknown> | undefined }> = [];
  const invoke = vi.fn(async (command: string, args?: Record<string, unknown>) => {
    calls.push({ command, args });
    switch (command) {
      case 'messaging_status_all':
        return state.statuses;
      case 'messaging_start':
        return state.start(args ?? {});
      case 'messaging_stop':
        return null;
      case 'messaging_whatsapp_qr':
        return state.qr();
      default:
        throw new Error(`unexpected ${command}`);
    }
  }) as unknown as Invoke;
  return { state, calls, invoke, count: (command: string) => calls.filter((call) => call.command === command).length };
}

const settle = async (ms = 0) => {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
};
const card = (container: HTMLElement, id: string) => container.querySelector<HTMLElement>(`[data-platform="${id}"]`)!;
const button = (container: HTMLElement, id: string) => card(container, id).querySelector<HTMLButtonElement>('button')!;
const click = async (element: HTMLElement) => {
  await act(async () => element.click());
  await settle();
};
const type = async (input: HTMLInputElement, text: string) => {
  await act(async () => {
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
    setter.call(input, text);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
};

// The image is drawn asynchronously, off the fake clock (its PNG is compressed on the thread
// pool), so this waits for it in real time without moving the fake clock.
const realSetTimeout = globalThis.setTimeout;
const shown = async (container: HTMLElement) => {
  // Up to 10 s: the fake clock stands still, so the turns count the time.
  for (let turn = 0; turn < 2_000 && container.querySelector('img[alt="WhatsApp QR Code"]') === null; turn += 1) {
    await settle();
    await new Promise((resolve) => realSetTimeout(resolve, 5));
  }
  expect(container.querySelector('img[alt="WhatsApp QR Code"]')).not.toBeNull();
};

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('starting a token platform', () => {
  it('refuses a blank token without calling the backend', async () => {
    const bridge = fakeBridge();
    const { container } = await render(<MessagingSection invoke={bridge.invoke} profileId="p1" />);
    const input = card(container, 'telegram').querySelector<HTMLInputElement>('input')!;
    expect(input.type).toBe('password');
    await type(input, '   ');
    await click(button(container, 'telegram'));
    expect(card(container, 'telegram').textContent).toContain('Token is required');
    expect(bridge.count('messaging_start')).toBe(0);
  });

  it('shows a refusal on its own card only and sends the trimmed token', async () => {
    const bridge = fakeBridge({ start: (args) => Promise.reject(`Unknown or disabled platform: ${String(args.platform)}`) });
    const { container } = await render(<MessagingSection invoke={bridge.invoke} profileId="p1" />);
    await type(card(container, 'telegram').querySelector<HTMLInputElement>('input')!, '  123:abc  ');
    await click(button(container, 'telegram'));
    expect(bridge.calls.find((call) => call.command === 'messaging_start')?.args).toEqual({
      platform: 'telegram',
      token: '123:abc',
      allowedUserId: null,
      phoneNumberId: null,
    });
    expect(card(container, 'telegram').querySelector('[role="alert"]')?.textContent).toBe('Unknown or disabled platform: telegram');
    expect(card(container, 'discord').querySelector('[role="alert"]')).toBeNull();
    expect(card(container, 'whatsapp').querySelector('[role="alert"]')).toBeNull();
    expect(button(container, 'telegram').textContent).toBe('Start');
  });

  it('shows a running bot with its name and a Stop button', async () => {
    const bridge = fakeBridge({ statuses: [{ platform: 'discord', running: true, bot_username: 'helper' }] });
    const { container } = await render(<MessagingSection invoke={bridge.invoke} profileId="p1" />);
    await settle();
    expect(card(container, 'discord').textContent).toContain('@helper');
    expect(button(container, 'discord').textContent).toBe('Stop');
    expect(card(container, 'discord').querySelector('input')).toBeNull();
  });
});

describe('WhatsApp pairing', () => {
  async function linked(statuses: PlatformStatus[], qr: () => Promise<unknown>) {
    const bridge = fakeBridge({ qr });
    const view = await render(<MessagingSection invoke={bridge.invoke} profileId="p1" />);
    await click(button(view.container, 'whatsapp'));
    expect(bridge.calls.find((call) => call.command === 'messaging_start')?.args).toMatchObject({ platform: 'whatsapp', token: 'qr-pairing' });
    bridge.state.statuses = statuses;
    return { bridge, ...view };
  }

  it('draws the payload locally and polls every 2 s until a null answer while running', async () => {
    // Not running yet: the null answers keep polling going.
    const answers: unknown[] = [null, 'pair-payload-1', null];
    const { bridge, container } = await linked([], () => Promise.resolve(answers.shift() ?? null));
    await settle(1_999);
    expect(bridge.count('messaging_whatsapp_qr')).toBe(0);
    await settle(1);
    expect(bridge.count('messaging_whatsapp_qr')).toBe(1);
    await settle(2_000);
    expect(bridge.count('messaging_whatsapp_qr')).toBe(2);
    await shown(container);
    const image = container.querySelector<HTMLImageElement>('img[alt="WhatsApp QR Code"]')!;
    expect(image.width).toBe(200);
    expect(image.src.startsWith('data:image/')).toBe(true);
    // The payload went to no command.
    expect(bridge.calls.some((call) => JSON.stringify(call.args ?? {}).includes('pair-payload'))).toBe(false);
    await settle(2_000);
    expect(bridge.count('messaging_whatsapp_qr')).toBe(3);
    await settle(10_000);
    expect(bridge.count('messaging_whatsapp_qr')).toBe(8);
  });

  it('stops polling on a null answer once WhatsApp reports running', async () => {
    const bridge = fakeBridge({ qr: () => Promise.resolve(null) });
    bridge.state.start = async () => {
      bridge.state.statuses = [{ platform: 'whatsapp', running: true, bot_username: 'Phone' }];
      return '';
    };
    const { container } = await render(<MessagingSection invoke={bridge.invoke} profileId="p1" />);
    await click(button(container, 'whatsapp'));
    expect(card(container, 'whatsapp').textContent).toContain('Phone');
    expect(button(container, 'whatsapp').textContent).toBe('Stop');
    await settle(2_000);
    expect(bridge.count('messaging_whatsapp_qr')).toBe(1);
    await settle(10_000);
    expect(bridge.count('messaging_whatsapp_qr')).toBe(1);
  });

  it('ignores failed polls', async () => {
    const { bridge } = await linked([], () => Promise.reject(new Error('WhatsApp feature not enabled')));
    await settle(6_000);
    expect(bridge.count('messaging_whatsapp_qr')).toBe(3);
  });

  it('drops the QR code and reloads the statuses on a profile switch, and stops polling on leaving', async () => {
    const bridge = fakeBridge({ qr: () => Promise.resolve('pair-payload') });
    const view = await render(<MessagingSection invoke={bridge.invoke} profileId="p1" />);
    await click(button(view.container, 'whatsapp'));
    await settle(2_000);
    await shown(view.container);
    const loads = bridge.count('messaging_status_all');
    await act(async () => view.root.render(<MessagingSection invoke={bridge.invoke} profileId="p2" />));
    await settle();
    expect(view.container.querySelector('img[alt="WhatsApp QR Code"]')).toBeNull();
    expect(view.container.textContent).toContain('Click "Link Account" to generate a QR code.');
    expect(bridge.count('messaging_status_all')).toBe(loads + 1);
    const polls = bridge.count('messaging_whatsapp_qr');
    await settle(6_000);
    expect(bridge.count('messaging_whatsapp_qr')).toBe(polls);

    await click(button(view.container, 'whatsapp'));
    await view.unmount();
    const left = bridge.count('messaging_whatsapp_qr');
    await settle(6_000);
    expect(bridge.count('messaging_whatsapp_qr')).toBe(left);
  });
});
