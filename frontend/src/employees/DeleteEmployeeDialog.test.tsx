// @vitest-environment happy-dom
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { render, settle } from '../test/render';
import { EmployeeDetailScreen } from './EmployeeDetailScreen';
import { areaOver, deploymentItem } from './testArea';
import { json, type Answer } from './testVendor';

const item = deploymentItem();

function setup(remove: Answer[]) {
  const invoke = vi.fn(async (command: string, _args?: unknown) => (command === 'list_archived_employees' ? [] : null));
  const forgetChats = vi.fn();
  const { area, vendor } = areaOver(
    [
      { method: 'GET', path: '/publishers/tavro-agent/deployments', answers: [json({ data: [item] })] },
      { method: 'GET', path: '/publishers/tavro-agent/deployments/dep-1/managed', answers: [json({ data: {} })] },
      { method: 'DELETE', path: '/publishers/tavro-agent/deployments/dep-1', answers: remove },
    ],
    { invoke: invoke as never, forgetChats },
  );
  return { area, vendor, invoke, forgetChats };
}

const commands = (invoke: ReturnType<typeof vi.fn>) => invoke.mock.calls.map(([command]) => command).filter((command) => command !== 'list_archived_employees');
const button = (root: ParentNode, name: string) => [...root.querySelectorAll('button')].find((candidate) => candidate.textContent === name) as HTMLButtonElement;
const escape = () =>
  act(async () => {
    (document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
    await new Promise((resolve) => setTimeout(resolve, 0));
  });

async function openMenu(container: HTMLElement) {
  const trigger = container.querySelector('button[aria-label="More actions"]')!;
  await act(async () => void trigger.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, button: 0, pointerType: 'mouse' })));
  return document.querySelector('[role="menu"]');
}

async function openDialog(container: HTMLElement) {
  const menu = await openMenu(container);
  const item = [...menu!.querySelectorAll('[role="menuitem"]')].find((entry) => entry.textContent === 'Delete') as HTMLElement;
  await act(async () => item.click());
  return document.querySelector('[role="alertdialog"]') as HTMLElement;
}

async function mount(remove: Answer[]) {
  const made = setup(remove);
  await made.area.roster.refresh();
  const onClose = vi.fn();
  const view = await render(<EmployeeDetailScreen area={made.area} employeeId="dep-1" onClose={onClose} />);
  await settle();
  return { ...made, ...view, onClose };
}

describe('the delete dialog', () => {
  it('keeps the chats under an archived row by default', async () => {
    const { container, invoke, area, onClose } = await mount([json({ data: {} })]);
    const dialog = await openDialog(container);
    expect(dialog.querySelector('h2')?.textContent).toBe('Delete Ada?');
    expect(dialog.textContent).toContain('The cloud deployment will be removed. Past chats with Ada stay in your sidebar under an archived row so you can still read them.');
    expect(dialog.textContent).toContain('Default keeps chats; check to wipe them with the deployment.');
    const box = dialog.querySelector('input[type="checkbox"]') as HTMLInputElement;
    expect(box.checked).toBe(false);
    await act(async () => button(dialog, 'Delete').click());
    await settle();
    expect(commands(invoke)).toEqual(['archive_employee']);
    expect(invoke.mock.calls.find(([command]) => command === 'archive_employee')?.[1]).toMatchObject({ profileId: 'p1', id: 'dep-1', slug: 'ada', name: 'Ada', mode: 'job' });
    expect(area.roster.byId('dep-1')).toBeUndefined();
    expect(area.roster.archived().map((row) => row.id)).toEqual(['dep-1']);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('wipes the chats instead of archiving when the box is checked', async () => {
    const { container, invoke, area, forgetChats, onClose } = await mount([json({ data: {} })]);
    const dialog = await openDialog(container);
    await act(async () => (dialog.querySelector('input[type="checkbox"]') as HTMLInputElement).click());
    expect(dialog.textContent).toContain('The cloud deployment and all chats with Ada will be permanently removed. This cannot be undone.');
    await act(async () => button(dialog, 'Delete').click());
    await settle();
    expect(commands(invoke)).toEqual(['archive_employee', 'delete_conversations_by_employee', 'delete_archived_employee']);
    expect(forgetChats).toHaveBeenCalledWith('dep-1');
    expect(area.roster.archived()).toEqual([]);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('says the chats stay under the archived row when the wipe fails after the deployment went', async () => {
    const { container, invoke, area, onClose } = await mount([json({ data: {} })]);
    invoke.mockImplementation(async (command: string) => {
      if (command === 'delete_conversations_by_employee') throw new Error('injected fault');
      return command === 'list_archived_employees' ? [] : null;
    });
    const dialog = await openDialog(container);
    await act(async () => (dialog.querySelector('input[type="checkbox"]') as HTMLInputElement).click());
    await act(async () => button(dialog, 'Delete').click());
    await settle();
    const notice = document.querySelector('[role="alertdialog"]') as HTMLElement;
    expect(notice.querySelector('[role="alert"]')?.textContent).toContain('could not be. They stay under its archived row');
    expect(area.roster.byId('dep-1')).toBeUndefined();
    expect(area.roster.archived().map((row) => row.id)).toEqual(['dep-1']);
    expect(onClose).not.toHaveBeenCalled();
    await act(async () => button(notice, 'Close').click());
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('rolls the archived row back when the deployment deletion fails, and locks the dialog meanwhile', async () => {
    let fail: (answer: Response) => void = () => {};
    const held = () => new Promise<Response>((resolve) => (fail = resolve));
    const { container, invoke, area, onClose } = await mount([held]);
    const dialog = await openDialog(container);
    await act(async () => button(dialog, 'Delete').click());
    expect(button(dialog, 'Deleting...').disabled).toBe(true);
    expect(button(dialog, 'Cancel').disabled).toBe(true);
    expect((dialog.querySelector('input[type="checkbox"]') as HTMLInputElement).disabled).toBe(true);
    expect(button(container, 'Pause').disabled).toBe(true);
    await escape();
    expect(document.querySelector('[role="alertdialog"]')).not.toBeNull();
    expect(onClose).not.toHaveBeenCalled();

    await act(async () => fail(json({ message: 'deployment is locked' }, 409)));
    await settle();
    expect(commands(invoke)).toEqual(['archive_employee', 'delete_archived_employee']);
    expect(dialog.querySelector('[role="alert"]')?.textContent).toBe('Failed to delete employee: deployment is locked');
    expect(area.roster.archived()).toEqual([]);
    expect(area.roster.byId('dep-1')).toBeDefined();
    expect(button(dialog, 'Delete').disabled).toBe(false);
    expect(onClose).not.toHaveBeenCalled();
  });

  it('closes the dialog, then the menu, before the screen on Escape', async () => {
    const { container, vendor, onClose } = await mount([json({ data: {} })]);
    await openDialog(container);
    await escape();
    expect(document.querySelector('[role="alertdialog"]')).toBeNull();
    expect(onClose).not.toHaveBeenCalled();

    expect(await openMenu(container)).not.toBeNull();
    await escape();
    expect(document.querySelector('[role="menu"]')).toBeNull();
    expect(onClose).not.toHaveBeenCalled();

    await escape();
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(vendor.sent.some((request) => request.method === 'DELETE')).toBe(false);
  });
});
