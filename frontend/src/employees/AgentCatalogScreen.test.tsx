// @vitest-environment happy-dom
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { render, settle } from '../test/render';
import { AgentCatalogScreen } from './AgentCatalogScreen';
import { json, scriptedVendor, type Answer } from './testVendor';

const entry = (id: string, extra: Record<string, unknown> = {}) => ({ id, kind: 'agent', namespace: 'ops', name: 'planner', version: '1.0', updated_at: 'not a time', ...extra });

function screen(list: Answer[], more: { method: string; answers: Answer[] }[] = []) {
  const vendor = scriptedVendor([
    { method: 'GET', path: '/organizations/org-1/catalog', answers: list },
    ...more.map((route) => ({ ...route, path: /^\/organizations\/org-1\/catalog(\/.*)?$/ })),
  ]);
  return vendor;
}

const buttons = (root: ParentNode, name: string) => [...root.querySelectorAll('button')].filter((candidate) => candidate.textContent === name);
const click = (element: Element | undefined) => act(async () => (element as HTMLElement).click());
const typeInto = async (field: HTMLInputElement | HTMLTextAreaElement, value: string) => {
  const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(field), 'value')!.set!;
  await act(async () => {
    setter.call(field, value);
    field.dispatchEvent(new Event('input', { bubbles: true }));
  });
};
const fieldOf = (root: ParentNode, label: string) =>
  [...root.querySelectorAll('label')]
    .find((candidate) => [...candidate.childNodes].some((node) => node.nodeType === 3 && node.textContent?.trim().split(' (')[0] === label))
    ?.querySelector('input, textarea, select') as HTMLInputElement;

async function mount(vendor: ReturnType<typeof scriptedVendor>, organization: string | null = 'org-1') {
  const readDefault = vi.fn(async () => null);
  const view = await render(<AgentCatalogScreen client={vendor.client} activeOrganizationId={() => organization} readDefaultOrganization={readDefault} />);
  await settle();
  return { ...view, readDefault };
}

describe('AgentCatalogScreen', () => {
  it('shows the groups in order, drops an unknown kind, and reloads on the filters', async () => {
    const vendor = screen([
      json({
        data: [
          entry('a', { version: '1.10', tag: 'stable' }),
          entry('b', { version: '1.9', deprecated: true, description: 'Older planner' }),
          entry('c', { kind: 'prompt', name: 'greeting' }),
          entry('d', { kind: 'notebook', name: 'stray' }),
        ],
      }),
    ]);
    const { container } = await mount(vendor);
    const headings = [...container.querySelectorAll('h3')].map((heading) => heading.textContent);
    expect(headings).toEqual(['Agent (2)', 'Prompt (1)']);
    const rows = [...container.querySelectorAll('.agent-catalog-row')];
    expect(rows.map((row) => row.getAttribute('data-entry-id'))).toEqual(['b', 'a', 'c']);
    expect(rows[0]!.textContent).toContain('ops/planner1.9deprecatedOlder plannernot a time');
    expect(rows[1]!.textContent).toContain('stable');
    expect(container.textContent).not.toContain('stray');

    await act(async () => {
      const box = fieldOf(container, 'Show deprecated');
      box.click();
    });
    await settle();
    const select = fieldOf(container, 'Kind') as unknown as HTMLSelectElement;
    await act(async () => {
      select.value = 'prompt';
      select.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await settle();
    expect(vendor.sent.map((request) => new URL(request.url).search)).toEqual(['?include_deprecated=false', '?include_deprecated=true', '?kind=prompt&include_deprecated=true']);
  });

  it('saves only what changed: clearing the tag sends clear_tag and nothing else, then reloads', async () => {
    const vendor = screen([json({ data: [entry('a', { tag: 'stable', description: 'Plans work' })] })], [{ method: 'PATCH', answers: [json({ data: entry('a') })] }]);
    const { container } = await mount(vendor);
    await click(buttons(container, 'Edit')[0]);
    const dialog = document.querySelector('[role="dialog"]')!;
    expect(dialog.querySelector('h2')?.textContent).toBe('Edit catalog entry');
    expect(fieldOf(dialog, 'Name').readOnly).toBe(true);
    await typeInto(fieldOf(dialog, 'Tag'), '');
    await click(buttons(dialog, 'Save changes')[0]);
    await settle();
    const patch = vendor.sent.find((request) => request.method === 'PATCH')!;
    expect(new URL(patch.url).pathname).toBe('/organizations/org-1/catalog/a');
    expect(await patch.json()).toEqual({ clear_tag: true });
    expect(document.querySelector('[role="dialog"]')).toBeNull();
    expect(vendor.sent.filter((request) => request.method === 'GET')).toHaveLength(2);
  });

  it('creates after the checks pass, the first failing one as the button tooltip', async () => {
    const vendor = screen([json({ data: [] })], [{ method: 'POST', answers: [json({ message: 'name taken' }, 409)] }]);
    const { container } = await mount(vendor);
    expect(container.textContent).toContain('No catalog entries yet.');
    await click(buttons(container, 'New entry')[0]);
    const dialog = document.querySelector('[role="dialog"]')!;
    const create = () => buttons(dialog, 'Create')[0] as HTMLButtonElement;
    expect(create().disabled).toBe(true);
    expect(create().title).toBe('Name is required.');
    await typeInto(fieldOf(dialog, 'Name'), 'planner');
    expect(create().title).toBe('Version is required.');
    await typeInto(fieldOf(dialog, 'Version'), '1.0');
    await typeInto(fieldOf(dialog, 'Labels'), '{oops');
    expect(create().title).toBe('Labels must be valid JSON.');
    await typeInto(fieldOf(dialog, 'Labels'), '');
    expect(create().disabled).toBe(false);
    await click(create());
    await settle();
    expect(dialog.querySelector('[role="alert"]')?.textContent).toBe('Failed to create catalog entry: name taken');
    const post = vendor.sent.find((request) => request.method === 'POST')!;
    expect(await post.json()).toEqual({ namespace: 'default', name: 'planner', version: '1.0', kind: 'agent', source: { type: 'inline' }, labels: {}, deprecated: false });
  });

  it('asks before deleting and shows a failure above the list', async () => {
    const vendor = screen([json({ data: [entry('a')] })], [{ method: 'DELETE', answers: [json({ message: 'entry is pinned' }, 409)] }]);
    const { container } = await mount(vendor);
    await click(buttons(container, 'Delete')[0]);
    const confirm = document.querySelector('[role="alertdialog"]')!;
    expect(confirm.textContent).toContain('Delete ops/planner@1.0? This cannot be undone.');
    await click(buttons(confirm, 'Delete')[0]);
    await settle();
    expect(document.querySelector('[role="alertdialog"]')).toBeNull();
    expect(container.querySelector('[role="alert"]')?.textContent).toBe('Failed to delete catalog entry: entry is pinned');
    expect(container.querySelectorAll('.agent-catalog-row')).toHaveLength(1);
  });

  it('shows a load failure', async () => {
    const { container } = await mount(screen([json({ message: 'catalog offline' }, 503)]));
    expect(container.textContent).toContain('Failed to load catalog: Failed to list catalog entries: catalog offline');
  });

  it('lists nothing and offers no new entry without an organization', async () => {
    const vendor = screen([json({ data: [entry('a')] })]);
    const { container, readDefault } = await mount(vendor, null);
    expect(readDefault).toHaveBeenCalledTimes(1);
    expect(vendor.sent).toHaveLength(0);
    expect(container.textContent).toContain('No catalog entries yet.');
    expect((buttons(container, 'New entry')[0] as HTMLButtonElement).disabled).toBe(true);
  });
});
