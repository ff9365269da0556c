// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { render } from '../test/render';
import type { TavroDbClient } from '../api/tavroDb';
import { DatabasePanel, type DatabasePanelDeps } from './DatabasePanel';

const settle = async (ms = 0) => {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
};
const click = async (element: Element | null) => {
  expect(element).not.toBeNull();
  await act(async () => (element as HTMLElement).click());
  await settle();
};
const press = async (key: string) => {
  await act(async () => void document.activeElement!.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true })));
  await settle();
};
const type = async (input: HTMLInputElement, text: string) => {
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(input, text);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
};

function fakeClient(overrides: Partial<TavroDbClient> = {}): TavroDbClient {
  return {
    profileId: null,
    listOrganizations: vi.fn(async () => [{ id: 'o1', name: 'Org' }]),
    listProjects: vi.fn(async () => [
      { id: 'pa', name: 'speech-text', default_branch_id: 'ba' },
      { id: 'pb', name: 'other', default_branch_id: null },
    ]),
    createProject: vi.fn(async (name: string) => ({ id: 'pn', name, default_branch_id: null })),
    getProject: vi.fn(),
    deleteProject: vi.fn(async () => {}),
    listBranches: vi.fn(async (projectId: string) =>
      projectId === 'pa' ? [{ id: 'ba', name: 'production', is_default: true }] : [{ id: 'bb', name: 'dev', is_default: false }],
    ),
    createBranch: vi.fn(),
    getBranch: vi.fn(),
    getConnectionString: vi.fn(async () => 'postgresql://user:secret@db.test/tavro_desktop_history'),
    listDatabases: vi.fn(async () => [{ id: 'd1', name: 'tavro_desktop_history', branch_id: 'ba' }]),
    createDatabase: vi.fn(),
    getDatabase: vi.fn(),
    runSql: vi.fn(),
    ...overrides,
  } as TavroDbClient;
}

function panelDeps(client: TavroDbClient, extra: Partial<DatabasePanelDeps> = {}) {
  const deps = {
    client: () => client,
    confirm: vi.fn(async () => true),
    alert: vi.fn(),
    writeClipboard: vi.fn(async () => {}),
    ...extra,
  };
  return deps;
}

