// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { render, settle } from '../test/render';
import { deferred } from '../test/deferred';
import { ApiAccessSection } from './ApiAccessSection';
import { kApiAccessTexts } from './apiAccess';
import { ApiKeyProvisioningError, kDesktopKeyScopes, statusOfRecord, type ApiKeyRecord, type ApiKeyStatus } from './apiKeys';

const kNow = Date.parse('2025-06-01T00:00:00Z');

function record(fields: Partial<ApiKeyRecord> = {}): ApiKeyRecord {
  return {
    id: 'rec-1',
    key_id: 'k1',
    key_prefix: 'tavro_k1_',
    name: 'Tavro Desktop',
    scopes: [...kDesktopKeyScopes],
    created_at: '2025-01-01T10:00:00Z',
    expires_at: null,
    last_used_at: null,
    revoked_at: null,
    ...fields,
  };
}
const status = (fields: Partial<ApiKeyRecord> = {}) => statusOfRecord(record(fields), kDesktopKeyScopes, true, kNow);
const kCurrent = status();
const kOutdated = status({ scopes: [...kDesktopKeyScopes.slice(1), 'admin:*'] });

let cleanup = async () => {};
afterEach(async () => {
  await cleanup();
});

async function show(props: Parameters<typeof ApiAccessSection>[0]) {
  const rendered = await render(<ApiAccessSection {...props} />);
  cleanup = rendered.unmount;
  await settle();
  return rendered.container;
}

const text = (container: HTMLElement) => container.textContent ?? '';
const button = (container: HTMLElement, label: string) =>
  [...container.querySelectorAll('button')].find((candidate) => candidate.textContent === label) ?? null;

function fakeKeys(inspect: () => Promise<ApiKeyStatus>) {
  return {
    inspectDesktopApiKey: vi.fn(inspect),
    repairDesktopApiKey: vi.fn(async () => ({ status: kCurrent, revokedPreviousKey: true, warning: null as string | null })),
  };
}

