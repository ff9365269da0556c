// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { createStore } from 'zustand/vanilla';
import { unregisterProfileScopedStore } from '../core/profileScopedStore';
import { ServicesContext } from '../frame/services';
import { pressKey, render, settle } from '../test/render';
import { launchDraftKey, type DraftStorage } from './launchDraft';
import type { ListSources } from './lists';
import { MissionActivitySection, NewMissionEntry } from './MissionActivity';
import { MissionControl, type MissionControlProps } from './MissionControl';
import { createRunStore, type RunStore } from './runStore';
import { assignment, attempt, fakeRunClient, finding, run, snapshot, task, type FakeRunClient } from './testRuns';

const stores: RunStore[] = [];
afterEach(() => {
  for (const store of stores.splice(0)) unregisterProfileScopedStore(store.scoped);
});

function memoryStorage(entries: Record<string, string> = {}): DraftStorage & { entries: Record<string, string> } {
  return {
    entries,
    getItem: (key) => entries[key] ?? null,
    setItem: (key, value) => {
      entries[key] = value;
    },
    removeItem: (key) => {
      delete entries[key];
    },
  };
}

const sources: ListSources = {
  tavroModels: async () => [],
  privateModels: async () => [],
  lmStudioModels: async () => [],
  cliModels: async () => [],
  permissionModes: async () => ({ defaultId: null, modes: [] }),
};

function setup(client: FakeRunClient = fakeRunClient(), profile = { id: 'p1' as string | null }) {
  const store = createRunStore({ client, activeProfileId: () => profile.id, now: () => 9999 });
  stores.push(store);
  return { client, store, profile };
}

async function mount(store: RunStore, patch: Partial<MissionControlProps> = {}) {
  const props: MissionControlProps = {
    store,
    profileId: 'p1',
    signedIn: true,
    policy: null,
    runtimeAgents: [],
    runtimeFailed: false,
    projectRoot: null,
    pickFolder: async () => null,
    storage: memoryStorage(),
    sources,
    confirm: async () => true,
    ...patch,
  };
  const view = await render(<MissionControl {...props} />);
  await settle();
  return { ...view, props, rerender: async (next: Partial<MissionControlProps>) => act(async () => view.root.render(<MissionControl {...props} {...next} />)) };
}

const byText = (root: HTMLElement, text: string, selector = 'button') =>
  [...root.querySelectorAll<HTMLElement>(selector)].find((el) => el.textContent?.trim() === text) ?? null;
const agentBox = (root: HTMLElement, label: string) =>
  [...root.querySelectorAll('.mission-agent')].find((el) => el.querySelector('.mission-agent-label')?.textContent === label)!;
const startButton = (root: HTMLElement) => root.querySelector<HTMLButtonElement>('button[type="submit"]')!;

async function typeInto(element: HTMLInputElement | HTMLTextAreaElement, value: string) {
  const proto = element instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  await act(async () => {
    Object.getOwnPropertyDescriptor(proto, 'value')!.set!.call(element, value);
    element.dispatchEvent(new Event('input', { bubbles: true }));
  });
}
async function click(element: Element | null) {
  if (element === null) throw new Error('no such element');
  await act(async () => (element as HTMLElement).click());
}
const objective = (root: HTMLElement) => root.querySelector<HTMLTextAreaElement>('textarea')!;
const capInput = (root: HTMLElement) => root.querySelector<HTMLInputElement>('input[type="number"]')!;

