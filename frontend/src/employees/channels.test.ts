import { describe, expect, it, vi } from 'vitest';
import {
  canDisconnect,
  channelErrorText,
  checkAuthorizeUrl,
  connectLabel,
  createChannels,
  judgeReturn,
  kAccountChanged,
  kCodeMismatch,
  kInstallDeclined,
  kInvalidPairing,
  kInvalidSignIn,
  kLinkingFailed,
  kNoCode,
  kNotConfigured,
  kCouldNotFinish,
  kPairingConnectionFailed,
  kPairingEnded,
  kPairingExpired,
  kQrFailed,
  kStepTimedOut,
  readChannels,
  returnAddress,
  statusLine,
  type ChannelRecord,
  type Clock,
} from './channels';
import { json, kTestApiBase, scriptedVendor, type Route } from './testVendor';

const kBase = '/publishers/tavro-agent/deployments/dep-1/channels';
const kReturn = 'http://127.0.0.1:8787/oauth/callback';
const kState = '0f0e0d0c-1111-4222-8333-444455556666';

const record = (channel: string, status: ChannelRecord['status'], address: string | null = null): ChannelRecord => ({ channel, status, address, textsPaused: false });

function fakeClock() {
  let now = 0;
  let nextId = 1;
  const timers = new Map<number, { at: number; callback: () => void }>();
  const clock: Clock = {
    setTimeout: (callback, ms) => {
      const id = nextId++;
      timers.set(id, { at: now + ms, callback });
      return id;
    },
    clearTimeout: (handle) => void timers.delete(handle as number),
  };
  const advance = (ms: number) => {
    now += ms;
    for (const [id, timer] of [...timers].sort((a, b) => a[1].at - b[1].at)) {
      if (timer.at <= now && timers.delete(id)) timer.callback();
    }
  };
  return { clock, advance, pending: () => timers.size };
}

// A pairing event stream the test writes into.
function eventStream() {
  let controller!: ReadableStreamDefaultController<Uint8Array>;
  const body = new ReadableStream<Uint8Array>({ start: (c) => void (controller = c) });
  const encoder = new TextEncoder();
  return {
    response: () => new Response(body, { status: 200, headers: { 'content-type': 'text/event-stream' } }),
    send: (data: unknown) => controller.enqueue(encoder.encode(`data: ${typeof data === 'string' ? data : JSON.stringify(data)}\n\n`)),
    end: () => controller.close(),
  };
}

const flush = async () => {
  for (let i = 0; i < 20; i += 1) await new Promise((resolve) => setTimeout(resolve, 0));
};

function setup(routes: Route[], options: { renderQr?: (payload: string) => Promise<string>; listenHangs?: boolean } = {}) {
  const vendor = scriptedVendor([...routes, { method: 'GET', path: kBase, answers: [json({ data: { channels: [record('slack', 'not_connected')] } })] }]);
  const time = fakeClock();
  let active: string | null = 'p1';
  const returns = new Set<(address: unknown) => void>();
  const channels = createChannels({
    client: vendor.client,
    fetch: vendor.fetch,
    apiBase: kTestApiBase,
    deploymentId: 'dep-1',
    profileId: 'p1',
    activeProfileId: () => active,
    returnBase: async () => kReturn,
    listenReturns: async (onAddress) => {
      if (options.listenHangs === true) await new Promise(() => {});
      returns.add(onAddress);
      return () => returns.delete(onAddress);
    },
    openUrl: async () => {},
    renderQr: options.renderQr ?? (async (payload) => `data:image/png;qr,${payload}`),
    randomId: () => kState,
    clock: time.clock,
  });
  const sentTo = (method: string, path: string) => vendor.sent.filter((request) => request.method === method && new URL(request.url).pathname === path);
  const returnTo = (address: string) => {
    for (const listener of returns) listener(address);
  };
  return { channels, vendor, time, returns, returnTo, sentTo, switchProfile: (id: string) => (active = id), view: () => channels.state.getState() };
}

const installRoutes = (installId = 'inst-1', authorize = 'https://slack.com/oauth/v2/authorize?client_id=1'): Route[] => [
  { method: 'POST', path: `${kBase}/slack/install`, answers: [json({ data: { install_id: installId, authorize_url: authorize } })] },
  { method: 'POST', path: `${kBase}/slack/install/${installId}/complete`, answers: [json({ data: record('slack', 'connected') })] },
];

