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
