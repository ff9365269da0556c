// @vitest-environment happy-dom
/// <reference types="node" />
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { render } from '../test/render';
import { createAgentLauncherGroup } from '../agents/AgentLauncher';
import { startAgentHarness, type AgentHarness } from '../agents/testAgents';
import { NewMenu } from './NewMenu';

describe('the New menu with its coding-agent group', () => {
  let harness: AgentHarness;
  beforeEach(async () => {
    harness = await startAgentHarness({ manualTime: true });
    for (const level of ['info', 'warn'] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
    harness.store.store.setState({ availableAgents: [{ type: 'codex', available: true }] });
  });
  afterEach(async () => {
    await harness.close();
  });
  const byId = (root: HTMLElement, id: string) => root.querySelector(`[data-testid="${id}"]`) as HTMLButtonElement | null;
  const click = async (element: Element | null) => {
    if (!element) throw new Error('no such element');
    await act(async () => (element as HTMLElement).click());
  };
  // The menu's button opens on the press itself, as the library's trigger does.
  const press = async (element: Element | null, init: PointerEventInit = {}) => {
    if (!element) throw new Error('no such element');
    await act(async () => void element.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, button: 0, pointerType: 'mouse', ...init })));
  };
  const settle = () => act(async () => void (await new Promise((resolve) => setTimeout(resolve, 10))));
  const key = async (target: Element | null, name: string) => {
    if (!target) throw new Error('no such element');
    await act(async () => {
      target.dispatchEvent(new KeyboardEvent('keydown', { key: name, bubbles: true, cancelable: true }));
      // The library moves the focus a task later.
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
  };

  const menu = async (createAgentThread: (type: string, folder: string) => Promise<boolean>, folder: string | null = '/projects/a') => {
    const opened = vi.fn();
    const terminals: unknown[] = [];
    const group = createAgentLauncherGroup({
      agents: harness.store,
      policy: () => null,
      projectRoot: () => folder,
      createAgentThread,
      createTerminalThread: (options) => void terminals.push(options),
    });
    const view = await render(
      <div>
        <NewMenu createChatThread={() => undefined} groups={[{ id: 'agents', Entries: group }]} onOpen={opened} />
        <button type="button" data-testid="elsewhere">
          Elsewhere
        </button>
      </div>,
    );
    return { ...view, opened, terminals };
  };

  it('opening refreshes what the menu needs; a launch disables the button with its text until it ends', async () => {
    let finish!: (started: boolean) => void;
    const launches: string[] = [];
    const { container, opened } = await menu((type, folder) => {
      launches.push(`${type}@${folder}`);
      return new Promise<boolean>((resolve) => (finish = resolve));
    });
    await press(byId(container, 'new-menu-button'));
    expect(opened).toHaveBeenCalledTimes(1);
    expect(byId(container, 'new-chat')).not.toBeNull();
    await click(byId(container, 'new-codex-agent'));
    expect(launches).toEqual(['codex@/projects/a']);
    expect(byId(container, 'new-menu')).toBeNull();
    expect(byId(container, 'new-menu-button')).toMatchObject({ disabled: true, textContent: 'Starting...' });
    await act(async () => finish(true));
    expect(byId(container, 'new-menu-button')).toMatchObject({ disabled: false, textContent: 'New' });
    expect(byId(container, 'new-menu')).toBeNull();
  });

  it('a launch that starts nothing reopens the menu with the error', async () => {
    const { container } = await menu(async () => false);
    await press(byId(container, 'new-menu-button'));
    await click(byId(container, 'new-codex-agent'));
    await settle();
    expect(byId(container, 'new-menu')).not.toBeNull();
    expect(byId(container, 'agent-launch-error')?.textContent).toContain('The agent session did not start and no error was reported.');
  });

  it('the terminal entries close the menu and start their terminal', async () => {
    const { container, terminals } = await menu(async () => true);
    await press(byId(container, 'new-menu-button'));
    await click(byId(container, 'new-codex-cli'));
    expect(terminals).toEqual([{ cliKind: 'codex' }]);
    expect(byId(container, 'new-menu')).toBeNull();
  });

  it('holds only entries and labels, and closes on Escape and on a press outside, the focus back on New', async () => {
    const { container } = await menu(async () => true);
    const button = byId(container, 'new-menu-button');
    await press(button);
    const surface = byId(container, 'new-menu')!;
    expect(surface.getAttribute('role')).toBe('menu');
    const kinds = new Set([...surface.querySelectorAll('[role], h1, h2, h3, h4, button')].map((e) => e.getAttribute('role') ?? e.tagName));
    expect([...kinds].sort()).toEqual(['menuitem']);
    expect(surface.querySelectorAll('.ui-menu-label').length).toBeGreaterThan(0);
    await key(document.activeElement, 'Escape');
    expect(byId(container, 'new-menu')).toBeNull();

    expect(document.activeElement).toBe(button);

    await press(button);
    expect(byId(container, 'new-menu')).not.toBeNull();
    await press(byId(container, 'elsewhere'));
    expect(byId(container, 'new-menu')).toBeNull();
  });

  it('arrows move through the entries and skip the labels', async () => {
    const { container } = await menu(async () => true);
    await key(byId(container, 'new-menu-button'), 'ArrowDown');
    const surface = byId(container, 'new-menu')!;
    expect(surface).not.toBeNull();
    const items = [...surface.querySelectorAll('[role="menuitem"]')];
    expect(document.activeElement).toBe(items[0]);
    await key(document.activeElement, 'ArrowDown');
    expect(document.activeElement).toBe(items[1]);
    await key(document.activeElement, 'ArrowUp');
    await key(document.activeElement, 'ArrowUp');
    expect(document.activeElement).toBe(items.at(-1));
  });

  it('opens for a click that no press began, as a script or an assistive technology gives it', async () => {
    const { container } = await menu(async () => true);
    await click(byId(container, 'new-menu-button'));
    expect(byId(container, 'new-menu')).not.toBeNull();
  });
});
