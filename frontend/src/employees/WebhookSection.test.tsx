// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { deferred } from '../test/deferred';
import { render, settle } from '../test/render';
import { kTokenMask, WebhookSection, type Clipboard } from './WebhookSection';
import { json, scriptedVendor, type Answer } from './testVendor';

const kWebhooks = '/publishers/tavro-agent/deployments/dep-1/webhooks';
const hook = { id: 'w1', url: 'https://hooks.vendor.test/in/w1', header: 'X-Tavro-Webhook-Token', token: 'tok-very-secret', created_at: '2026-05-01T08:30:00Z' };

async function section(lists: Answer[], more: { create?: Answer[]; revoke?: Answer[]; clipboard?: Clipboard } = {}) {
  const vendor = scriptedVendor([
    { method: 'GET', path: kWebhooks, answers: lists },
    { method: 'POST', path: kWebhooks, answers: more.create ?? [json({ data: hook }, 201)] },
    { method: 'DELETE', path: `${kWebhooks}/w1`, answers: more.revoke ?? [new Response(null, { status: 204 })] },
  ]);
  const clipboard = more.clipboard ?? { writeText: vi.fn(async () => {}) };
  const view = await render(<WebhookSection area={{ client: vendor.client }} employeeId="dep-1" clipboard={clipboard} />);
  await settle();
  return { vendor, clipboard, container: view.container };
}

const button = (root: HTMLElement, name: string) =>
  [...root.querySelectorAll('button')].find((candidate) => candidate.textContent === name || candidate.getAttribute('aria-label') === name) as HTMLButtonElement | undefined;
const click = async (target: HTMLElement | undefined) => {
  await act(async () => target?.click());
  await settle();
  await settle();
};
const token = (root: HTMLElement) => root.querySelector('[data-testid="webhook-token"]')?.textContent ?? null;

afterEach(() => {
  vi.useRealTimers();
});

describe('WebhookSection', () => {
  it('shows a webhook with its token masked until Show, and masks it again on Hide', async () => {
    const { container } = await section([json({ data: [hook] })]);
    expect(container.textContent).toContain('https://hooks.vendor.test/in/w1');
    expect(container.textContent).toContain('Send this header with every event: X-Tavro-Webhook-Token');
    expect(container.textContent).toContain(`Created ${new Date(hook.created_at).toLocaleString()}`);
    expect(kTokenMask).toBe('••••••••••••••••••••••••');
    expect(token(container)).toBe(kTokenMask);
    expect(container.textContent).not.toContain('tok-very-secret');
    await click(button(container, 'Show'));
    expect(token(container)).toBe('tok-very-secret');
    await click(button(container, 'Hide'));
    expect(token(container)).toBe(kTokenMask);
  });

  it('creates one, shows the returned webhook at once with its token hidden, and sends an empty object', async () => {
    const { vendor, container } = await section([json({ data: [] })]);
    expect(container.textContent).toContain('No webhook. Create one to let another system hand this Employee work by sending it an event.');
    await click(button(container, 'Create webhook'));
    expect(token(container)).toBe(kTokenMask);
    expect(container.textContent).toContain('https://hooks.vendor.test/in/w1');
    const post = vendor.sent.find((request) => request.method === 'POST')!;
    expect(await post.text()).toBe('{}');
    // Shown from the reply, not from a second read.
    expect(vendor.sent.filter((request) => request.method === 'GET')).toHaveLength(1);
  });

  it('revokes after the confirmation, reads again, and returns to "Create webhook" with the token gone', async () => {
    const { vendor, container } = await section([json({ data: [hook] }), json({ data: [] })]);
    await click(button(container, 'Show'));
    await click(button(container, 'Revoke…'));
    expect(container.textContent).toContain('Revoke it? Later events are refused; work already started keeps running.');
    await click(button(container, 'Keep'));
    expect(vendor.sent.some((request) => request.method === 'DELETE')).toBe(false);
    expect(button(container, 'Revoke')).toBeUndefined();

    await click(button(container, 'Revoke…'));
    await click(button(container, 'Revoke'));
    expect(vendor.sent.filter((request) => request.method === 'DELETE').map((request) => new URL(request.url).pathname)).toEqual([`${kWebhooks}/w1`]);
    expect(token(container)).toBeNull();
    expect(container.textContent).not.toContain('tok-very-secret');
    expect(button(container, 'Create webhook')).not.toBeUndefined();
  });

  it('shows a failed revoke under the section and keeps the webhook', async () => {
    const { container } = await section([json({ data: [hook] })], { revoke: [json({ message: 'Webhook is locked' }, 409)] });
    await click(button(container, 'Revoke…'));
    await click(button(container, 'Revoke'));
    expect(container.querySelector('[role="alert"]')?.textContent).toBe('Failed to revoke the webhook: Webhook is locked');
    expect(token(container)).toBe(kTokenMask);
  });

  it('copies the token, reads "Copied" for 1.5 s, and shows a clipboard failure as the section error', async () => {
    const writeText = vi.fn(async (_text: string) => {});
    const { container } = await section([json({ data: [hook] })], { clipboard: { writeText } });
    vi.useFakeTimers();
    await act(async () => button(container, 'Copy token')?.click());
    expect(writeText).toHaveBeenCalledWith('tok-very-secret');
    expect(button(container, 'Copy token')?.textContent).toBe('Copied');
    expect(button(container, 'Copy address')?.textContent).toBe('Copy');
    await act(async () => vi.advanceTimersByTime(1_499));
    expect(button(container, 'Copy token')?.textContent).toBe('Copied');
    await act(async () => vi.advanceTimersByTime(1));
    expect(button(container, 'Copy token')?.textContent).toBe('Copy');

    writeText.mockRejectedValueOnce(new Error('Write permission denied.'));
    await act(async () => button(container, 'Copy address')?.click());
    expect(writeText).toHaveBeenLastCalledWith('https://hooks.vendor.test/in/w1');
    expect(container.querySelector('[role="alert"]')?.textContent).toBe('Write permission denied.');
    expect(button(container, 'Copy address')?.textContent).toBe('Copy');
  });

  it('says it is loading, and shows a failed read as its message', async () => {
    const held = deferred<Response>();
    const { container } = await section([() => held.promise]);
    expect(container.textContent).toContain('Loading webhook...');
    await act(async () => held.resolve(json({ detail: 'Webhooks are resting' }, 503)));
    await settle();
    expect(container.querySelector('[role="alert"]')?.textContent).toBe('Failed to load the webhook: Webhooks are resting');
    expect(container.textContent).not.toContain('Loading webhook...');
    expect(button(container, 'Create webhook')).toBeUndefined();
  });
});
