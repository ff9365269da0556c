// @vitest-environment happy-dom
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { render, settle } from '../test/render';
import { createEmployeesArea } from './area';
import { EmployeeConnectors } from './EmployeeConnectors';
import { json, kTestApiBase, scriptedVendor } from './testVendor';

const kToken = '123456:typed-telegram-token';
const kRef = 'tavro-secrets://11111111-1111-4111-8111-111111111111/22222222-2222-4222-8222-222222222222/TELEGRAM_BOT_TOKEN';
const item = { id: 'dep-1', skill_slug: 'scout', name: 'Scout', mode: 'job', status: 'running', created_at: '', updated_at: '', organization_id: 'org-1', active_revision_id: 'rev-1' };
const telegram = { connector_ref: 'telegram', display_name: 'Telegram', description: 'Bot chats', credentials: [{ name: 'TELEGRAM_BOT_TOKEN', label: 'Bot token', required: true, secret: true }] };

const changed = (request: Request) =>
  json({ data: { deployment: { ...item, active_revision_id: 'rev-2' }, reconciliation: { request_id: request.headers.get('Idempotency-Key'), state: 'applied' } } });

describe('EmployeeConnectors', () => {
  it('verifies a Telegram token, stores it in the employee vault and asks for the Passwords approval', async () => {
    localStorage.clear();
    const vendor = scriptedVendor([
      { method: 'GET', path: '/publishers/tavro-agent/deployments', answers: [json({ data: [item] })] },
      { method: 'GET', path: '/publishers/tavro-agent/deployments/dep-1/managed', answers: [json({ data: { tool_refs: [], credentials: [] } })] },
      { method: 'PATCH', path: '/publishers/tavro-agent/deployments/dep-1/managed', answers: [changed] },
      { method: 'GET', path: '/publishers/tavro-cloud/connectors', answers: [json({ data: { connectors: [telegram] } })] },
      { method: 'POST', path: '/publishers/tavro-cloud/connectors/telegram/verify', answers: [json({ data: { ok: true, identity: '@scout_bot' } })] },
      { method: 'PUT', path: '/publishers/tavro-cloud/deployments/dep-1/connectors/telegram', answers: [json({ data: { secret_refs: { TELEGRAM_BOT_TOKEN: kRef } } })] },
      { method: 'POST', path: '/organizations/org-1/managed-agent-secrets/setups', answers: [json({ data: { setup_id: 'req-1', launch_url: 'https://passwords.test/c', expires_at: '2099-01-01T00:00:00Z' } })] },
    ]);
    const opened: string[] = [];
    const area = createEmployeesArea({
      fetch: vendor.fetch,
      apiBase: kTestApiBase,
      invoke: (async () => ({})) as never,
      activeProfileId: () => 'p1',
      profileCount: () => 1,
      storage: localStorage,
      notify: async () => {},
      isAuthenticated: () => true,
      onAuthChange: () => () => {},
      setInterval: () => () => {},
      openUrl: (url) => void opened.push(url),
    });
    const storeCredential = vi.fn(async () => ({ references: { TELEGRAM_BOT_TOKEN: kRef } }));
    const { unmount } = await render(<EmployeeConnectors area={area} storeCredential={storeCredential} />);
    await settle();
    const root = () => document.querySelector('[data-testid="employee-connectors"]')!;
    const press = async (text: string) => {
      await act(async () => ([...root().querySelectorAll('button')].find((button) => button.textContent === text) as HTMLButtonElement).click());
      await settle();
    };
    const select = root().querySelector('select')!;
    await act(async () => {
      select.value = 'dep-1';
      select.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await settle();
    await press('Telegram');
    const input = root().querySelector('input[type="password"]') as HTMLInputElement;
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')?.set?.call(input, kToken);
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await press('Verify and continue');
    expect(root().textContent).toContain('Verified as @scout_bot.');
    await press('Request approval');
    expect(root().textContent).toContain('Status: pending');
    expect(storeCredential).toHaveBeenCalledWith({ deploymentId: 'dep-1', title: 'Scout - Telegram', serviceName: 'telegram', fields: [{ name: 'TELEGRAM_BOT_TOKEN', value: kToken }] });
    expect(opened).toEqual(['https://passwords.test/c']);
    const bodies = await Promise.all(vendor.sent.filter((sent) => sent.method !== 'GET').map(async (sent) => `${sent.method} ${new URL(sent.url).pathname} ${await sent.text()}`));
    // The token went to the live check only; the binding carries the vault reference.
    expect(bodies.filter((body) => body.includes('typed-telegram-token')).map((body) => body.split(' ')[1])).toEqual(['/publishers/tavro-cloud/connectors/telegram/verify']);
    expect(JSON.stringify({ ...localStorage })).not.toContain('typed-telegram-token');
    await unmount();
  });
});

const hiredItem = { ...item, id: 'hired-1', name: 'Hired Helper', skill_slug: 'helper', run_kinds: [], platform_managed: true };
const foreignHired = { ...item, id: 'hired-2', name: 'Elsewhere', skill_slug: 'else', run_kinds: [] };
const slackConnector = {
  connector_ref: 'slack',
  display_name: 'Slack',
  description: 'Workspace chats',
  connected: true,
  credentials: [
    { name: 'SLACK_BOT_TOKEN', label: 'Bot token', required: true, secret: true },
    { name: 'SLACK_APP_TOKEN', label: 'App token', required: false, secret: true },
  ],
};

function mount(routes: Parameters<typeof scriptedVendor>[0]) {
  const vendor = scriptedVendor(routes);
  const opened: string[] = [];
  const area = createEmployeesArea({
    fetch: vendor.fetch,
    apiBase: kTestApiBase,
    invoke: (async () => ({})) as never,
    activeProfileId: () => 'p1',
    profileCount: () => 1,
    storage: localStorage,
    notify: async () => {},
    isAuthenticated: () => true,
    onAuthChange: () => () => {},
    setInterval: () => () => {},
    openUrl: (url) => void opened.push(url),
  });
  return { vendor, area, opened };
}

const root = () => document.querySelector('[data-testid="employee-connectors"]')!;
const press = async (text: string) => {
  const button = [...root().querySelectorAll('button')].find((candidate) => candidate.textContent === text) as HTMLButtonElement | undefined;
  if (button === undefined) throw new Error(`no button ${text} in: ${root().textContent}`);
  await act(async () => button.click());
  await settle();
};
const choose = async (id: string) => {
  const select = root().querySelector('select')!;
  await act(async () => {
    select.value = id;
    select.dispatchEvent(new Event('change', { bubbles: true }));
  });
  await settle();
};
const typeInto = async (input: HTMLInputElement, value: string) => {
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')?.set?.call(input, value);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
};
const checkbox = (text: string) => [...root().querySelectorAll('label')].find((label) => label.textContent?.includes(text))!.querySelector('input') as HTMLInputElement;

describe('EmployeeConnectors for hired employees', () => {
  it('offers platform-managed hired employees, lists only what they can take, and finds their proposal', async () => {
    const { vendor, area } = mount([
      { method: 'GET', path: '/publishers/tavro-agent/deployments', answers: [json({ data: [item, hiredItem, foreignHired] })] },
      { method: 'GET', path: '/publishers/tavro-agent/deployments/hired-1/health', answers: [json({ data: { deployment: { deployment_id: 'hired-1', active_revision_id: 'rev-h' }, status: 'ok', findings: [] } })] },
      {
        method: 'GET',
        path: '/publishers/tavro-cloud/connectors',
        answers: [
          (request) =>
            new URL(request.url).searchParams.get('deployment_id') === 'hired-1'
              ? json({ data: { connectors: [{ ...telegram, available_on_this_employee: false }, { ...slackConnector, available_on_this_employee: true }] } })
              : json({ data: { connectors: [telegram] } }),
        ],
      },
      {
        method: 'GET',
        path: '/publishers/tavro-cloud/deployments/hired-1/connectors/slack/proposals',
        answers: [json({ data: { proposal_id: 'prop-3', state: 'ingress_ready' } })],
      },
    ]);
    const { unmount } = await render(<EmployeeConnectors area={area} storeCredential={vi.fn()} />);
    await settle();
    expect([...root().querySelectorAll('option')].map((option) => option.textContent)).toEqual(['Choose the employee that should receive this channel.', 'Scout', 'Hired Helper']);
    await choose('hired-1');
    expect(root().textContent).toContain('Tavro runs this hired Employee, so it lists only the connectors you can add to it. You approve each one in Tavro Passwords before it applies.');
    const rows = [...root().querySelectorAll('.employee-connector-list li')].map((row) => row.textContent);
    expect(rows).toEqual(['Slack Workspace chats · Attached · Slack connected']);
    const lookups = vendor.sent.filter((sent) => new URL(sent.url).pathname.endsWith('/proposals'));
    expect(lookups.map((sent) => sent.headers.get('x-tavro-expected-status'))).toEqual(['404']);
    await unmount();
  });

  it('says when a hired employee can take no connector', async () => {
    const { area } = mount([
      { method: 'GET', path: '/publishers/tavro-agent/deployments', answers: [json({ data: [hiredItem] })] },
      { method: 'GET', path: '/publishers/tavro-agent/deployments/hired-1/health', answers: [json({ data: { deployment: { deployment_id: 'hired-1' } } })] },
      { method: 'GET', path: '/publishers/tavro-cloud/connectors', answers: [json({ data: { connectors: [{ ...telegram, available_on_this_employee: false }] } })] },
    ]);
    const { unmount } = await render(<EmployeeConnectors area={area} storeCredential={vi.fn()} />);
    await settle();
    await choose('hired-1');
    expect(root().textContent).toContain('No connectors can be added to this hired Employee yet.');
    expect(root().querySelectorAll('.employee-connector-list li')).toHaveLength(0);
    await unmount();
  });
});

describe('EmployeeConnectors for an attached Slack', () => {
  const slackRef = { kind: 'connector', connector_ref: 'slack', capability: 'messaging' };
  const routes = (): Parameters<typeof scriptedVendor>[0] => [
    { method: 'GET', path: '/publishers/tavro-agent/deployments', answers: [json({ data: [item] })] },
    { method: 'GET', path: '/publishers/tavro-agent/deployments/dep-1/managed', answers: [json({ data: { tool_refs: [slackRef], credentials: [] } })] },
    { method: 'GET', path: '/publishers/tavro-cloud/connectors', answers: [json({ data: { connectors: [slackConnector] } })] },
    { method: 'GET', path: '/publishers/tavro-cloud/deployments/dep-1/connectors/slack/proposals', answers: [json({ message: 'none' }, 404)] },
    { method: 'POST', path: '/publishers/tavro-cloud/connectors/slack/verify', answers: [json({ data: { ok: true, identity: 'scout-bot' } })] },
    { method: 'PUT', path: '/publishers/tavro-cloud/deployments/dep-1/connectors/slack', answers: [async (request) => json({ data: { secret_refs: ((await request.json()) as { secret_refs: unknown }).secret_refs } })] },
    { method: 'GET', path: '/publishers/tavro-cloud/deployments/dep-1/connectors/slack/migration', answers: [json({ data: { id: 'mig-1' } })] },
    { method: 'POST', path: '/publishers/tavro-cloud/deployments/dep-1/connectors/slack/proposals/preview', answers: [json({ data: { expected_active_revision_id: 'rev-1', requested_environment_names: ['SLACK_APP_TOKEN', 'SLACK_BOT_TOKEN'], secret_ref_count: 2 } })] },
    { method: 'POST', path: '/publishers/tavro-cloud/deployments/dep-1/connectors/slack/proposals', answers: [json({ data: { proposal_id: 'prop-1', state: 'awaiting_review' } })] },
    { method: 'POST', path: '/organizations/org-1/managed-agent-secrets/setups', answers: [json({ data: { setup_id: 'req-1', launch_url: 'https://passwords.test/c', expires_at: '2099-01-01T00:00:00Z' } })] },
  ];
  const refs = { SLACK_BOT_TOKEN: 'tavro-secrets://v/i/SLACK_BOT_TOKEN', SLACK_APP_TOKEN: 'tavro-secrets://v/i/SLACK_APP_TOKEN' };

  it('keeps the current channel policy: the binding carries no channel_policy', async () => {
    localStorage.clear();
    const { vendor, area } = mount(routes());
    const storeCredential = vi.fn(async () => ({ references: { SLACK_BOT_TOKEN: refs.SLACK_BOT_TOKEN } }));
    const { unmount } = await render(<EmployeeConnectors area={area} storeCredential={storeCredential} />);
    await settle();
    await choose('dep-1');
    await press('Slack');
    const keep = checkbox('Keep the current Slack channel policy for this credential update.');
    expect(keep.checked).toBe(true);
    expect(root().textContent).not.toContain('Slack channel access');
    await act(async () => keep.click());
    expect(root().textContent).toContain('Slack channel access');
    await act(async () => keep.click());
    await typeInto(root().querySelector('input[type="password"]') as HTMLInputElement, 'xoxb-typed-bot');
    await press('Verify and continue');
    await press('Request approval');
    expect(root().textContent).toContain('Status: pending');
    const put = vendor.sent.find((sent) => sent.method === 'PUT')!;
    expect(await put.clone().json()).toEqual({ secret_refs: { SLACK_BOT_TOKEN: refs.SLACK_BOT_TOKEN } });
    expect(JSON.stringify({ ...localStorage })).not.toContain('xoxb-typed-bot');
    await unmount();
  });

  it('switches to Socket Mode: workspaces, the app token, and a binding proposal instead of a binding', async () => {
    localStorage.clear();
    const { vendor, area, opened } = mount(routes());
    const storeCredential = vi.fn(async () => ({ references: refs }));
    const { unmount } = await render(<EmployeeConnectors area={area} storeCredential={storeCredential} />);
    await settle();
    await choose('dep-1');
    await press('Slack');
    await act(async () => checkbox('Receive Slack app mentions with Socket Mode.').click());
    expect(root().textContent).toContain('App token (required for Socket Mode)');
    const [bot, app] = [...root().querySelectorAll('input[type="password"]')] as HTMLInputElement[];
    await typeInto(bot!, 'xoxb-typed-bot');
    await act(async () => (root().querySelector('input[type="radio"]') as HTMLInputElement).click());
    const channels = [...root().querySelectorAll('label')].find((label) => label.textContent?.startsWith('Allowed Slack channel IDs'))!.querySelector('textarea')!;
    const teams = [...root().querySelectorAll('label')].find((label) => label.textContent?.startsWith('Allowed Slack workspace IDs'))!.querySelector('textarea')!;
    const typeArea = async (area: HTMLTextAreaElement, value: string) =>
      act(async () => {
        Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')?.set?.call(area, value);
        area.dispatchEvent(new Event('input', { bubbles: true }));
      });
    await typeArea(channels, 'C1, C2');
    await typeArea(teams, 'T1');
    const verifyButton = () => [...root().querySelectorAll('button')].find((button) => button.textContent === 'Verify and continue') as HTMLButtonElement;
    expect(verifyButton().disabled).toBe(true);
    await typeInto(app!, 'xapp-typed-app');
    expect(verifyButton().disabled).toBe(false);
    await press('Verify and continue');
    expect(root().textContent).toContain('Vorn will preview and create a Socket Mode binding proposal before the approval request.');
    await press('Request approval');
    expect(root().textContent).toContain('Slack Socket Mode proposal: awaiting_review');
    expect(root().textContent).toContain('Opaque credential references:2');
    expect(opened).toEqual(['https://passwords.test/c']);
    expect(vendor.sent.some((sent) => sent.method === 'PUT')).toBe(false);
    const created = vendor.sent.find((sent) => sent.method === 'POST' && new URL(sent.url).pathname.endsWith('/slack/proposals'))!;
    expect(await created.clone().json()).toMatchObject({
      migration_task_id: 'mig-1',
      secret_refs: refs,
      channel_policy: { mode: 'allowlist', allowed_conversation_ids: ['C1', 'C2'], allowed_team_ids: ['T1'], ingress_mode: 'socket_mode' },
    });
    expect(JSON.stringify({ ...localStorage })).not.toMatch(/typed-(bot|app)/);
    await unmount();
  });
});