describe('the API Access section', () => {
  it('asks for a sign-in and inspects nothing while signed out', async () => {
    const keys = fakeKeys(async () => kCurrent);
    const container = await show({ keys, signedIn: false, profileId: null });
    expect(text(container)).toContain(kApiAccessTexts.signedOut);
    expect(button(container, kApiAccessTexts.tryAgain)?.disabled).toBe(true);
    expect(keys.inspectDesktopApiKey).not.toHaveBeenCalled();
  });

  it('shows a key with a foreign scope as needing repair, naming what differs', async () => {
    const container = await show({ keys: fakeKeys(async () => kOutdated), signedIn: true, profileId: 'p1' });
    expect(container.querySelector('[data-testid="api-access-mismatch-banner"]')).not.toBeNull();
    expect(text(container)).toContain('Scopes missing');
    expect(text(container)).toContain('tavro_k1_••••••••');
    expect(text(container)).toContain(kApiAccessTexts.replaceTitle);
    expect(container.querySelector('[data-marked="unexpected"]')?.textContent).toContain('admin:*');
    expect(container.querySelector('[data-marked="missing"]')?.textContent).toContain('publisher:*');
    expect(text(container)).toContain('Never');
  });

  it('shows a current key without the banner', async () => {
    const container = await show({ keys: fakeKeys(async () => kCurrent), signedIn: true, profileId: 'p1' });
    expect(container.querySelector('[data-testid="api-access-mismatch-banner"]')).toBeNull();
    expect(text(container)).toContain('Up to date');
    expect(text(container)).toContain(kApiAccessTexts.reprovisionTitle);
  });

  it('drops an inspection answer that arrives after a newer request', async () => {
    const first = deferred<ApiKeyStatus>();
    const answers = [first.promise, Promise.resolve(kCurrent)];
    const keys = fakeKeys(() => answers.shift()!);
    const rendered = await render(<ApiAccessSection keys={keys} signedIn profileId="p1" />);
    cleanup = rendered.unmount;
    await act(async () => rendered.root.render(<ApiAccessSection keys={keys} signedIn profileId="p2" />));
    await settle();
    await act(async () => first.resolve(kOutdated));
    await settle();
    expect(keys.inspectDesktopApiKey).toHaveBeenCalledTimes(2);
    expect(rendered.container.textContent).toContain('Up to date');
    expect(rendered.container.querySelector('[data-testid="api-access-mismatch-banner"]')).toBeNull();
  });

  it('asks for a new sign-in after a refused inspection and inspects again on request', async () => {
    const answers: (() => Promise<ApiKeyStatus>)[] = [
      async () => {
        throw new ApiKeyProvisioningError('Failed to inspect API key', 403);
      },
      async () => kCurrent,
    ];
    const container = await show({ keys: fakeKeys(() => answers.shift()!()), signedIn: true, profileId: 'p1' });
    expect(text(container)).toContain(kApiAccessTexts.signInAgain);
    await act(async () => button(container, kApiAccessTexts.tryAgain)!.click());
    await settle();
    expect(text(container)).toContain('Up to date');
  });

  it.each([
    { name: 'reports a clean repair', warning: null, reconnect: 'ok', notice: kApiAccessTexts.repaired },
    {
      name: 'passes on the revocation warning',
      warning: 'The replacement key is active, but the previous key could not be revoked.',
      reconnect: 'ok',
      notice: 'The replacement key is active, but the previous key could not be revoked.',
    },
    { name: 'says when MCP could not reconnect', warning: null, reconnect: 'fail', notice: kApiAccessTexts.reconnectFailed },
  ])('$name', async ({ warning, reconnect, notice }) => {
    const keys = fakeKeys(async () => kOutdated);
    keys.repairDesktopApiKey.mockResolvedValue({ status: kCurrent, revokedPreviousKey: warning === null, warning });
    const reconnectMcp = vi.fn(async () => {
      if (reconnect === 'fail') throw new Error('gateway down');
    });
    const container = await show({ keys, signedIn: true, profileId: 'p1', reconnectMcp });
    await act(async () => container.querySelector<HTMLButtonElement>('[data-testid="repair-api-access"]')!.click());
    await settle();
    expect(keys.repairDesktopApiKey).toHaveBeenCalledWith(kOutdated);
    expect(reconnectMcp).toHaveBeenCalledWith('p1');
    expect(text(container)).toContain(notice);
    expect(text(container)).toContain('Up to date');
  });

  it('claims no MCP reconnect when the window runs no MCP connection', async () => {
    const keys = fakeKeys(async () => kOutdated);
    keys.repairDesktopApiKey.mockResolvedValue({ status: kCurrent, revokedPreviousKey: true, warning: null });
    const container = await show({ keys, signedIn: true, profileId: 'p1' });
    await act(async () => container.querySelector<HTMLButtonElement>('[data-testid="repair-api-access"]')!.click());
    await settle();
    expect(text(container)).toContain(kApiAccessTexts.repairedWithoutMcp);
    expect(text(container)).not.toContain('reconnected');
  });

  it('words a failed repair like a failed inspection and keeps the old status', async () => {
    const keys = fakeKeys(async () => kOutdated);
    keys.repairDesktopApiKey.mockRejectedValue(new ApiKeyProvisioningError('Failed to create API key', 500));
    const container = await show({ keys, signedIn: true, profileId: 'p1' });
    await act(async () => container.querySelector<HTMLButtonElement>('[data-testid="repair-api-access"]')!.click());
    await settle();
    expect(text(container)).toContain(kApiAccessTexts.unreachable);
    expect(text(container)).toContain('Scopes missing');
    expect(container.querySelector<HTMLButtonElement>('[data-testid="repair-api-access"]')!.textContent).toBe(
      kApiAccessTexts.repair,
    );
  });
});
