// @vitest-environment happy-dom
/// <reference types="node" />
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { createProjectRootStore } from '../core/projectRoot';
import { createThreadStore } from '../core/threadStore';
import { ServicesContext } from '../frame/services';
import { scriptReadySpawns, startAgentHarness, type AgentHarness } from '../agents/testAgents';
import { pressKey, render, settle } from '../test/render';
import { WorkspaceView } from './WorkspaceView';
import { createWorkspaceStore, kFocusPaneEvent } from './workspaceStore';

// The provider switcher needs the whole chat area; this test is about the panes around it.
vi.mock('../agents/AgentThreadSwitcher', () => ({ AgentThreadSwitcher: () => null }));

describe('two agent panes side by side', () => {
  let harness: AgentHarness;
  afterEach(async () => {
    await harness.close();
  });

  const midTurn = (threadId: string) => {
    harness.store.setTurnInFlight(threadId, true);
    const state = harness.store.getState();
    const session = state.sessions[threadId]!;
    harness.store.store.setState({ sessions: { ...state.sessions, [threadId]: { ...session, info: { ...session.info, status: 'prompting' } } } });
  };

  it('lets only the focused pane act as the active one: Escape cancels its turn alone', async () => {
    harness = await startAgentHarness({ manualTime: true });
    scriptReadySpawns(harness, 'lmstudio');
    for (const level of ['info', 'warn'] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
    harness.runtime.handle('provider_cancel', () => ({}));
    for (const id of ['left', 'right']) await harness.store.spawnSession('/projects/a', 'lmstudio', { localSessionId: id });
    for (const id of ['left', 'right']) midTurn(id);

    const threads = createThreadStore();
    threads.getState().setThreads(['left', 'right'].map((id) => ({ id, kind: 'agent' as const, title: id, status: 'running' })));
    const workspaces = createWorkspaceStore(threads);
    workspaces.getState().connectThreads();
    threads.getState().setActiveThread('left');
    workspaces.getState().splitFocusedPane('row');
    threads.getState().setActiveThread('right');
    act(() => workspaces.getState().focusWindow('workspace-1-primary'));
    const commands = {
      getThreadDraft: async () => '',
      setThreadDraft: async () => undefined,
      getInputHistory: async () => [],
      appendInputHistory: async () => undefined,
    };
    const services = { workspaces, threads, areas: {}, agents: { agents: harness.store }, chat: { commands, projectRoot: createProjectRootStore() } };
    // The agent thread's screen loads with the first agent pane; its module is in before the panes ask.
    await import('../agents/AgentPane');
    const { container } = await render(
      <ServicesContext.Provider value={services}>
        <WorkspaceView />
      </ServicesContext.Provider>,
    );
    const composers = () => container.querySelectorAll('[data-testid="agent-composer"]');
    for (let i = 0; i < 100 && composers().length < 2; i++) await settle();
    expect(composers()).toHaveLength(2);
    expect(harness.store.getState().activeSessionId).toBe('left');

    await pressKey(document.body, { key: 'Escape' });
    await vi.waitFor(() => expect(harness.store.isTurnInFlight('left')).toBe(false));
    const cancelled = harness.runtime.frames.filter((f) => f.method === 'provider_cancel').map((f) => f.params.sessionId);
    expect(cancelled).toEqual(['left']);
    expect(harness.store.isTurnInFlight('right')).toBe(true);
    expect(harness.store.getState().activeSessionId).toBe('left');
  });
});

describe('keyboard focus asked for the pane', () => {
  const nextFrame = () => act(() => new Promise<void>((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));

  async function renderEmptyWorkspace() {
    const threads = createThreadStore();
    const workspaces = createWorkspaceStore(threads);
    workspaces.getState().connectThreads();
    workspaces.getState().splitFocusedPane('row');
    const services = { workspaces, threads, areas: {} };
    const { container } = await render(
      <ServicesContext.Provider value={services}>
        <WorkspaceView />
      </ServicesContext.Provider>,
    );
    const pane = container.querySelector<HTMLElement>('[data-pane-id][data-focused="true"]')!;
    expect(pane, container.innerHTML).not.toBeNull();
    return pane;
  }

  it('moves into the focused pane a frame later', async () => {
    const pane = await renderEmptyWorkspace();
    window.dispatchEvent(new CustomEvent(kFocusPaneEvent));
    await nextFrame();
    expect(document.activeElement).toBe(pane);
  });

  // A panel closing asks for the pane; one opened before that frame keeps the field typed into.
  it('leaves a field in a panel opened before the frame alone', async () => {
    const pane = await renderEmptyWorkspace();
    const panel = document.createElement('aside');
    panel.className = 'slide-panel';
    const field = document.createElement('textarea');
    panel.append(field);
    document.body.append(panel);
    window.dispatchEvent(new CustomEvent(kFocusPaneEvent));
    field.focus();
    await nextFrame();
    expect(document.activeElement).toBe(field);
    expect(document.activeElement).not.toBe(pane);
    panel.remove();
  });
});
