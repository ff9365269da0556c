// The launch form: the objective, its tasks and the runtime settings, kept as the profile's draft.
import { useContext, useEffect, useRef, useState, useSyncExternalStore, type KeyboardEvent } from 'react';
import { useStore } from 'zustand';
import { ServicesContext } from '../frame/services';
import { detectPlatform, makeChord, shortcutHint, type Platform } from '../keybindings/chord';
import { Button, IconButton } from '../frame/components/Button';
import { Disclosure } from '../frame/components/Disclosure';
import { clearLaunchDraft, readLaunchDraft, writeLaunchDraft, type DraftStorage, type StoredLaunchDraft, type WorkspaceMode } from './launchDraft';
import { kLoadingPermissions, loadModelList, loadPermissionList, type ListSources, type ModelList, type PermissionList } from './lists';
import { formatCap, kMissionAgentCatalog, kModelTargets, policyAllows, readCap, type MissionAgentType } from './missionText';
import type { LaunchAgent, LaunchDraft, RunStore } from './runStore';

export interface RuntimeAgent {
  type: string;
  available: boolean;
  reason: string | null;
}

export interface LaunchFormProps {
  store: RunStore;
  profileId: string | null;
  signedIn: boolean;
  policy: unknown;
  // The runtime's agent types, empty while it lists none.
  runtimeAgents: RuntimeAgent[];
  runtimeFailed: boolean;
  projectRoot: string | null;
  pickFolder: () => Promise<string | null>;
  storage: DraftStorage | undefined;
  sources: ListSources;
  openHistory: () => void;
}

const emptyRow = () => ({ title: '', brief: '', dependsOnPrevious: false });

function defaults(signedIn: boolean): StoredLaunchDraft {
  const agents: Record<string, boolean> = {};
  for (const t of kMissionAgentCatalog) agents[t.id] = t.byDefault && (!t.hosted || signedIn);
  return {
    objective: '',
    tasks: [emptyRow(), emptyRow(), emptyRow()],
    agents,
    models: {},
    permissions: {},
    workspaceMode: 'current',
    maxAttempts: 2,
    budgetUsd: '',
    rootPath: null,
    rootPathSource: 'workspace',
  };
}

function loadValues(storage: DraftStorage | undefined, profileId: string | null, signedIn: boolean): StoredLaunchDraft {
  const base = defaults(signedIn);
  const stored = readLaunchDraft(storage, profileId);
  if (stored === null) return base;
  return {
    ...stored,
    agents: { ...base.agents, ...stored.agents },
    models: { ...base.models, ...stored.models },
    permissions: { ...base.permissions, ...stored.permissions },
  };
}

function fromRerun(draft: LaunchDraft): StoredLaunchDraft {
  const tasks = draft.tasks.slice(0, 3).map((t) => ({ ...t }));
  while (tasks.length < 3) tasks.push(emptyRow());
  const agents: Record<string, boolean> = {};
  const models: Record<string, string> = {};
  const permissions: Record<string, string> = {};
  for (const t of kMissionAgentCatalog) agents[t.id] = draft.agents.some((a) => a.agentType === t.id);
  for (const a of draft.agents) {
    if (a.agentType === 'claude-codex' || a.agentType === 'planner-runner') {
      models[`${a.agentType}:planner`] = a.modelId ?? '';
      models[`${a.agentType}:executor`] = a.secondaryModelId ?? '';
    } else models[a.agentType] = a.modelId ?? '';
    permissions[a.agentType] = a.permissionMode ?? '';
  }
  return {
    objective: draft.objective,
    tasks,
    agents,
    models,
    permissions,
    workspaceMode: draft.workspaceMode,
    maxAttempts: draft.maxAttempts,
    budgetUsd: draft.budgetMicros === null ? '' : formatCap(draft.budgetMicros),
    rootPath: draft.rootPath,
    rootPathSource: draft.rootPath === null ? 'workspace' : 'picked',
  };
}