describe('the launch form', () => {
  it('blocks a type the policy forbids, even when a stored draft selected it', async () => {
    const { store, client } = setup();
    const storage = memoryStorage({ [launchDraftKey('p1')]: JSON.stringify({ objective: 'x', agents: { codex: true, tavro: true } }) });
    const { container } = await mount(store, {
      storage,
      policy: { allow_codex_agent: false },
      runtimeAgents: [{ type: 'codex', available: true, reason: null }],
    });
    const codex = agentBox(container, 'Codex');
    expect(codex.textContent).toContain('Blocked by organization policy');
    const box = codex.querySelector('input')!;
    expect(box.checked).toBe(false);
    expect(box.disabled).toBe(true);
    await typeInto(objective(container), 'Find it');
    client.snapshots.set('run-new', snapshot({ run: run({ id: 'run-new' }) }));
    await click(startButton(container));
    await settle();
    expect(store.getState().error).toBeNull();
    expect(client.called('addAgent').map((args) => (args[1] as { agentType: string }).agentType)).toEqual(['tavro']);
  });

  it.each([
    ['0.009', false, null],
    ['0.01', true, 10_000],
    ['', true, null],
  ])('reads the cap %j', async (text, valid, micros) => {
    const { store, client } = setup();
    const { container } = await mount(store);
    await typeInto(objective(container), 'Find it');
    await typeInto(capInput(container), text);
    expect(container.textContent?.includes('Enter at least $0.01 or leave the cap blank.')).toBe(!valid);
    expect(startButton(container).disabled).toBe(!valid);
    if (valid) {
      await click(startButton(container));
      await settle();
      expect(client.called('create')[0]![0]).toMatchObject({ budgetMicros: micros });
    }
  });

  it('needs a root for worktree isolation and says when the picker fails', async () => {
    const { store } = setup();
    const picker = vi.fn(async (): Promise<string | null> => {
      throw new Error('portal gone');
    });
    const { container } = await mount(store, { pickFolder: picker });
    await typeInto(objective(container), 'Find it');
    await click(byText(container, 'Worktree per task', 'label')!.querySelector('input'));
    expect(container.textContent).toContain('Choose a Git project before starting a worktree mission.');
    expect(startButton(container).disabled).toBe(true);
    await click(byText(container, 'Choose project'));
    await settle();
    expect(container.textContent).toContain('Could not open that project.');
    picker.mockResolvedValueOnce('/work/repo');
    await click(byText(container, 'Choose project'));
    await settle();
    expect(container.textContent).not.toContain('Choose a Git project before starting a worktree mission.');
    expect(startButton(container).disabled).toBe(false);
  });

  it('follows the profile: loads its draft and saves under it', async () => {
    const { store } = setup();
    const storage = memoryStorage({ [launchDraftKey('p2')]: JSON.stringify({ objective: 'Second profile question' }) });
    const view = await mount(store, { storage });
    await typeInto(objective(view.container), 'First profile question');
    expect(JSON.parse(storage.entries[launchDraftKey('p1')]!).objective).toBe('First profile question');
    await view.rerender({ profileId: 'p2' });
    expect(objective(view.container).value).toBe('Second profile question');
    await typeInto(objective(view.container), 'Second, edited');
    expect(JSON.parse(storage.entries[launchDraftKey('p2')]!).objective).toBe('Second, edited');
    expect(JSON.parse(storage.entries[launchDraftKey('p1')]!).objective).toBe('First profile question');
  });

  it('takes a rerun draft over once and clears the stored draft after a launch', async () => {
    const client = fakeRunClient();
    const past = snapshot({
      run: run({ id: 'old', objective: 'Old question', status: 'completed', budget_micros: 1_500_000 }),
      tasks: [task({ id: 't1', run_id: 'old', title: 'Dig', brief: 'Dig deep' })],
      assignments: [assignment({ run_id: 'old', agent_type: 'codex', model_id: 'gpt-x' })],
    });
    client.snapshots.set('old', past);
    const { store } = setup(client);
    const storage = memoryStorage();
    const { container } = await mount(store, { storage, runtimeAgents: [{ type: 'codex', available: true, reason: null }] });
    await act(async () => store.prepareRerun('old'));
    await settle();
    expect(container.textContent).toContain('Prefilled from mission history.');
    expect(objective(container).value).toBe('Old question');
    expect(capInput(container).value).toBe('1.50');
    expect(agentBox(container, 'Codex').querySelector('input')!.checked).toBe(true);
    expect(agentBox(container, 'Tavro').querySelector('input')!.checked).toBe(false);
    expect(store.launchDraft()).toBeNull();
    await typeInto(objective(container), 'Old question, sharper');
    await settle();
    expect(objective(container).value).toBe('Old question, sharper');
    client.snapshots.set('run-new', snapshot({ run: run({ id: 'run-new' }) }));
    await act(async () => startButton(container).click());
    await settle();
    expect(store.error()).toBeNull();
    expect(client.called('addAgent').map((args) => args[1])).toEqual([
      { agentType: 'codex', modelId: 'gpt-x', secondaryModelId: null, permissionMode: null },
    ]);
    expect(storage.entries[launchDraftKey('p1')]).toBeUndefined();
  });

  it('shows a stored model the list lacks, the listed models and the runtime notes', async () => {
    const { store } = setup();
    const storage = memoryStorage({ [launchDraftKey('p1')]: JSON.stringify({ models: { codex: 'gone-model' } }) });
    const failed = await mount(store, { runtimeFailed: true });
    expect(failed.container.textContent).toContain('Native agents are unavailable: the agent runtime crashed');
    await failed.unmount();
    const { container } = await mount(store, {
      storage,
      runtimeAgents: [
        { type: 'codex', available: true, reason: null },
        { type: 'claude-code', available: false, reason: null },
        { type: 'mystery', available: true, reason: null },
      ],
      sources: { ...sources, cliModels: async (cli) => (cli === 'codex' ? [{ id: 'gpt-5', name: 'GPT-5', description: 'Fast' }] : []) },
    });
    expect(agentBox(container, 'Claude Code').textContent).toContain('This local runtime is unavailable');
    expect(container.textContent).toContain('Desktop metadata is missing for: mystery');
    await click(container.querySelector('.mission-disclosure-toggle'));
    await settle();
    const codex = [...container.querySelectorAll('.mission-field')].find((f) => f.querySelector('span')?.textContent === 'Codex' && f.querySelector('select option[value="gpt-5"]'))!;
    expect([...codex.querySelectorAll('option')].map((o) => o.textContent)).toEqual(['System default', 'Previous selection · gone-model', 'GPT-5']);
  });

  it('starts with Ctrl+Enter and swaps task rows, clearing the first row chain', async () => {
    const { store, client } = setup();
    const { container } = await mount(store);
    client.snapshots.set('run-new', snapshot({ run: run({ id: 'run-new' }) }));
    const titles = () => [...container.querySelectorAll<HTMLInputElement>('input[placeholder="Short task title"]')];
    await typeInto(titles()[0]!, 'First');
    await typeInto(titles()[1]!, 'Second');
    await click(container.querySelectorAll('.mission-task-row')[1]!.querySelector('input[type="checkbox"]'));
    await click(container.querySelector('button[aria-label="Move task 2 up"]'));
    expect(titles().map((t) => t.value)).toEqual(['Second', 'First', '']);
    await typeInto(objective(container), 'Find it');
    await act(async () => {
      objective(container).dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', ctrlKey: true, bubbles: true }));
    });
    await settle();
    expect(client.called('addTask').map((args) => [args[1], args[3]])).toEqual([
      ['Second', []],
      ['First', []],
    ]);
  });
});

