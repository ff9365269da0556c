// @vitest-environment happy-dom
// The agent bindings block on a mocked invoke: the grant's checks in order, the variables it makes,
// an agent entered by hand, the locked state, and the formats of the cards.
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import wireText from '../../../tests/support/passwords_wire.json?raw';
import type { Invoke } from '../bridge/invoke';
import { render, settle } from '../test/render';
import { formatAmount, formatWhen, grantProblem, grantVariables, kDefaultApprovalPolicy } from './AgentBindingsBlock';
import { PasswordsSection } from './PasswordsSection';
import { kServiceCatalog } from './serviceCatalog';

const wire = JSON.parse(wireText) as { listItems: { answer: unknown[] }; getItem: { answer: { vaultId: string; itemId: string } } };
const kraken = kServiceCatalog.find((service) => service.id === 'kraken')!;

describe('the grant checks', () => {
  const base = { agentId: 'agent:x', entryChosen: true, loading: false, service: kraken, checked: ['KRAKEN_API_KEY'] };
  it.each([
    ['no agent', { agentId: '  ' }, 'Choose an agent'],
    ['no entry', { entryChosen: false }, 'Choose a saved credential'],
    ['loading', { loading: true }, 'Loading credential...'],
    ['loading before a service is known', { loading: true, service: null }, 'Loading credential...'],
    ['no service', { service: null }, 'Pick what this credential is for'],
    ['nothing checked', { checked: [] }, 'Select at least one field'],
    ['a name with a blank', { checked: ['Recovery code'] }, "Some field names aren't valid env vars - use Advanced"],
    ['all good', {}, null],
  ])('%s', (_label, change, problem) => {
    expect(grantProblem({ ...base, ...change })).toBe(problem);
  });

  it('upper-cases the variable and keeps the field as written in the reference', () => {
    expect(grantVariables('v', 'i', [' kraken_api_key ', 'Recovery code'])).toEqual({ KRAKEN_API_KEY: 'tavro-secrets://v/i/kraken_api_key' });
  });

  it('formats amounts and times', () => {
    expect(formatAmount(200)).toBe('$200');
    expect(formatAmount(1.5)).toBe('$1.50');
    expect(formatAmount(null)).toBe('');
    const now = Date.parse('2026-03-01T12:00:00Z');
    expect(formatWhen(null, now)).toBe('Never');
    expect(formatWhen('not a time', now)).toBe('Recently');
    expect(formatWhen('2026-03-01T11:59:50Z', now)).toBe('1 min ago');
    expect(formatWhen('2026-03-01T09:00:00Z', now)).toBe('3 hr ago');
    expect(formatWhen('2026-02-25T12:00:00Z', now)).toBe('4d ago');
  });
});

async function typeInto(element: HTMLInputElement | HTMLTextAreaElement | null, value: string) {
  if (element === null) throw new Error('no such field');
  const proto = element instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  await act(async () => {
    Object.getOwnPropertyDescriptor(proto, 'value')!.set!.call(element, value);
    element.dispatchEvent(new Event('input', { bubbles: true }));
  });
}
async function choose(element: HTMLSelectElement | null, value: string) {
  if (element === null) throw new Error('no such select');
  await act(async () => {
    element.value = value;
    element.dispatchEvent(new Event('change', { bubbles: true }));
  });
  await settle();
}
async function click(element: Element | null | undefined) {
  if (element === null || element === undefined) throw new Error('no such element');
  await act(async () => (element as HTMLElement).click());
  await settle();
}
const button = (root: HTMLElement, text: string) => [...root.querySelectorAll('button')].find((node) => node.textContent?.trim() === text) ?? null;