const back = (query: Record<string, string>, base = kReturn) => {
  const url = new URL(base);
  for (const [key, value] of Object.entries(query)) url.searchParams.set(key, value);
  return url.toString();
};

describe('channel rows', () => {
  it.each([
    [record('text', 'connected', '+15550100'), 'Connected. Text +15550100', 'Verify another handle', false],
    [record('imessage', 'pending'), 'Setup started, not finished', 'Continue setup', false],
    [record('slack', 'connected'), 'Connected', null, true],
    [record('whatsapp', 'pending'), 'Setup started, not finished', 'Continue setup', true],
    [record('signal', 'not_connected'), 'Not connected', 'Connect', false],
  ])('%o shows "%s", offers %s, disconnect %s', (row, line, connect, disconnect) => {
    expect(statusLine(row)).toBe(line);
    expect(connectLabel(row)).toBe(connect);
    expect(canDisconnect(row)).toBe(disconnect);
  });

  it('reads the list, with an unknown status as not connected and records without a channel left out', () => {
    expect(readChannels({ data: { channels: [{ channel: 'text', status: 'connected', address: '+1', texts_paused: true }, { status: 'connected' }, { channel: 'x', status: 'odd' }] } })).toEqual([
      { channel: 'text', status: 'connected', address: '+1', textsPaused: true },
      { channel: 'x', status: 'not_connected', address: null, textsPaused: false },
    ]);
  });
});

describe('channel error text', () => {
  it.each([
    [new Error('Something specific'), 'Something specific'],
    [{ error: { code: 'channel_apps_not_configured', message: 'no apps' } }, kNotConfigured],
    [{ error: { code: 'channel_lines_not_configured' } }, kNotConfigured],
    [{ code: 'channel_lines_not_configured' }, kNotConfigured],
    [{ error: { code: 'rate_limited', message: 'slow down' } }, kCouldNotFinish],
    [{ message: 'Internal' }, kCouldNotFinish],
    ['<html>bad gateway</html>', kCouldNotFinish],
  ])('%o gives "%s"', (error, expected) => {
    expect(channelErrorText(error)).toBe(expected);
  });
});

describe('the sign-in address', () => {
  it.each([
    ['slack', 'https://slack.com/oauth/v2/authorize?x=1', true],
    ['discord', 'https://discord.com/oauth2/authorize', true],
    ['discord', 'https://slack.com/oauth/v2/authorize', false],
    ['slack', 'http://slack.com/oauth/v2/authorize', false],
    ['slack', 'https://slack.com:8443/oauth', false],
    ['slack', 'https://user:pw@slack.com/oauth', false],
    ['slack', 'https://slack.com.attacker.test/oauth', false],
    ['slack', 'https://evil.test/?https://slack.com', false],
    ['slack', 'not an address', false],
    ['slack', 42, false],
    ['whatsapp', 'https://slack.com/oauth', false],
  ])('%s with %s is accepted: %s', (channel, url, accepted) => {
    if (accepted) expect(checkAuthorizeUrl(channel as string, url)).toBe(new URL(url as string).toString());
    else expect(() => checkAuthorizeUrl(channel as string, url)).toThrow(kInvalidSignIn);
  });
});

describe('a return address', () => {
  const sent = returnAddress(kReturn, kState);
  it.each([
    ['the code of this install', back({ channel_install_state: kState, install: 'inst-1', code: 'abc' }), { kind: 'code', code: 'abc' }],
    ['a code of 4,096 characters', back({ channel_install_state: kState, install: 'inst-1', code: 'c'.repeat(4096) }), { kind: 'code', code: 'c'.repeat(4096) }],
    ['a code of 4,097 characters', back({ channel_install_state: kState, install: 'inst-1', code: 'c'.repeat(4097) }), { kind: 'fail', message: kNoCode }],
    ['no code', back({ channel_install_state: kState, install: 'inst-1' }), { kind: 'fail', message: kNoCode }],
    ['install_error', back({ channel_install_state: kState, install_error: 'access_denied' }), { kind: 'fail', message: kInstallDeclined }],
    ['another install', back({ channel_install_state: kState, install: 'inst-2', code: 'abc' }), { kind: 'ignore' }],
    ['no install', back({ channel_install_state: kState, code: 'abc' }), { kind: 'ignore' }],
    ['another state', back({ channel_install_state: 'other', install: 'inst-1', code: 'abc' }), { kind: 'ignore' }],
    ['another port', back({ channel_install_state: kState, install: 'inst-1', code: 'abc' }, 'http://127.0.0.1:8788/oauth/callback'), { kind: 'ignore' }],
    ['another path', back({ channel_install_state: kState, install: 'inst-1', code: 'abc' }, 'http://127.0.0.1:8787/auth/callback'), { kind: 'ignore' }],
    ['a user name', back({ channel_install_state: kState, install: 'inst-1', code: 'abc' }, 'http://me@127.0.0.1:8787/oauth/callback'), { kind: 'ignore' }],
    ['no address', 7, { kind: 'ignore' }],
  ])('with %s', (_name, address, verdict) => {
    expect(judgeReturn(address, sent, 'inst-1')).toEqual(verdict);
  });
});

