// @vitest-environment happy-dom
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { render, settle } from '../test/render';
import { areaOver } from './testArea';
import { ChannelsPanel, shellDeps } from './ChannelsPanel';
import { EmployeeDetailScreen } from './EmployeeDetailScreen';
import type { ChannelsDeps } from './channels';
import { json, kTestApiBase, scriptedVendor, type Answer, type Route } from './testVendor';

const kBase = '/publishers/tavro-agent/deployments/dep-1/channels';

const listed = [
  { channel: 'slack', status: 'connected' },
  { channel: 'whatsapp', status: 'not_connected' },
  { channel: 'text', status: 'connected', address: '+15550100' },
  { channel: 'imessage', status: 'pending' },
  { channel: 'telegram', status: 'pending' },
];

function makeArea(routes: Route[], list: Answer[] = [json({ data: { channels: listed } })]) {
  return areaOver([...routes, { method: 'GET', path: kBase, answers: list }], { invoke: vi.fn(async () => []) as never });
}

const fakeShell = (overrides: Partial<ChannelsDeps> = {}): Partial<ChannelsDeps> => ({
  returnBase: async () => 'http://127.0.0.1:8787/oauth/callback',
  listenReturns: async () => () => {},
  openUrl: vi.fn(async () => {}),
  renderQr: async (payload) => `data:image/png;base64,${btoa(payload)}`,
  ...overrides,
});

const buttons = (root: ParentNode, name: string) => [...root.querySelectorAll('button')].filter((candidate) => candidate.textContent === name);
const press = async (target: HTMLElement | undefined) => {
  expect(target).toBeDefined();
  await act(async () => target!.click());
  await settle();
};
const type = async (input: HTMLInputElement, value: string) => {
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')?.set?.call(input, value);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
};
const rowOf = (root: HTMLElement, label: string) =>
  [...root.querySelectorAll('li')].find((row) => row.querySelector('.employee-channel-name')?.textContent === label) as HTMLElement;

async function panel(routes: Route[], deps: Partial<ChannelsDeps> = fakeShell(), list?: Answer[]) {
  const { area, vendor } = makeArea(routes, list);
  const mounted = await render(<ChannelsPanel area={area} employeeId="dep-1" profileId="p1" activeProfileId={() => 'p1'} deps={deps} />);
  return { ...mounted, vendor };
}