describe('the local agent runtime in the launch form', () => {
  it('says the runtime is not started without starting it, starts it when asked, and shows a failed start with a retry', async () => {
    const { store } = setup();
    const agentState = createStore(() => ({ runtimeStatus: 'not-started', runtimeError: null as string | null }));
    const startRuntime = vi.fn(async () => true);
    const services = { agents: { agents: { store: agentState, startRuntime } } };
    const props: MissionControlProps = {
      store,
      profileId: 'p1',
      signedIn: true,
      policy: null,
      runtimeAgents: [],
      runtimeFailed: false,
      projectRoot: null,
      pickFolder: async () => null,
      storage: memoryStorage(),
      sources,
      confirm: async () => true,
    };
    const { container } = await render(
      <ServicesContext.Provider value={services}>
        <MissionControl {...props} />
      </ServicesContext.Provider>,
    );
    await settle();
    const status = () => container.querySelector<HTMLElement>('.mission-runtime-status');
    expect(status()?.dataset.runtimeStatus).toBe('not-started');
    expect(status()?.textContent).toContain('The local agent runtime is not started');
    expect(startRuntime).not.toHaveBeenCalled();
    await click(byText(container, 'List local agents'));
    expect(startRuntime).toHaveBeenCalledTimes(1);

    await act(async () => agentState.setState({ runtimeStatus: 'starting' }));
    expect(status()).toBeNull();
    expect(container.textContent).toContain('Loading the native runtime roster…');
    await act(async () => agentState.setState({ runtimeStatus: 'failed', runtimeError: 'Update in progress \u2014 provider runtime spawn refused' }));
    expect(status()?.textContent).toContain('The local agent runtime did not start: Update in progress \u2014 provider runtime spawn refused');
    await click(byText(container, 'Try again'));
    expect(startRuntime).toHaveBeenCalledTimes(2);
  });
});