describe('browser install', () => {
  it('sends its return address, ignores another install and completes with the code of its own', async () => {
    const { channels, returnTo, sentTo, view, returns } = setup(installRoutes());
    channels.connect('slack');
    await flush();

    const [install] = sentTo('POST', `${kBase}/slack/install`);
    const returnTo_ = new URL(((await install!.json()) as { return_to: string }).return_to);
    expect(`${returnTo_.origin}${returnTo_.pathname}`).toBe(kReturn);
    expect(returnTo_.searchParams.get('channel_install_state')).toBe(kState);
    expect(install!.headers.get('x-tavro-scoped-profile')).toBe('p1');
    expect(view()).toMatchObject({ busy: true, setup: 'slack', signInUrl: 'https://slack.com/oauth/v2/authorize?client_id=1' });

    returnTo(back({ channel_install_state: kState, install: 'inst-9', code: 'theirs' }));
    await flush();
    expect(view()).toMatchObject({ busy: true, setup: 'slack', error: null });
    expect(sentTo('POST', `${kBase}/slack/install/inst-1/complete`)).toHaveLength(0);

    returnTo(back({ channel_install_state: kState, install: 'inst-1', code: 'mine' }));
    await flush();
    const [complete] = sentTo('POST', `${kBase}/slack/install/inst-1/complete`);
    expect(await complete!.json()).toEqual({ code: 'mine' });
    expect(view()).toMatchObject({ busy: false, setup: null, notice: 'Slack connected.', error: null, signInUrl: null });
    expect(returns.size).toBe(0);
    expect(sentTo('GET', kBase).length).toBeGreaterThanOrEqual(1);
  });

  it.each([
    ['install_error', { install_error: 'expired' }, kInstallDeclined],
    ['a 4,097-character code', { install: 'inst-1', code: 'x'.repeat(4097) }, kNoCode],
  ])('fails on %s, never completing, and reloads the list', async (_name, query, message) => {
    const { channels, returnTo, sentTo, view } = setup(installRoutes());
    channels.connect('slack');
    await flush();
    const listsBefore = sentTo('GET', kBase).length;
    returnTo(back({ channel_install_state: kState, ...query }));
    await flush();
    expect(view()).toMatchObject({ busy: false, error: message, signInUrl: null });
    expect(sentTo('POST', `${kBase}/slack/install/inst-1/complete`)).toHaveLength(0);
    expect(sentTo('GET', kBase).length).toBe(listsBefore + 1);
  });

  it('refuses a sign-in address on another host before listening on', async () => {
    const { channels, view, returns } = setup(installRoutes('inst-1', 'https://slack.com.evil.test/oauth'));
    channels.connect('slack');
    await flush();
    expect(view()).toMatchObject({ busy: false, error: kInvalidSignIn, signInUrl: null });
    expect(returns.size).toBe(0);
  });

  it('refuses a reply that is not connected', async () => {
    const routes = installRoutes();
    routes[1] = { method: 'POST', path: `${kBase}/slack/install/inst-1/complete`, answers: [json({ data: record('slack', 'pending') })] };
    const { channels, returnTo, view } = setup(routes);
    channels.connect('slack');
    await flush();
    returnTo(back({ channel_install_state: kState, install: 'inst-1', code: 'mine' }));
    await flush();
    expect(view().error).toBe('The channel has not confirmed its connection. Check its status before trying again.');
  });

  it('names a channel that is not set up on the vendor side', async () => {
    const { channels, view } = setup([{ method: 'POST', path: `${kBase}/slack/install`, answers: [json({ error: { code: 'channel_apps_not_configured', message: 'x' } }, 409)] }]);
    channels.connect('slack');
    await flush();
    expect(view().error).toBe(kNotConfigured);
  });

  it('gives up after 600,000 ms without a return, resets and reloads', async () => {
    const { channels, time, sentTo, view, returns } = setup(installRoutes());
    channels.connect('slack');
    await flush();
    time.advance(599_999);
    await flush();
    expect(view()).toMatchObject({ busy: true, setup: 'slack', error: null });
    const listsBefore = sentTo('GET', kBase).length;
    time.advance(1);
    await flush();
    expect(view()).toMatchObject({ busy: false, setup: null, signInUrl: null, error: kStepTimedOut });
    expect(sentTo('GET', kBase).length).toBe(listsBefore + 1);
    expect(returns.size).toBe(0);
    expect(time.pending()).toBe(0);
  });

  it('after a profile switch refuses its next call', async () => {
    const { channels, returnTo, sentTo, view, switchProfile } = setup(installRoutes());
    channels.connect('slack');
    await flush();
    switchProfile('p2');
    returnTo(back({ channel_install_state: kState, install: 'inst-1', code: 'mine' }));
    await flush();
    expect(view().error).toBe(kAccountChanged);
    expect(sentTo('POST', `${kBase}/slack/install/inst-1/complete`)).toHaveLength(0);
  });

  it('closed while a step still waits, leaves no timer behind', async () => {
    const { channels, time, view } = setup(installRoutes(), { listenHangs: true });
    channels.connect('slack');
    await flush();
    channels.close();
    time.advance(600_000);
    await flush();
    expect(time.pending()).toBe(0);
    expect(view().error).toBeNull();
  });

  it('cancelled, shows nothing and stops listening', async () => {
    const { channels, view, returns } = setup(installRoutes());
    channels.connect('slack');
    await flush();
    channels.cancelSetup();
    await flush();
    expect(view()).toMatchObject({ busy: false, setup: null, error: null, notice: null });
    expect(returns.size).toBe(0);
  });
});

