// @vitest-environment happy-dom
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { render } from '../test/render';
import { NewThreadMenu } from './NewThreadMenu';

describe('the new-thread menu', () => {
  it('offers the two command lines and the shell, each opening a terminal thread, and closes', async () => {
    const create = vi.fn();
    const { container, unmount } = await render(<NewThreadMenu createTerminalThread={create} />);
    expect(container.querySelector('[role="menu"]')).toBeNull();
    const open = async () => act(async () => container.querySelector<HTMLButtonElement>('.new-thread-button')!.click());
    await open();
    const headers = [...container.querySelectorAll('.new-thread-header')].map((node) => node.textContent);
    expect(headers).toEqual(['Command line', 'Shell']);
    const rows = [...container.querySelectorAll('[role="menuitem"]')].map((node) => [
      node.getAttribute('data-testid'),
      node.querySelector('.new-thread-label')!.textContent,
      node.querySelector('.new-thread-description')!.textContent,
    ]);
    expect(rows).toEqual([
      ['new-claude-cli', 'Claude Code', 'Runs claude in a terminal pane'],
      ['new-codex-cli', 'Codex', 'Runs codex in a terminal pane'],
      ['new-terminal', 'Terminal', 'Plain shell at project root'],
    ]);

    for (const [testId, options] of [
      ['new-claude-cli', { cliKind: 'claude' }],
      ['new-codex-cli', { cliKind: 'codex' }],
      ['new-terminal', { title: 'Terminal' }],
    ] as const) {
      if (container.querySelector('[role="menu"]') === null) await open();
      await act(async () => container.querySelector<HTMLButtonElement>(`[data-testid="${testId}"]`)!.click());
      expect(create).toHaveBeenLastCalledWith(options);
      expect(container.querySelector('[role="menu"]')).toBeNull();
    }
    expect(create).toHaveBeenCalledTimes(3);
    await unmount();
  });
});