describe('the task list by keyboard', () => {
  it('moves rows with the move buttons, keeps the focus on the moved row, says where it went and stores the order', async () => {
    const { store } = setup();
    const storage = memoryStorage();
    const { container } = await mount(store, { storage });
    const titles = () => [...container.querySelectorAll<HTMLInputElement>('input[placeholder="Short task title"]')];
    const live = () => container.querySelector('[role="status"][aria-live="polite"]')?.textContent;
    const stored = () => (JSON.parse(storage.entries[launchDraftKey('p1')]!) as { tasks: { title: string }[] }).tasks.map((t) => t.title);
    const move = (label: string) => container.querySelector<HTMLButtonElement>(`button[aria-label="${label}"]`)!;
    // Adding a task is filling an empty row; removing one is emptying it.
    await typeInto(titles()[0]!, 'Read the logs');
    await typeInto(titles()[1]!, 'Find the cause');
    await typeInto(titles()[2]!, 'Draft the fix');
    // Keyboard activation of a focused button is its click.
    move('Move task 1 down').focus();
    await click(document.activeElement);
    await act(async () => new Promise((resolve) => requestAnimationFrame(() => resolve(undefined))));
    expect(titles().map((t) => t.value)).toEqual(['Find the cause', 'Read the logs', 'Draft the fix']);
    expect(live()).toBe('Read the logs moved to position 2 of 3');
    expect(document.activeElement).toBe(move('Move task 2 down'));
    await click(document.activeElement);
    await act(async () => new Promise((resolve) => requestAnimationFrame(() => resolve(undefined))));
    expect(live()).toBe('Read the logs moved to position 3 of 3');
    // At the end the focus goes to the button that can still move it.
    expect(document.activeElement).toBe(move('Move task 3 up'));
    expect(stored()).toEqual(['Find the cause', 'Draft the fix', 'Read the logs']);
    await typeInto(titles()[1]!, '');
    expect(stored()).toEqual(['Find the cause', '', 'Read the logs']);
    // The first row cannot go up, the last not down.
    expect(move('Move task 1 up').disabled).toBe(true);
    expect(move('Move task 3 down').disabled).toBe(true);
  });

  it('opens "Advanced controls" from its button, which says whether it is open', async () => {
    const { store } = setup();
    const { container } = await mount(store);
    const toggle = container.querySelector<HTMLButtonElement>('.mission-disclosure-toggle')!;
    expect(toggle.textContent).toBe('Advanced controls');
    expect(toggle.getAttribute('aria-expanded')).toBe('false');
    const body = container.querySelector(`#${CSS.escape(toggle.getAttribute('aria-controls')!)}`) as HTMLElement;
    expect(body.hidden).toBe(true);
    await click(toggle);
    await settle();
    expect(toggle.getAttribute('aria-expanded')).toBe('true');
    expect(body.hidden).toBe(false);
    expect(body.textContent).toContain('Isolation');
  });
});