const project = (container: HTMLElement, id: string) => container.querySelector(`[data-project-id="${id}"] > .database-row`);
const branch = (container: HTMLElement, id: string) => container.querySelector(`[data-branch-id="${id}"] > .database-row`);
const names = (container: HTMLElement, what: string) =>
  [...container.querySelectorAll(`[${what}]`)].map((node) => node.getAttribute(what));

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('the database tree', () => {
  it('expanding A then B loads B\'s branches; A stays expanded with no children', async () => {
    const client = fakeClient();
    const { container } = await render(<DatabasePanel deps={panelDeps(client)} />);
    await settle();
    await click(project(container, 'pa'));
    expect(names(container, 'data-branch-id')).toEqual(['ba']);
    expect(container.querySelector('[data-branch-id="ba"]')?.textContent).toContain('default');
    await click(project(container, 'pb'));
    expect(client.listBranches).toHaveBeenLastCalledWith('pb');
    expect(names(container, 'data-branch-id')).toEqual(['bb']);
    expect(project(container, 'pa')?.getAttribute('aria-expanded')).toBe('true');
  });

  it('collapsing the selected project clears the branch, so no databases load', async () => {
    const client = fakeClient();
    const { container } = await render(<DatabasePanel deps={panelDeps(client)} />);
    await settle();
    await click(project(container, 'pa'));
    await click(branch(container, 'ba'));
    expect(names(container, 'data-database-name')).toEqual(['tavro_desktop_history']);
    expect(client.listDatabases).toHaveBeenCalledTimes(1);
    await click(project(container, 'pa'));
    await click(project(container, 'pa'));
    // The branch stays expanded but is no longer selected: its databases do not show or load.
    expect(names(container, 'data-database-name')).toEqual([]);
    expect(client.listDatabases).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['projects', { listProjects: vi.fn(async () => []) }, 'No projects found'],
    ['projects that fail', { listProjects: vi.fn(async () => Promise.reject(new Error('down'))) }, 'No projects found'],
  ])('shows the empty text for %s', async (_what, overrides, text) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const { container } = await render(<DatabasePanel deps={panelDeps(fakeClient(overrides))} />);
    await settle();
    expect(container.textContent).toContain(text);
    expect(container.textContent).toContain('Click + to create your first project.');
  });

  it('shows "Loading projects..." while the list loads', async () => {
    const { container } = await render(<DatabasePanel deps={panelDeps(fakeClient({ listProjects: vi.fn(() => new Promise<never>(() => {})) }))} />);
    expect(container.textContent).toContain('Loading projects...');
  });

  it('shows "No branches" and "No databases" for empty lists', async () => {
    const client = fakeClient({ listDatabases: vi.fn(async () => []) });
    const { container } = await render(<DatabasePanel deps={panelDeps(client)} />);
    await settle();
    await click(project(container, 'pa'));
    await click(branch(container, 'ba'));
    expect(container.textContent).toContain('No databases');
    const empty = fakeClient({ listBranches: vi.fn(async () => []) });
    const second = await render(<DatabasePanel deps={panelDeps(empty)} />);
    await settle();
    await click(project(second.container, 'pa'));
    expect(second.container.textContent).toContain('No branches');
  });

  it('copies the connection string to the clipboard only and shows "Copied!" for 2 s', async () => {
    const log = vi.spyOn(console, 'info');
    const client = fakeClient();
    const deps = panelDeps(client);
    const { container } = await render(<DatabasePanel deps={deps} />);
    await settle();
    await click(project(container, 'pa'));
    await click(container.querySelector('[data-branch-id="ba"] button[aria-label="Copy connection string"]'));
    expect(deps.writeClipboard).toHaveBeenCalledWith('postgresql://user:secret@db.test/tavro_desktop_history');
    // The copy did not toggle the row.
    expect(branch(container, 'ba')?.getAttribute('aria-expanded')).toBe('false');
    expect(container.textContent).toContain('Copied!');
    expect(container.textContent).not.toContain('secret');
    expect(log.mock.calls.flat().join(' ')).not.toContain('secret');
    await settle(1_999);
    expect(container.textContent).toContain('Copied!');
    await settle(1);
    expect(container.textContent).not.toContain('Copied!');
  });

  it.each([
    ['copy', new Error('Failed to get connection string'), 'Failed to copy connection string: Failed to get connection string'],
    ['copy', 'not an error', 'Failed to copy connection string: Unknown error'],
    ['delete', new Error('Failed to delete project'), 'Failed to delete project: Failed to delete project'],
  ])('a failed %s alerts with its text', async (action, failure, text) => {
    const client = fakeClient({
      getConnectionString: vi.fn(async () => Promise.reject(failure)),
      deleteProject: vi.fn(async () => Promise.reject(failure)),
    });
    const deps = panelDeps(client);
    const { container } = await render(<DatabasePanel deps={deps} />);
    await settle();
    if (action === 'copy') {
      await click(project(container, 'pa'));
      await click(container.querySelector('[data-branch-id="ba"] button[aria-label="Copy connection string"]'));
    } else {
      await click(container.querySelector('[data-project-id="pa"] button[aria-label="Delete project"]'));
    }
    expect(deps.alert).toHaveBeenCalledWith(text);
  });

  it('deletes a project after the confirmation and loads the list again', async () => {
    const client = fakeClient();
    const deps = panelDeps(client);
    const { container } = await render(<DatabasePanel deps={deps} />);
    await settle();
    await click(container.querySelector('[data-project-id="pb"] button[aria-label="Delete project"]'));
    expect(deps.confirm).toHaveBeenCalledWith('Delete project "other"? This cannot be undone.');
    expect(client.deleteProject).toHaveBeenCalledWith('pb');
    expect(client.listProjects).toHaveBeenCalledTimes(2);
    expect(project(container, 'pb')?.getAttribute('aria-expanded')).toBe('false');
  });
});

