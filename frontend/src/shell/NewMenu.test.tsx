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
    const view = await render(<NewMenu createChatThread={() => undefined} groups={[{ id: 'agents', Entries: group }]} onOpen={opened} />);
    return { ...view, opened, terminals };
  };

  it('opening refreshes what the menu needs; a launch disables the button with its text until it ends', async () => {
    let finish!: (started: boolean) => void;
    const launches: string[] = [];
    const { container, opened } = await menu((type, folder) => {
      launches.push(`${type}@${folder}`);
      return new Promise<boolean>((resolve) => (finish = resolve));
    });
    await click(byId(container, 'new-menu-button'));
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
    await click(byId(container, 'new-menu-button'));
    await click(byId(container, 'new-codex-agent'));
    expect(byId(container, 'agent-launch-error')?.textContent).toContain('The agent session did not start and no error was reported.');
  });

  it('the terminal entries close the menu and start their terminal', async () => {
    const { container, terminals } = await menu(async () => true);
    await click(byId(container, 'new-menu-button'));
    await click(byId(container, 'new-codex-cli'));
    expect(terminals).toEqual([{ cliKind: 'codex' }]);
    expect(byId(container, 'new-menu')).toBeNull();
  });
});