const kIsolation: { mode: WorkspaceMode; label: string; help: string }[] = [
  { mode: 'current', label: 'Current project', help: 'Agents share the currently open project.' },
  { mode: 'worktree', label: 'Worktree per task', help: 'Each task gets an isolated Git branch and worktree.' },
  { mode: 'scratch', label: 'Scratch directory per task', help: 'Each task starts in a separate empty workspace.' },
];

// The growing text areas follow their content.
function grow(element: HTMLTextAreaElement | null) {
  if (element === null) return;
  element.style.height = 'auto';
  element.style.height = `${element.scrollHeight}px`;
}

// The local agent runtime as the page's agents area knows it, read without starting it: the form
// only shows its state, and starts it when the user asks for the local agent types.
interface RuntimeStatusSource {
  agents?: {
    agents: {
      store: { getState: () => { runtimeStatus: string; runtimeError: string | null }; subscribe: (listener: () => void) => () => void };
      startRuntime: () => Promise<boolean>;
    };
  };
}
const kNoSubscription = () => () => undefined;
function useRuntimeStatus() {
  const services = useContext(ServicesContext) as RuntimeStatusSource | null;
  const agents = services?.agents?.agents;
  const status = useSyncExternalStore(agents?.store.subscribe ?? kNoSubscription, () => agents?.store.getState().runtimeStatus ?? null);
  const error = useSyncExternalStore(agents?.store.subscribe ?? kNoSubscription, () => agents?.store.getState().runtimeError ?? null);
  return { status, error, start: agents === undefined ? null : () => void agents.startRuntime() };
}

// This platform's key names for the start hint, as the page's services know the platform.
function usePlatform(): Platform {
  return (useContext(ServicesContext) as { platform?: Platform } | null)?.platform ?? detectPlatform();
}