describe('pairing', () => {
  const pairingRoutes = (stream: Response | (() => Response)): Route[] => [
    { method: 'POST', path: `${kBase}/whatsapp/link`, answers: [json({ data: { link_id: 'link-1' } })] },
    { method: 'GET', path: `${kBase}/whatsapp/link/link-1/events`, answers: [typeof stream === 'function' ? () => stream() : stream] },
  ];

  it('shows only the newest code, even when the first renders last, and ends linked', async () => {
    const stream = eventStream();
    const renders = new Map<string, (image: string) => void>();
    const renderQr = vi.fn((payload: string) => new Promise<string>((resolve) => renders.set(payload, resolve)));
    const { channels, sentTo, view } = setup(pairingRoutes(stream.response), { renderQr });
    channels.connect('whatsapp');
    await flush();
    const [events] = sentTo('GET', `${kBase}/whatsapp/link/link-1/events`);
    expect(events!.headers.get('accept')).toBe('text/event-stream');
    expect(events!.headers.get('x-tavro-scoped-profile')).toBe('p1');

    stream.send({ pairing: 'first' });
    await flush();
    stream.send({ pairing: 'second' });
    await flush();
    renders.get('second')!('image-2');
    await flush();
    expect(view().qrImage).toBe('image-2');
    renders.get('first')!('image-1');
    await flush();
    expect(view().qrImage).toBe('image-2');

    stream.send({ linked: true });
    await flush();
    expect(view()).toMatchObject({ busy: false, setup: null, notice: 'WhatsApp connected.', qrImage: null });
  });

  it.each([
    ['pairing_expired', (s: ReturnType<typeof eventStream>) => s.send({ error: 'pairing_expired' }), kPairingExpired],
    ['another error', (s: ReturnType<typeof eventStream>) => s.send({ error: 'device_limit' }), kLinkingFailed],
    ['an empty payload', (s: ReturnType<typeof eventStream>) => s.send({ pairing: '' }), kInvalidPairing],
    ['a payload over 8,192 characters', (s: ReturnType<typeof eventStream>) => s.send({ pairing: 'p'.repeat(8193) }), kInvalidPairing],
    ['text that is not JSON', (s: ReturnType<typeof eventStream>) => s.send('hello'), kInvalidPairing],
    ['an end before linking', (s: ReturnType<typeof eventStream>) => s.end(), kPairingEnded],
  ])('fails on %s', async (_name, act, message) => {
    const stream = eventStream();
    const { channels, view } = setup(pairingRoutes(stream.response));
    channels.connect('whatsapp');
    await flush();
    stream.send({ pairing: 'code' });
    await flush();
    expect(view().qrImage).not.toBeNull();
    act(stream);
    await flush();
    expect(view()).toMatchObject({ busy: false, error: message, qrImage: null });
  });

  it.each([
    ['a refused connection', () => new Error('connection refused')],
    ['a server error', () => json({ message: 'down' }, 502)],
  ])('fails with the connection text on %s', async (_name, answer) => {
    const { channels, view } = setup([
      { method: 'POST', path: `${kBase}/whatsapp/link`, answers: [json({ data: { link_id: 'link-1' } })] },
      { method: 'GET', path: `${kBase}/whatsapp/link/link-1/events`, answers: [answer] },
    ]);
    channels.connect('whatsapp');
    await flush();
    expect(view().error).toBe(kPairingConnectionFailed);
  });

  it('a code that cannot be drawn resets the setup', async () => {
    const stream = eventStream();
    const { channels, view } = setup(pairingRoutes(stream.response), { renderQr: async () => Promise.reject(new Error('too long')) });
    channels.connect('whatsapp');
    await flush();
    stream.send({ pairing: 'code' });
    await flush();
    expect(view()).toMatchObject({ busy: false, setup: null, error: kQrFailed });
  });
});

