// @vitest-environment happy-dom
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { render, settle } from '../test/render';
import { ArchivedEmployeeView } from './ArchivedEmployeeView';
import { createEmployeesArea } from './area';
import { json, kTestApiBase, scriptedVendor } from './testVendor';

function area(failDelete = false) {
  const vendor = scriptedVendor([{ method: 'GET', path: '/publishers/tavro-agent/deployments', answers: [json({ data: [] })] }]);
  const invoke = vi.fn(async (command: string) => {
    if (command === 'list_archived_employees') return [{ id: 'gone', slug: 'g', name: 'Gone Helper', mode: 'cron', avatar_seed: 'g', archived_at: 1_000 }];
    if (command === 'delete_archived_employee' && failDelete) throw new Error('database is locked');
    return null;
  });
  const made = createEmployeesArea({
    fetch: vendor.fetch,
    apiBase: kTestApiBase,
    invoke: invoke as never,
    activeProfileId: () => 'p1',
    profileCount: () => 1,
    storage: { getItem: () => null, setItem: () => {}, removeItem: () => {} },
    notify: async () => {},
    isAuthenticated: () => true,
    onAuthChange: () => () => {},
    setInterval: () => () => {},
  });
  return { made, invoke };
}

const press = async (container: HTMLElement, text: string) => {
  const button = [...document.querySelectorAll('button')].find((b) => b.textContent === text && container.ownerDocument.contains(b));
  await act(async () => button!.click());
};

describe('ArchivedEmployeeView', () => {
  it('removes the archived employee with its chats after the confirmation', async () => {
    const { made, invoke } = area();
    await made.roster.refresh();
    const onClose = vi.fn();
    const { container, unmount } = await render(<ArchivedEmployeeView area={made} employeeId="gone" onClose={onClose} />);
    expect(container.textContent).toContain('Gone Helper Archived');
    expect(container.textContent).toContain('No chats with this employee.');
    await press(container, 'Remove permanently');
    expect(document.body.textContent).toContain('Permanently remove Gone Helper?');
    expect(document.body.textContent).toContain('The archived row and 0 past chats will be deleted from your sidebar. This cannot be undone.');
    const confirm = [...document.querySelectorAll('[role="alertdialog"] button')].find((b) => b.textContent === 'Remove permanently') as HTMLButtonElement;
    await act(async () => confirm.click());
    await settle();
    expect(invoke.mock.calls.map(([command]) => command)).toEqual(['list_archived_employees', 'delete_conversations_by_employee', 'delete_archived_employee']);
    expect(onClose).toHaveBeenCalled();
    expect(made.roster.archived()).toEqual([]);
    await unmount();
  });

  it('shows a failure in the confirmation and undoes nothing', async () => {
    const { made } = area(true);
    await made.roster.refresh();
    const { container, unmount } = await render(<ArchivedEmployeeView area={made} employeeId="gone" onClose={() => {}} />);
    await press(container, 'Remove permanently');
    const confirm = [...document.querySelectorAll('[role="alertdialog"] button')].find((b) => b.textContent === 'Remove permanently') as HTMLButtonElement;
    await act(async () => confirm.click());
    await settle();
    expect(document.querySelector('[role="alertdialog"] [role="alert"]')?.textContent).toBe('database is locked');
    expect(made.roster.archived()).toHaveLength(1);
    await unmount();
  });

  it('says when the archived row is gone', async () => {
    const { made } = area();
    const { container, unmount } = await render(<ArchivedEmployeeView area={made} employeeId="nobody" onClose={() => {}} />);
    expect(container.textContent).toContain('This archived employee is no longer available.');
    await unmount();
  });
});