export function LaunchForm(props: LaunchFormProps) {
  const runtime = useRuntimeStatus();
  const { store, profileId, signedIn, policy, storage } = props;
  const launchDraft = useStore(store.view, (s) => s.launchDraft);
  const launchPending = useStore(store.view, (s) => s.launchPending);
  const error = useStore(store.view, (s) => s.error);
  const [values, setValues] = useState<StoredLaunchDraft>(() => loadValues(storage, profileId, signedIn));
  const [loadedFor, setLoadedFor] = useState(profileId);
  const [prefilled, setPrefilled] = useState(false);
  const [advanced, setAdvanced] = useState(false);
  const [moved, setMoved] = useState('');
  const formRef = useRef<HTMLFormElement>(null);
  const [picking, setPicking] = useState(false);
  const [pickError, setPickError] = useState(false);
  const [models, setModels] = useState<Record<string, ModelList>>({});
  const [modelsLoading, setModelsLoading] = useState(false);
  const [permissions, setPermissions] = useState<Record<string, PermissionList> | null>(null);
  const lastSignIn = useRef<boolean | null>(null);

  // A profile switch loads that profile's draft and saves under it from then on.
  if (loadedFor !== profileId) {
    setLoadedFor(profileId);
    setValues(loadValues(storage, profileId, signedIn));
    setPrefilled(false);
  }

  const update = (patch: Partial<StoredLaunchDraft>) =>
    setValues((current) => {
      const next = { ...current, ...patch };
      writeLaunchDraft(storage, loadedFor, next);
      return next;
    });

  const loadLists = (prefill: boolean, current: StoredLaunchDraft) => {
    const folder = current.rootPath ?? props.projectRoot ?? '.';
    const anyModels = Object.values(models).some((list) => list.models.length > 0);
    let targets: string[] = [];
    if (lastSignIn.current !== signedIn || !anyModels) targets = [...kModelTargets];
    else if ((models.lmstudio?.models.length ?? 0) === 0) targets = ['lmstudio'];
    lastSignIn.current = signedIn;
    if (targets.length > 0) {
      setModelsLoading(true);
      void Promise.all(targets.map(async (target) => [target, await loadModelList(target, signedIn, folder, props.sources)] as const)).then(
        (loaded) => {
          setModels((old) => ({ ...old, ...Object.fromEntries(loaded) }));
          setModelsLoading(false);
          const lm = loaded.find(([t]) => t === 'lmstudio')?.[1];
          const choice = current.models.lmstudio ?? '';
          if (lm !== undefined && !(prefill && choice !== '') && lm.models.length > 0 && !lm.models.some((m) => m.id === choice))
            update({ models: { ...current.models, lmstudio: lm.models[0]!.id } });
        },
      );
    }
    if (permissions === null || Object.values(permissions).some((list) => list.note !== null)) {
      if (permissions === null) setPermissions(Object.fromEntries(kMissionAgentCatalog.map((t) => [t.id, kLoadingPermissions])));
      void Promise.all(
        kMissionAgentCatalog.map(async (t) => [t.id, await loadPermissionList(t.id, t.hosted, props.sources)] as const),
      ).then((loaded) => setPermissions(Object.fromEntries(loaded)));
    }
  };

  // A rerun's draft is taken over once.
  useEffect(() => {
    if (launchDraft === null) return;
    const next = fromRerun(launchDraft);
    setValues(next);
    writeLaunchDraft(storage, loadedFor, next);
    setPrefilled(true);
    setAdvanced(true);
    loadLists(true, next);
    store.consumeLaunchDraft();
  }, [launchDraft]);

  const listed = kMissionAgentCatalog.filter((t) => t.hosted || props.runtimeAgents.some((a) => a.type === t.id));
  const runtimeEntry = (t: MissionAgentType) => props.runtimeAgents.find((a) => a.type === t.id);
  const lineOf = (t: MissionAgentType): { text: string; blocked: boolean } => {
    if (!policyAllows(t.id, policy)) return { text: 'Blocked by organization policy', blocked: true };
    if (t.hosted && !signedIn) return { text: 'Sign in to use this agent', blocked: true };
    const entry = runtimeEntry(t);
    if (!t.hosted && entry !== undefined && !entry.available) return { text: entry.reason ?? 'This local runtime is unavailable', blocked: true };
    return { text: t.description, blocked: false };
  };
  const selected = listed.filter((t) => values.agents[t.id] === true && !lineOf(t).blocked);
  const missingMetadata = props.runtimeAgents.filter((a) => !kMissionAgentCatalog.some((t) => t.id === a.type)).map((a) => a.type);

  const root = values.rootPath ?? props.projectRoot;
  const cap = readCap(values.budgetUsd);
  const worktreeWithoutRoot = values.workspaceMode === 'worktree' && !root;
  const canStart = values.objective.trim() !== '' && selected.length > 0 && !worktreeWithoutRoot && cap.valid && !launchPending;

  const start = async () => {
    if (values.objective.trim() === '' || !cap.valid || !canStart) return;
    const agents: LaunchAgent[] = selected.map((t) => {
      const choice = (key: string) => (values.models[key] ?? '') || null;
      return {
        agentType: t.id,
        modelId: t.paired ? choice(`${t.id}:planner`) : choice(t.id),
        secondaryModelId: t.paired ? choice(`${t.id}:executor`) : null,
        permissionMode: (values.permissions[t.id] ?? '') || null,
      };
    });
    const profile = loadedFor;
    await store.launch({
      objective: values.objective.trim(),
      rootPath: root ?? null,
      tasks: values.tasks
        .filter((row) => row.title.trim() !== '')
        .map((row) => ({ title: row.title.trim(), brief: row.brief.trim(), dependsOnPrevious: row.dependsOnPrevious })),
      agents,
      workspaceMode: values.workspaceMode,
      maxAttempts: values.maxAttempts,
      budgetMicros: cap.micros,
    });
    if (store.activeRunId() !== null) clearLaunchDraft(storage, profile);
  };

  const onKey = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      void start();
    }
  };

  const choose = async () => {
    setPicking(true);
    setPickError(false);
    try {
      const folder = await props.pickFolder();
      if (folder !== null) update({ rootPath: folder, rootPathSource: 'picked' });
    } catch {
      setPickError(true);
    } finally {
      setPicking(false);
    }
  };

  const setRow = (index: number, patch: Partial<StoredLaunchDraft['tasks'][number]>) =>
    update({ tasks: values.tasks.map((row, i) => (i === index ? { ...row, ...patch } : row)) });
  const swap = (a: number, b: number) => {
    const tasks = values.tasks.map((row) => ({ ...row }));
    [tasks[a], tasks[b]] = [tasks[b]!, tasks[a]!];
    tasks[0]!.dependsOnPrevious = false;
    update({ tasks });
    // The moved row's title, where it went, said to a screen reader; the focus follows the row.
    const title = tasks[b]!.title.trim();
    setMoved(`${title === '' ? `Task ${a + 1}` : title} moved to position ${b + 1} of ${tasks.length}`);
    const direction = b < a ? 'up' : 'down';
    const wanted = (b === 0 && direction === 'up') || (b === tasks.length - 1 && direction === 'down') ? (direction === 'up' ? 'down' : 'up') : direction;
    requestAnimationFrame(() => formRef.current?.querySelector<HTMLButtonElement>(`button[aria-label="Move task ${b + 1} ${wanted}"]`)?.focus());
  };

  const modelChoice = (target: string, label: string | null) => {
    const list = models[target];
    const value = values.models[target] ?? '';
    const lm = target === 'lmstudio';
    const known = list?.models ?? [];
    const chosen = known.find((m) => m.id === value);
    return (
      <label className="mission-field" key={target}>
        {label !== null ? <span>{label}</span> : null}
        <select value={value} onChange={(e) => update({ models: { ...values.models, [target]: e.target.value } })}>
          {lm && known.length > 0 ? null : (
            <option value="">{lm && modelsLoading ? 'Loading downloaded models…' : lm && list !== undefined ? 'No downloaded chat models' : 'System default'}</option>
          )}
          {value !== '' && chosen === undefined ? <option value={value}>{`Previous selection · ${value}`}</option> : null}
          {known.map((m) => (
            <option key={m.id} value={m.id}>
              {m.name}
            </option>
          ))}
        </select>
        <small>{modelsLoading && list === undefined ? 'Loading…' : chosen !== undefined ? chosen.description || chosen.id : (list?.note ?? '')}</small>
      </label>
    );
  };

  const permissionChoice = (t: MissionAgentType) => {
    const list = permissions?.[t.id] ?? kLoadingPermissions;
    const value = values.permissions[t.id] ?? '';
    const known = list.options.find((o) => o.value === value);
    const label = t.id === 'planner-runner' ? 'Planner + Runner · Codex runner' : t.id === 'claude-codex' ? 'Claude + Codex · Codex executor' : t.label;
    return (
      <label className="mission-field" key={t.id}>
        <span>{label}</span>
        <select value={value} disabled={t.hosted} onChange={(e) => update({ permissions: { ...values.permissions, [t.id]: e.target.value } })}>
          {known === undefined ? <option value={value}>{`Previous selection · ${value}`}</option> : null}
          {list.options.map((o) => (
            <option key={o.value} value={o.value}>
              {o.label}
            </option>
          ))}
        </select>
        <small>{known?.description ?? ''}</small>
        {list.note !== null ? <small>{list.note}</small> : null}
      </label>
    );
  };

  return (
    <form
      ref={formRef}
      className="mission-launch"
      noValidate
      onSubmit={(e) => {
        e.preventDefault();
        void start();
      }}
    >
      <header className="mission-launch-head">
        <div>
          <p className="mission-eyebrow">Mission control</p>
          <h3>What should Tavro investigate?</h3>
          <p className="mission-lede">Give the team a question with a useful finish line. Tavro will keep work, evidence, and anything needing your approval in one place.</p>
        </div>
        <Button icon="archive" onClick={props.openHistory}>
          Mission history
        </Button>
      </header>
      {prefilled ? <p className="mission-notice">Prefilled from mission history. Review the brief and runtime settings before starting a new run.</p> : null}
      <div className="mission-objective-block">
      <label className="mission-field">
        <span className="mission-field-label">Objective</span>
        <textarea
          ref={grow}
          value={values.objective}
          placeholder="Goal: Reconcile the March billing mismatch. Finish line: a cited explanation and reviewable reply. Constraints: do not send or change external records."
          onChange={(e) => {
            grow(e.target);
            update({ objective: e.target.value });
          }}
          onKeyDown={onKey}
        />
      </label>
      <aside className="mission-guide">
        <p>
          <strong>1 · Goal</strong> State the question or outcome the team owns.
        </p>
        <p>
          <strong>2 · Finish line</strong> Name the evidence or artifact that means done.
        </p>
        <p>
          <strong>3 · Constraints</strong> Set boundaries, sources, deadlines, and approvals.
        </p>
        <p>
          <strong>Example:</strong> Compare the March invoices with payment records; finish with a cited mismatch table and a reviewable reply; do not send or edit external data.
        </p>
      </aside>
      </div>
      <Disclosure
        label="Advanced controls"
        hook="mission-disclosure"
        className="mission-advanced"
        open={advanced}
        onToggle={(open) => {
          // A prefill opens it with its lists already loading.
          if (open && !advanced) loadLists(prefilled, values);
          setAdvanced(open);
        }}
      >
        <fieldset>
          <legend>Isolation</legend>
          {kIsolation.map((option) => (
            <label key={option.mode}>
              <input type="radio" name="mission-isolation" checked={values.workspaceMode === option.mode} onChange={() => update({ workspaceMode: option.mode })} />
              {option.label}
            </label>
          ))}
          <small>{kIsolation.find((o) => o.mode === values.workspaceMode)!.help}</small>
        </fieldset>
        <div className="mission-field">
          <span className="mission-field-label">Project root</span>
          <span className="mission-root-line">
            <span className="mission-root">{root ?? 'No project selected'}</span>
            <Button icon="folder" disabled={picking} onClick={() => void choose()}>
              {picking ? 'Opening…' : root ? 'Change' : 'Choose project'}
            </Button>
          </span>
          {pickError ? <small role="alert">Could not open that project.</small> : null}
        </div>
        <label className="mission-field">
          <span className="mission-field-label">Attempt budget</span>
          <select value={values.maxAttempts} onChange={(e) => update({ maxAttempts: Number(e.target.value) })}>
            <option value={1}>1 attempt per task</option>
            <option value={2}>2 attempts per task</option>
            <option value={3}>3 attempts per task</option>
          </select>
          <small>Failed tasks rotate across selected agents until this cap.</small>
        </label>
        <label className="mission-field">
          <span className="mission-field-label">Mission spend cap · optional</span>
          <input type="number" step="0.01" min="0" placeholder="No cap" value={values.budgetUsd} onChange={(e) => update({ budgetUsd: e.target.value })} />
          <small>Stops the mission after measured and estimated USD spend reaches this amount. In-flight turns can finish above it.</small>
          {cap.valid ? null : <small role="alert">Enter at least $0.01 or leave the cap blank.</small>}
        </label>
        <fieldset>
          <legend>Agent types</legend>
          <p>Choose the runtimes that may take a turn. Claude, Codex, and Tavro are selected by default when available; additional agents are opt-in.</p>
          {props.runtimeAgents.length === 0 && !props.runtimeFailed && runtime.start !== null && (runtime.status === 'not-started' || runtime.status === 'failed') ? (
            <p className="mission-runtime-status" data-runtime-status={runtime.status}>
              {runtime.status === 'failed'
                ? `The local agent runtime did not start: ${runtime.error ?? 'no reason was given'}. `
                : 'The local agent runtime is not started; its agent types are listed once it runs. '}
              <Button variant="quiet" onClick={runtime.start}>
                {runtime.status === 'failed' ? 'Try again' : 'List local agents'}
              </Button>
            </p>
          ) : props.runtimeAgents.length === 0 ? (
            <p>
              {props.runtimeFailed
                ? 'Native agents are unavailable: the agent runtime crashed and could not be restarted. Launching a mission or sending any agent message relaunches it; restart Tavro if this keeps happening.'
                : 'Loading the native runtime roster…'}
            </p>
          ) : null}
          {listed.map((t) => {
            const line = lineOf(t);
            return (
              <label key={t.id} className="mission-agent">
                <input
                  type="checkbox"
                  checked={!line.blocked && values.agents[t.id] === true}
                  disabled={line.blocked}
                  onChange={(e) => update({ agents: { ...values.agents, [t.id]: e.target.checked } })}
                />
                <span className="mission-agent-label">{t.label}</span>
                <small>{line.text}</small>
              </label>
            );
          })}
          {missingMetadata.length > 0 ? <p>{`Desktop metadata is missing for: ${missingMetadata.join(', ')}`}</p> : null}
        </fieldset>
        <fieldset>
          <legend>Models</legend>
          <p>Pick a named model or let each runtime use its system default.</p>
          {selected.map((t) =>
            t.paired ? (
              <div key={t.id}>
                <span>{t.label}</span>
                {modelChoice(`${t.id}:planner`, 'Planner · Claude')}
                {modelChoice(`${t.id}:executor`, t.id === 'planner-runner' ? 'Runner · Codex' : 'Executor · Codex')}
              </div>
            ) : (
              modelChoice(t.id, t.label)
            ),
          )}
        </fieldset>
        <fieldset>
          <legend>Permissions</legend>
          <p>Approval prompts are separate from Isolation and the Agent Settings sandbox, which control file and network access.</p>
          {selected.map(permissionChoice)}
        </fieldset>
      </Disclosure>
      <fieldset className="mission-tasks">
        <legend>
          <span>Tasks</span>
          <span className="mission-count">0–3</span>
        </legend>
        <p className="mission-help">Add, order, and chain up to three concrete work items. Empty rows are ignored.</p>
        <ol className="list-plain mission-task-list">
          {values.tasks.map((row, index) => (
            <li className="mission-task-item" key={index}>
              <div className="mission-task-row" role="group" aria-label={`Task ${index + 1}`}>
              <span className="mission-task-number">{`Task ${index + 1}`}</span>
              <div className="mission-task-fields">
                <input
                  type="text"
                  aria-label={`Task ${index + 1} title`}
                  placeholder="Short task title"
                  value={row.title}
                  onChange={(e) => setRow(index, { title: e.target.value })}
                />
                <textarea
                  ref={grow}
                  aria-label={`Task ${index + 1} brief`}
                  placeholder="What should this task establish?"
                  value={row.brief}
                  onChange={(e) => {
                    grow(e.target);
                    setRow(index, { brief: e.target.value });
                  }}
                />
                {index > 0 ? (
                  <label className="mission-check">
                    <input type="checkbox" checked={row.dependsOnPrevious} onChange={(e) => setRow(index, { dependsOnPrevious: e.target.checked })} />
                    <span>
                      Wait for the previous configured task
                      <small>This task starts only after its predecessor finishes.</small>
                    </span>
                  </label>
                ) : null}
              </div>
              <span className="mission-task-moves">
                <IconButton icon="chevronUp" label={`Move task ${index + 1} up`} disabled={index === 0} onClick={() => swap(index, index - 1)} />
                <IconButton icon="chevronDown" label={`Move task ${index + 1} down`} disabled={index === values.tasks.length - 1} onClick={() => swap(index, index + 1)} />
              </span>
              </div>
            </li>
          ))}
        </ol>
        <p className="mission-live" role="status" aria-live="polite">
          {moved}
        </p>
      </fieldset>
      {worktreeWithoutRoot ? <p role="alert">Choose a Git project before starting a worktree mission.</p> : null}
      <footer className="mission-launch-foot">
        <span className="mission-foot-notes">
          <small>Draft saved automatically for this profile</small>
          <small>{`${shortcutHint([makeChord('Enter', { mod: true })], usePlatform())} to start`}</small>
        </span>
        <Button variant="primary" type="submit" disabled={!canStart}>
          {launchPending ? 'Starting…' : 'Start mission'}
        </Button>
      </footer>
      {error !== null ? <p role="alert" className="mission-error">{error}</p> : null}
    </form>
  );
}