describe('handle verification', () => {
  const verifyRoutes = (check: unknown): Route[] => [
    { method: 'POST', path: `${kBase}/text/verify/start`, answers: [json({ data: { channel: 'text', status: 'pending' } })] },
    { method: 'POST', path: `${kBase}/text/verify/check`, answers: [json({ data: check })] },
  ];

  async function verify(check: unknown) {
    const test = setup(verifyRoutes(check));
    test.channels.connect('text');
    test.channels.setHandle('  +15550100 ');
    await test.channels.submitHandle();
    expect(test.view()).toMatchObject({ codeSent: true, setup: 'text', busy: false });
    test.channels.setHandle('+1999');
    expect(test.view().handle).toBe('  +15550100 ');
    test.channels.setCode(' 123456 ');
    await test.channels.submitHandle();
    return test;
  }

  it.each([
    ['without an address', { channel: 'text', status: 'approved' }, 'Text message connected.'],
    ['with an address', { channel: 'text', status: 'approved', address: '+15550199' }, 'Text message connected. Text +15550199.'],
    ['with texts paused', { channel: 'text', status: 'approved', address: '+15550199', texts_paused: true }, 'Connected, but texts are paused. Text START to +15550199 to resume.'],
  ])('verified %s', async (_name, check, notice) => {
    const { view, sentTo } = await verify(check);
    expect(view()).toMatchObject({ setup: null, notice, error: null });
    expect(await sentTo('POST', `${kBase}/text/verify/start`)[0]!.json()).toEqual({ handle: '+15550100' });
    expect(await sentTo('POST', `${kBase}/text/verify/check`)[0]!.json()).toEqual({ handle: '+15550100', code: '123456' });
  });

  it('a code that did not match keeps the code step with the field cleared', async () => {
    const { view } = await verify({ channel: 'text', status: 'pending' });
    expect(view()).toMatchObject({ setup: 'text', codeSent: true, code: '', error: kCodeMismatch });
  });

  it('after a profile switch refuses the check unsent', async () => {
    const test = setup(verifyRoutes({ channel: 'text', status: 'approved' }));
    test.channels.connect('text');
    test.channels.setHandle('+15550100');
    await test.channels.submitHandle();
    test.switchProfile('p2');
    test.channels.setCode('123456');
    await test.channels.submitHandle();
    expect(test.view().error).toBe(kAccountChanged);
    expect(test.sentTo('POST', `${kBase}/text/verify/check`)).toHaveLength(0);
  });
});

describe('disconnect', () => {
  it('deletes the channel once confirmed and says so', async () => {
    const { channels, sentTo, view } = setup([{ method: 'DELETE', path: `${kBase}/discord`, answers: [new Response(null, { status: 204 })] }]);
    channels.askDisconnect('discord');
    expect(view().confirmingDisconnect).toBe('discord');
    await channels.confirmDisconnect();
    expect(sentTo('DELETE', `${kBase}/discord`)).toHaveLength(1);
    expect(view()).toMatchObject({ confirmingDisconnect: null, notice: 'Discord disconnected.', busy: false });
  });
});