describe('the mission view', () => {
  it('names evidence and coverage-gap kinds in words, never as their stored keys', async () => {
    const client = fakeRunClient();
    const cited = finding({ id: 'f-cited', claim: 'Row 7 counted twice', evidence: [{ kind: 'command_result', reference: 'cat invoices.csv', excerpt: '7,ACME,1200' }] });
    const gap = { id: 'g-1', run_id: 'old', task_id: null, kind: 'check_unapproved', subject: 'lint', detail: '', created_at: 1000 };
    client.snapshots.set('old', snapshot({ run: run({ id: 'old', status: 'completed' }), findings: [cited], coverage_gaps: [gap] }));
    const { store } = setup(client);
    const { container } = await mount(store);
    await act(async () => store.openHistoryRun('old'));
    await settle();
    await click(byText(container, 'Findings 1'));
    const card = container.querySelector('.mission-finding')!;
    expect(card.textContent).toContain('Command result cat invoices.csv');
    expect(container.textContent).not.toContain('command_result');
    await click(byText(container, 'Details'));
    expect(container.querySelector('.mission-coverage')!.textContent).toContain('Check unapproved lint');
    expect(container.textContent).not.toContain('check_unapproved');
  });

  it('lets a historical open finding be approved, opens a decided one read-only and keeps a failed decision open', async () => {
    const client = fakeRunClient();
    const waiting = finding({ id: 'f-wait', claim: 'Wrong invoice', needs_approval: true, proposed_artifact: { kind: 'email', title: 'Reply', content: '<b>Hi</b>' } });
    const decided = finding({ id: 'f-done', claim: 'Decided', status: 'accepted', proposed_artifact: { kind: 'email', title: 'Old', content: 'x' } });
    client.snapshots.set('old', snapshot({ run: run({ id: 'old', status: 'completed' }), findings: [waiting, decided] }));
    let fail = true;
    client.updateFindingStatus = async () => {
      if (fail) throw new Error('database is locked');
    };
    const { store } = setup(client);
    const { container } = await mount(store);
    await act(async () => store.openHistoryRun('old'));
    await settle();
    expect(container.textContent).toContain('Historical mission · evidence and decisions are read-only.');
    await click(byText(container, 'Findings 2'));
    const cards = [...container.querySelectorAll('.mission-finding')];
    await click(cards[1]!.querySelector('button'));
    expect(container.querySelector('[role="dialog"]')!.textContent).toContain('Historical artifact · read-only');
    await click(container.querySelector('[role="dialog"] button'));
    await click(cards[0]!.querySelector('button'));
    const dialog = container.querySelector('[role="dialog"]')!;
    expect(dialog.querySelector('pre')!.textContent).toBe('<b>Hi</b>');
    expect(dialog.querySelector('b')).toBeNull();
    await click(byText(container, 'Approve'));
    await settle();
    expect(container.querySelector('[role="dialog"]')?.textContent).toContain('database is locked');
    fail = false;
    await click(byText(container, 'Approve'));
    await settle();
    expect(container.querySelector('[role="dialog"]')).toBeNull();
    expect(store.snapshot()!.findings[0]!.status).toBe('accepted');
  });

  it('shows an interrupted mission with Relaunch', async () => {
    const client = fakeRunClient();
    client.snapshots.set('run-1', snapshot({ run: run({ status: 'interrupted' }) }));
    const { store } = setup(client);
    const { container } = await mount(store);
    expect(container.textContent).toContain('This run was interrupted by an app restart — completed work is kept.');
    await click(byText(container, 'Relaunch'));
    await settle();
    expect(client.called('relaunch')).toEqual([['run-1']]);
  });

  it('shows the verdict with its detail and the lanes', async () => {
    const client = fakeRunClient();
    client.snapshots.set(
      'run-1',
      snapshot({
        run: run({ status: 'completed' }),
        tasks: [task({ id: 'a', state: 'done', title: 'Alpha' })],
        attempts: [attempt({ task_id: 'a', agent_session_id: 's1', outcome: 'completed', ended_at: 2000 })],
      }),
    );
    const { store } = setup(client);
    // A settled mission is not loaded as the latest: open it as history first.
    await act(async () => store.hydrate('run-1'));
    const { container } = await mount(store, {});
    await act(async () => store.hydrate('run-1'));
    expect(container.querySelector('.mission-verdict')!.textContent).toContain('Run completed');
    expect(container.querySelector('.mission-verdict')!.textContent).toContain('1 of 1 tasks done · No findings recorded');
    expect(container.querySelector('[aria-label="Done"]')!.textContent).toContain('Alpha');
    expect(container.querySelector('[aria-label="Waiting"]')!.textContent).toContain('Nothing here yet.');
    await click(container.querySelector('.mission-card'));
    expect(container.querySelector('[aria-label="Task detail"]')!.textContent).toContain('Attempt 1');
  });

  it('moves between Overview and Findings by the arrows, and the task detail holds the focus until Escape', async () => {
    const client = fakeRunClient();
    client.snapshots.set(
      'run-1',
      snapshot({
        run: run({ status: 'completed' }),
        tasks: [task({ id: 'a', state: 'done', title: 'Alpha' })],
        attempts: [attempt({ task_id: 'a', agent_session_id: 's1', outcome: 'completed', ended_at: 2000 })],
      }),
    );
    const { store } = setup(client);
    await act(async () => store.hydrate('run-1'));
    const { container } = await mount(store, {});
    await act(async () => store.hydrate('run-1'));
    const tabs = [...container.querySelectorAll<HTMLElement>('.mission-tabs [role="tab"]')];
    expect(tabs.map((tab) => tab.textContent)).toEqual(['Overview', 'Findings 0']);
    await act(async () => tabs[0]!.focus());
    await pressKey(tabs[0]!, { key: 'ArrowRight' });
    expect(document.activeElement).toBe(tabs[1]);
    const panel = container.querySelector<HTMLElement>('[role="tabpanel"]:not([hidden])')!;
    expect(document.getElementById(panel.getAttribute('aria-labelledby')!)).toBe(tabs[1]);
    expect(panel.textContent).toContain('Coverage');
    await pressKey(tabs[1]!, { key: 'ArrowLeft' });
    const card = container.querySelector<HTMLElement>('.mission-card')!;
    await act(async () => card.focus());
    await click(card);
    await settle();
    const drawer = container.querySelector<HTMLElement>('[role="dialog"][aria-label="Task detail"]')!;
    expect(drawer.contains(document.activeElement)).toBe(true);
    for (let count = 0; count < 3; count += 1) {
      await pressKey(document.activeElement!, { key: 'Tab' });
      expect(drawer.contains(document.activeElement)).toBe(true);
    }
    await pressKey(document.activeElement!, { key: 'Escape' });
    expect(container.querySelector('[aria-label="Task detail"]')).toBeNull();
    expect(document.activeElement).toBe(card);
  });
});