describe('the create-project dialog', () => {
  it('keeps "Create" disabled for a blank name and sends name and region only', async () => {
    const client = fakeClient();
    const { container } = await render(<DatabasePanel deps={panelDeps(client)} />);
    await settle();
    await click(container.querySelector('button[aria-label="Create project"]'));
    const dialog = () => container.querySelector('[role="dialog"]')!;
    const create = () => [...dialog().querySelectorAll('button')].find((node) => node.textContent === 'Create') as HTMLButtonElement;
    expect(dialog().querySelector('select')?.value).toBe('o1');
    const input = dialog().querySelector<HTMLInputElement>('input[placeholder="Enter project name"]')!;
    await type(input, '   ');
    expect(create().disabled).toBe(true);
    await type(input, ' shop ');
    expect(create().disabled).toBe(false);
    await click(create());
    expect(client.createProject).toHaveBeenCalledWith('shop');
    expect(container.querySelector('[role="dialog"]')).toBeNull();
    expect(client.listProjects).toHaveBeenCalledTimes(2);
  });

  it('shows a failure inside the dialog, which stays open', async () => {
    const client = fakeClient({ createProject: vi.fn(async () => Promise.reject(new Error('Failed to create project: returned HTTP 409: taken'))) });
    const { container } = await render(<DatabasePanel deps={panelDeps(client)} />);
    await settle();
    await click(container.querySelector('button[aria-label="Create project"]'));
    await type(container.querySelector<HTMLInputElement>('[role="dialog"] input')!, 'shop');
    await click([...container.querySelectorAll('[role="dialog"] button')].find((node) => node.textContent === 'Create')!);
    expect(container.querySelector('[role="dialog"] [role="alert"]')?.textContent).toBe(
      'Failed to create project: Failed to create project: returned HTTP 409: taken',
    );
  });

  it('with no organizations shows the single entry and keeps "Create" disabled; a failed load says so', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const none = fakeClient({ listOrganizations: vi.fn(async () => []) });
    const { container } = await render(<DatabasePanel deps={panelDeps(none)} />);
    await settle();
    await click(container.querySelector('button[aria-label="Create project"]'));
    expect(container.querySelector('[role="dialog"] select')?.textContent).toBe('No organizations available');
    await type(container.querySelector<HTMLInputElement>('[role="dialog"] input')!, 'shop');
    const create = [...container.querySelectorAll('[role="dialog"] button')].find((node) => node.textContent === 'Create') as HTMLButtonElement;
    expect(create.disabled).toBe(true);

    const failing = fakeClient({ listOrganizations: vi.fn(async () => Promise.reject(new Error('x'))) });
    const second = await render(<DatabasePanel deps={panelDeps(failing)} />);
    await settle();
    await click(second.container.querySelector('button[aria-label="Create project"]'));
    expect(second.container.textContent).toContain('Failed to load organizations');
    // Clicking outside closes it.
    await click(second.container.querySelector('[data-testid="create-project-backdrop"]'));
    expect(second.container.querySelector('[role="dialog"]')).toBeNull();
  });

  it('takes the focus into Create Project, keeps Tab there, and gives it back on Escape', async () => {
    const { container } = await render(<DatabasePanel deps={panelDeps(fakeClient())} />);
    await settle();
    const opener = container.querySelector<HTMLButtonElement>('button[aria-label="Create project"]')!;
    await act(async () => opener.focus());
    await click(opener);
    await settle();
    const dialog = container.querySelector<HTMLElement>('[role="dialog"][aria-label="Create Project"]')!;
    expect(dialog.contains(document.activeElement)).toBe(true);
    for (let count = 0; count < 6; count += 1) {
      await press('Tab');
      expect(dialog.contains(document.activeElement)).toBe(true);
    }
    await press('Escape');
    expect(container.querySelector('[role="dialog"]')).toBeNull();
    expect(document.activeElement).toBe(opener);
  });
});
