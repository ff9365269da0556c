// @vitest-environment happy-dom
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { render, settle } from '../test/render';
import { createEmployeesArea } from './area';
import { EmployeeEditor } from './EmployeeEditor';
import { json, kTestApiBase, scriptedVendor } from './testVendor';

const deployed = { id: 'dep-new', skill_slug: 'cafe-bot', name: 'Café Bot!', mode: 'always_on', status: 'pending', created_at: '', updated_at: '' };

function editor(deployAnswer = json({ data: deployed })) {
  const vendor = scriptedVendor([
    { method: 'POST', path: '/publishers/tavro-agent/deploy', answers: [deployAnswer] },
    { method: 'GET', path: '/publishers/tavro-agent/deployments', answers: [json({ data: [deployed] })] },
  ]);
  const area = createEmployeesArea({
    fetch: vendor.fetch,
    apiBase: kTestApiBase,
    invoke: (async () => []) as never,
    activeProfileId: () => 'p1',
    profileCount: () => 1,
    storage: { getItem: () => null, setItem: () => {}, removeItem: () => {} },
    notify: async () => {},
    isAuthenticated: () => true,
    onAuthChange: () => () => {},
    setInterval: () => () => {},
  });
  return { vendor, area };
}

const typeInto = async (element: HTMLInputElement | HTMLTextAreaElement, value: string) => {
  const proto = element instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  await act(async () => {
    Object.getOwnPropertyDescriptor(proto, 'value')?.set?.call(element, value);
    element.dispatchEvent(new Event('input', { bubbles: true }));
  });
};

const dialog = () => document.querySelector('[role="dialog"]')!;
const submit = () => [...dialog().querySelectorAll('button')].find((button) => button.textContent === 'Deploy employee' || button.textContent === 'Deploying...') as HTMLButtonElement;

describe('EmployeeEditor', () => {
  it('derives the slug, holds the deploy while a rule fails and deploys the draft', async () => {
    const { area, vendor } = editor();
    const onClose = vi.fn();
    const { unmount } = await render(<EmployeeEditor area={area} onClose={onClose} />);
    const [name, slug] = [...dialog().querySelectorAll('input')] as HTMLInputElement[];
    await typeInto(name!, 'Café Bot!');
    expect(slug!.value).toBe('cafe-bot');
    expect(submit().disabled).toBe(true);
    expect(submit().title).toBe('SKILL.md instructions are required.');
    expect(dialog().textContent).toContain('SKILL.md instructions are required.');
    await act(async () => submit().click());
    expect(vendor.sent).toHaveLength(0);
    await typeInto(dialog().querySelector('textarea')!, 'Answer questions about coffee.');
    expect(submit().disabled).toBe(false);
    await act(async () => submit().click());
    await settle();
    const body = await vendor.sent[0]!.json();
    expect(body).toMatchObject({
      name: 'Café Bot!',
      agent_slug: 'cafe-bot',
      mode: 'always_on',
      approval_policy: 'allow_mutations',
      tool_presets: ['live_data'],
      model_policy: 'deep',
      capability_policy: { code_execution: { enabled: true, sandbox: 'managed' }, browser: { enabled: true, profile: 'full' } },
      memory_policy: { transcript_retention_days: 30 },
    });
    expect(body.workload.execution.bundle.instructions).toEqual([
      { kind: 'skill', path: 'SKILL.md', content: '---\nname: "cafe-bot"\ndescription: "Café Bot! - virtual employee"\n---\n# Café Bot!\n\nAnswer questions about coffee.' },
    ]);
    expect(onClose).toHaveBeenCalled();
    expect(area.roster.byId('dep-new')?.name).toBe('Café Bot!');
    await unmount();
  });

  it('keeps the editor open with the deploy error', async () => {
    const { area } = editor(json({ detail: 'slug taken' }, 409));
    const onClose = vi.fn();
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { unmount } = await render(<EmployeeEditor area={area} onClose={onClose} />);
    await typeInto(dialog().querySelector('input')!, 'Bot');
    await typeInto(dialog().querySelector('textarea')!, 'Do it.');
    await act(async () => submit().click());
    await settle();
    expect(dialog().querySelector('[role="alert"]')?.textContent).toBe('Failed to deploy employee: slug taken');
    expect(errors).toHaveBeenCalledWith('employee.save_failed', expect.any(Error));
    expect(onClose).not.toHaveBeenCalled();
    errors.mockRestore();
    await unmount();
  });
});