describe('the agent bindings block', () => {
  it('offers no grant while locked', async () => {
    const invoke = vi.fn(async () => []) as unknown as Invoke;
    const { container } = await render(<PasswordsSection invoke={invoke} bindings={{ profileId: () => 'p1', skills: () => [] }} />);
    await settle();
    expect(container.textContent).toContain('Unlock your vault to grant access');
    expect(container.textContent).toContain('Unlock your vault to grant an agent access to a saved credential.');
    expect(button(container, 'Grant access')).toBeNull();
  });

  it('grants two fields to an agent entered by hand, stored as its id and name', async () => {
    const upserts: Record<string, unknown>[] = [];
    const detail = { ...wire.getItem.answer, fields: [{ name: 'KRAKEN_API_KEY', value: 'k' }, { name: 'KRAKEN_API_SECRET', value: 's' }] };
    const invoke = vi.fn(async (command: string, args: Record<string, unknown> = {}) => {
      if (command === 'unlock_passwords_vault') return { vaults: [{ vaultId: detail.vaultId, name: 'P', writable: true, itemCount: 1 }] };
      if (command === 'list_passwords_items') return wire.listItems.answer.slice(0, 1);
      if (command === 'get_passwords_item') return detail;
      if (command === 'upsert_skill_secret_binding') {
        upserts.push(args);
        return null;
      }
      return [];
    }) as unknown as Invoke;
    const { container } = await render(
      <PasswordsSection invoke={invoke} bindings={{ profileId: () => 'p1', skills: () => [{ slug: 'research', name: 'Research' }] }} />,
    );
    await typeInto(container.querySelector('#vault-password'), 'pw');
    await click(button(container, 'Unlock vault'));
    await click(button(container, 'Grant access'));
    const grant = () => button(container.querySelector<HTMLElement>('.vault-grant')!, 'Grant access')!;
    expect(grant().title).toBe('Choose an agent');
    await choose(container.querySelector('select[aria-label="Agent"]'), '__manual__');
    await typeInto(container.querySelector('input[aria-label="Agent id"]'), ' agent:by-hand ');
    expect(grant().title).toBe('Choose a saved credential');
    await choose(container.querySelector('select[aria-label="Credential"]'), detail.itemId);
    expect(container.textContent).toContain('agent:by-hand will receive these from Kraken:');
    expect(grant().disabled).toBe(false);
    await click(grant());
    expect(upserts).toEqual([
      {
        profileId: 'p1',
        request: {
          source: 'tavro_passwords',
          serviceId: 'kraken',
          serviceName: 'Kraken',
          skillId: 'agent:by-hand',
          skillName: 'agent:by-hand',
          secretValues: {
            KRAKEN_API_KEY: `tavro-secrets://${detail.vaultId}/${detail.itemId}/KRAKEN_API_KEY`,
            KRAKEN_API_SECRET: `tavro-secrets://${detail.vaultId}/${detail.itemId}/KRAKEN_API_SECRET`,
          },
          approvalPolicy: kDefaultApprovalPolicy,
        },
      },
    ]);
    expect(container.querySelector('[data-testid="passwords-bindings-notice"]')?.textContent).toBe('Granted agent:by-hand access to Kraken.');
  });

  it('refuses reference lines with their line number and sends nothing', async () => {
    const invoke = vi.fn(async (command: string) => {
      if (command === 'unlock_passwords_vault') return { vaults: [{ vaultId: 'v', name: 'P', writable: true, itemCount: 0 }] };
      if (command === 'upsert_skill_secret_binding') throw new Error('not expected');
      return [];
    }) as unknown as Invoke;
    const { container } = await render(<PasswordsSection invoke={invoke} bindings={{ profileId: () => 'p1', skills: () => [] }} />);
    await typeInto(container.querySelector('#vault-password'), 'pw');
    await click(button(container, 'Unlock vault'));
    await click(button(container, 'Grant access'));
    await click(button(container, 'Advanced'));
    await typeInto(container.querySelector('textarea[aria-label="Environment mappings"]'), 'A=tavro-secrets://x\n\nno equals');
    await click(button(container, 'Save references'));
    expect(container.querySelector('[data-testid="passwords-bindings-notice"]')?.textContent).toBe('Line 1 must be a valid tavro-secrets:// reference');
    expect((invoke as unknown as { mock: { calls: unknown[][] } }).mock.calls.some(([command]) => command === 'upsert_skill_secret_binding')).toBe(false);
  });
});