describe('the history screen', () => {
  function withPast(liveStatus: string | null) {
    const client = fakeRunClient();
    client.snapshots.set('old', snapshot({ run: run({ id: 'old', objective: 'Old question', status: 'completed', created_at: 10 }) }));
    if (liveStatus !== null) client.snapshots.set('run-1', snapshot({ run: run({ status: liveStatus, created_at: 20 }) }));
    return setup(client);
  }

  it('disables "Rerun brief" while the live mission runs', async () => {
    const { store } = withPast('running');
    const { container } = await mount(store);
    await click(byText(container, 'Missions'));
    await settle();
    const rerun = byText(container, 'Rerun brief')!;
    expect((rerun as HTMLButtonElement).disabled).toBe(true);
    expect(rerun.title).toBe('Stop the running mission before rerunning a past brief.');
    expect(byText(container, 'New Mission')).toBeNull();
  });

  it('asks before deleting and deletes only when confirmed', async () => {
    const { store, client } = withPast(null);
    const confirm = vi.fn(async () => false);
    const { container } = await mount(store, { confirm });
    await click(byText(container, 'Mission history'));
    await settle();
    await click(byText(container, 'Delete'));
    await settle();
    expect(confirm).toHaveBeenCalledWith('Delete this settled mission and its evidence? This cannot be undone.');
    expect(client.called('remove')).toEqual([]);
    confirm.mockResolvedValueOnce(true);
    await click(byText(container, 'Delete'));
    await settle();
    expect(client.called('remove')).toEqual([['old']]);
    expect(container.textContent).toContain('No past missions yet');
  });
});

describe('the sidebar', () => {
  it('only opens the panel on a running mission', async () => {
    const client = fakeRunClient();
    client.snapshots.set('run-1', snapshot({ run: run({ status: 'running' }), tasks: [task({ title: 'Look' })] }));
    const { store } = setup(client);
    await act(async () => store.hydrateLatest());
    const openPanel = vi.fn();
    const events = new EventTarget();
    const heard: unknown[] = [];
    events.addEventListener('tavro:open-mission-task', (e) => heard.push((e as CustomEvent).detail));
    const { container } = await render(
      <>
        <NewMissionEntry store={store} openPanel={openPanel} />
        <MissionActivitySection store={store} openPanel={openPanel} events={events} />
      </>,
    );
    await click(byText(container, 'New MissionCoordinate an agent team'));
    expect(openPanel).toHaveBeenCalledTimes(1);
    expect(store.snapshot()?.run.id).toBe('run-1');
    expect(store.launchFormRequests()).toBe(0);
    await click(container.querySelector('button[aria-label="Open task Look"]'));
    await settle();
    expect(heard).toEqual([{ taskId: 'task-1' }]);
  });
});
