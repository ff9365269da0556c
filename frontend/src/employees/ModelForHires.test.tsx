// @vitest-environment happy-dom
import { act } from 'react';
import { describe, expect, it } from 'vitest';
import { render, settle } from '../test/render';
import { ModelForHires } from './ModelForHires';
import { json, scriptedVendor, type Answer } from './testVendor';

const kModelPath = '/organizations/org-1/templates/ada/model';
const stored = { revision: 2, model_id: 'opus-4-8', model_name: 'Opus 4.8', fallback_models: ['haiku-5'] };

function panel(put: Answer[], models: Answer[] = [json({ data: { models: [{ model_id: 'opus-4-8', label: 'Opus 4.8', recommended: true }, { model_id: 'haiku-5', label: 'Haiku 5' }, { model_id: 'sonnet-5', label: 'Sonnet 5' }] } })]) {
  return scriptedVendor([
    { method: 'GET', path: kModelPath, answers: [json({ data: stored })] },
    { method: 'PUT', path: kModelPath, answers: put },
    { method: 'GET', path: '/publishers/tavro-agent/private-models', answers: models },
  ]);
}

const button = (name: string) => [...document.querySelectorAll('button')].find((candidate) => candidate.textContent === name) as HTMLButtonElement;
const input = (root: ParentNode, selector: string) => root.querySelector(selector) as HTMLInputElement;
const typeInto = async (field: HTMLInputElement, value: string) => {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
  await act(async () => {
    setter.call(field, value);
    field.dispatchEvent(new Event('input', { bubbles: true }));
  });
};
const enter = (field: HTMLInputElement) => act(async () => void field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true })));

async function mount(vendor: ReturnType<typeof scriptedVendor>, organizationName = 'Acme') {
  const view = await render(<ModelForHires client={vendor.client} organizationId="org-1" organizationName={organizationName} template={{ organizationId: 'org-1', slug: 'ada', displayName: 'Ada' }} />);
  await settle();
  return view;
}

describe('ModelForHires', () => {
  it('changes the backups through the chips and shows the result line', async () => {
    const vendor = panel([json({ data: { ...stored, fallback_models: ['haiku-5', 'sonnet-5'], revision: 3, revision_added: true } })]);
    const { container } = await mount(vendor);
    expect(container.textContent).toContain("Hires run Opus 4.8, then Haiku 5 if it's unavailable");
    await act(async () => button('Change').click());
    const main = input(container, 'input[placeholder="e.g. opus-4-8"]');
    expect(main.value).toBe('opus-4-8');
    expect(container.textContent).toContain('In catalog: Opus 4.8 (opus-4-8)');
    const backup = input(container, 'input[aria-label="Backup models"]');
    // The main model and a chosen backup are never added again.
    for (const id of ['opus-4-8', 'haiku-5', 'sonnet-5']) {
      await typeInto(backup, id);
      await enter(backup);
    }
    expect([...container.querySelectorAll('.hires-chip')].map((chip) => chip.firstChild?.textContent)).toEqual(['Haiku 5', 'Sonnet 5']);
    await act(async () => button('Save').click());
    await settle();
    const put = vendor.sent.find((request) => request.method === 'PUT')!;
    expect(await put.json()).toEqual({ model_id: 'opus-4-8', fallback_models: ['haiku-5', 'sonnet-5'], rollout: true });
    expect(container.querySelector('[role="status"]')?.textContent).toBe(
      "Hires now run Opus 4.8, with Haiku 5, then Sonnet 5 as backups, from their next task, as their Employers' update settings allow.",
    );
    expect(container.textContent).toContain('Hires run Opus 4.8, then Haiku 5, then Sonnet 5 if the ones before are unavailable');
  });

  it('says nothing changed when the same model is saved again, and saving needs a model id', async () => {
    const vendor = panel([json({ data: stored })]);
    const { container } = await mount(vendor);
    await act(async () => button('Change').click());
    const main = input(container, 'input[placeholder="e.g. opus-4-8"]');
    await typeInto(main, '  ');
    expect(button('Save').disabled).toBe(true);
    await typeInto(main, 'opus-4-8');
    await act(async () => button('Save').click());
    await settle();
    expect(container.querySelector('[role="status"]')?.textContent).toBe('Hires already run Opus 4.8, with Haiku 5 as backup. Nothing changed.');
  });

  it('shows the refusal by its code, with the organization name or "this organization"', async () => {
    const vendor = panel([json({ error: 'managed_agent_template_model_owner_required', message: 'owner only' }, 403)], [json({ message: 'catalog down' }, 503)]);
    const { container } = await mount(vendor, '');
    await act(async () => button('Change').click());
    expect(container.textContent).toContain('The model catalog could not be loaded: Failed to list private models: catalog down');
    await typeInto(input(container, 'input[placeholder="e.g. opus-4-8"]'), 'gpt-9');
    await act(async () => button('Save').click());
    await settle();
    expect(container.querySelector('[role="alert"]')?.textContent).toBe('Only the owner of this organization can change the model hires run.');
    // The editor stays open with what was typed.
    expect(input(container, 'input[placeholder="e.g. opus-4-8"]').value).toBe('gpt-9');
  });
});