describe('ChannelsPanel', () => {
  it('lists each channel with its status and the actions its kind allows', async () => {
    let release: (answer: Response) => void = () => {};
    const { container } = await panel([], fakeShell(), [() => new Promise<Response>((resolve) => (release = resolve))]);
    expect(container.textContent).toContain('Loading channels...');
    expect(container.textContent).toContain('Connect your accounts to message this Employee.');
    await act(async () => release(json({ data: { channels: listed } })));
    await settle();
    expect(container.textContent).not.toContain('Loading channels...');
    const actions = (label: string) => [...rowOf(container, label).querySelectorAll('button')].map((button) => button.textContent);
    expect(rowOf(container, 'Slack').textContent).toContain('Connected');
    expect(actions('Slack')).toEqual(['Disconnect']);
    expect(actions('WhatsApp')).toEqual(['Connect']);
    expect(rowOf(container, 'Text message').textContent).toContain('Connected. Text +15550100');
    expect(actions('Text message')).toEqual(['Verify another handle']);
    expect(rowOf(container, 'iMessage').textContent).toContain('Setup started, not finished');
    expect(actions('iMessage')).toEqual(['Continue setup']);
    // A kind this screen cannot connect keeps its row and its disconnect.
    expect(actions('telegram')).toEqual(['Disconnect']);
  });

  it('pairs a phone: waits for the code, shows it by name, and says when it is linked', async () => {
    let write: (text: string) => void = () => {};
    const body = new ReadableStream<Uint8Array>({
      start: (controller) => {
        write = (text) => controller.enqueue(new TextEncoder().encode(text));
      },
    });
    const { container } = await panel([
      { method: 'POST', path: `${kBase}/whatsapp/link`, answers: [json({ data: { link_id: 'l1' } })] },
      { method: 'GET', path: `${kBase}/whatsapp/link/l1/events`, answers: [new Response(body, { status: 200 })] },
    ]);
    await settle();
    await press(buttons(rowOf(container, 'WhatsApp'), 'Connect')[0]);
    expect(container.textContent).toContain('Waiting for pairing code...');
    await act(async () => write('data: {"pairing":"2@abc"}\n\n'));
    await settle();
    const image = container.querySelector('img[alt="WhatsApp pairing code"]') as HTMLImageElement;
    expect(image.getAttribute('src')).toBe(`data:image/png;base64,${btoa('2@abc')}`);
    expect(container.textContent).toContain('Open WhatsApp on your phone, choose Linked devices, and scan this code.');
    await act(async () => write('data: {"linked":true}\n\n'));
    await settle();
    expect(container.querySelector('[role="status"]')?.textContent).toBe('WhatsApp connected.');
    expect(container.querySelector('img')).toBeNull();
  });

  it('walks a handle through sending and checking its code', async () => {
    const { container, vendor } = await panel([
      { method: 'POST', path: `${kBase}/imessage/verify/start`, answers: [json({ data: { channel: 'imessage', status: 'pending' } })] },
      { method: 'POST', path: `${kBase}/imessage/verify/check`, answers: [json({ data: { channel: 'imessage', status: 'approved' } })] },
    ]);
    await settle();
    await press(buttons(rowOf(container, 'iMessage'), 'Continue setup')[0]);
    const setup = container.querySelector('[aria-label="iMessage setup"]') as HTMLElement;
    expect(setup.textContent).toContain('Apple ID email or mobile number');
    expect(setup.textContent).toContain('Each code sent is charged to your Tavro balance.');
    expect(buttons(setup, 'Send verification code')[0]?.disabled).toBe(true);
    await type(setup.querySelector('input') as HTMLInputElement, 'ada@example.test');
    await press(buttons(setup, 'Send verification code')[0]);
    expect((setup.querySelector('input') as HTMLInputElement).readOnly).toBe(true);
    expect(setup.textContent).toContain('Verification code');
    expect(buttons(setup, 'Use another handle or resend')).toHaveLength(1);
    expect(buttons(setup, 'Verify code')[0]?.disabled).toBe(true);
    await type(setup.querySelectorAll('input')[1] as HTMLInputElement, '424242');
    await press(buttons(setup, 'Verify code')[0]);
    expect(container.querySelector('[role="status"]')?.textContent).toBe('iMessage connected.');
    expect(vendor.sent.filter((request) => request.url.endsWith('/verify/check'))).toHaveLength(1);
  });

  it('opens the sign-in page, and says so when the browser cannot open', async () => {
    const openUrl = vi.fn(async () => Promise.reject(new Error('no browser')));
    const { container } = await panel(
      [{ method: 'POST', path: `${kBase}/slack/install`, answers: [json({ data: { install_id: 'i1', authorize_url: 'https://slack.com/oauth/v2/authorize' } })] }],
      fakeShell({ openUrl }),
      [json({ data: { channels: [{ channel: 'slack', status: 'not_connected' }] } })],
    );
    await settle();
    await press(buttons(container, 'Connect')[0]);
    expect(container.textContent).toContain('Continue in your browser, then return here to confirm the connection.');
    await press(buttons(container, 'Continue in Slack')[0]);
    expect(openUrl).toHaveBeenCalledWith('https://slack.com/oauth/v2/authorize');
    expect(container.querySelector('[role="alert"]')?.textContent).toBe('The browser could not open. Try Continue again.');
    await press(buttons(container, 'Cancel setup')[0]);
    expect(container.querySelector('[aria-label="Slack setup"]')).toBeNull();
  });

  it.each([
    ['slack', 'install', 'Start setup again to retry.'],
    ['whatsapp', 'link', 'Start linking again to retry.'],
  ])('after a failed %s step offers to start again', async (channel, step, hint) => {
    const { container } = await panel(
      [{ method: 'POST', path: `${kBase}/${channel}/${step}`, answers: [json({ error: { code: 'channel_apps_not_configured' } }, 409)] }],
      fakeShell(),
      [json({ data: { channels: [{ channel, status: 'not_connected' }] } })],
    );
    await settle();
    await press(buttons(container, 'Connect')[0]);
    expect(container.querySelector('[role="alert"]')?.textContent).toBe('This channel is not available yet. Try again later.');
    expect(container.querySelector('.employee-channel-setup')?.textContent).toContain(hint);
    expect(buttons(container, 'Connect')[0]?.disabled).toBe(false);
  });

  it('asks before disconnecting', async () => {
    const { container, vendor } = await panel([{ method: 'DELETE', path: `${kBase}/slack`, answers: [new Response(null, { status: 204 })] }]);
    await settle();
    await press(buttons(rowOf(container, 'Slack'), 'Disconnect')[0]);
    expect(document.body.textContent).toContain('Disconnect Slack from this Employee?');
    expect(vendor.sent.some((request) => request.method === 'DELETE')).toBe(false);
    await press(buttons(document.body, 'Confirm disconnect')[0]);
    expect(vendor.sent.filter((request) => request.method === 'DELETE')).toHaveLength(1);
    expect(container.querySelector('[role="status"]')?.textContent).toBe('Slack disconnected.');
  });
});

describe('outside the desktop shell', () => {
  it('draws the pairing code 240 pixels wide on this machine', async () => {
    const image = await shellDeps().renderQr('2@pairing-payload');
    const png = Uint8Array.from(atob(image.slice(image.indexOf(',') + 1)), (char) => char.charCodeAt(0));
    expect(new DataView(png.buffer).getUint32(16)).toBe(240);
  });

  it('returns to the page of its own origin', async () => {
    expect(await shellDeps().returnBase()).toBe(`${location.origin}/employee-channel-callback.html`);
  });
});

describe('the detail screen', () => {
  const item = { id: 'dep-1', skill_slug: 'ada', name: 'Ada', mode: 'job', status: 'running', created_at: '', updated_at: '' };
  it.each([
    ['a hired employee', { ...item, run_kinds: [] }, true],
    ['a managed employee', item, false],
  ])('shows channels for %s: %s', async (_name, listedItem, shown) => {
    const { area, vendor } = makeArea([
      { method: 'GET', path: '/publishers/tavro-agent/deployments', answers: [json({ data: [listedItem] })] },
      { method: 'GET', path: '/publishers/tavro-agent/deployments/dep-1/managed', answers: [json({ data: {} })] },
    ]);
    await area.roster.refresh();
    const { container } = await render(<EmployeeDetailScreen area={area} employeeId="dep-1" onClose={() => {}} activeProfileId={() => 'p1'} />);
    await settle();
    expect(container.querySelector('[aria-label="Channels"]') !== null).toBe(shown);
    const lists = vendor.sent.filter((request) => new URL(request.url).pathname === kBase);
    expect(lists.length > 0).toBe(shown);
    if (shown) expect(lists[0]!.headers.get('x-tavro-scoped-profile')).toBe('p1');
  });
});
