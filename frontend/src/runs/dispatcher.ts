// `RunDispatcher`: works the active mission from the page. It takes the tasks the backend made
// ready, starts an attempt for each, lets one agent take one turn, stores what the reply found and
// asks the backend to verify and complete the task. Retries are the backend's: a failed attempt
// makes the task ready again while the mission's attempt budget lasts.
import { HostedTaskActivity } from './activity';
import type { RunClient } from './client';
import { extractFindings, type FindingsBlock } from './findings';
import type {
  ActivityPort,
  ExecutionContext,
  HostedChatPort,
  HostedItem,
  HostedPassEnd,
  LocalAgentPort,
  PrivateChatPort,
  PrivateMessage,
  RunStorePort,
} from './ports';
import { billingMeasurement, localMeasurements, type SpendMeasurement } from './spend';
import { errorText, isSettled, type AgentAssignment, type RunSnapshot, type Task, type WorkspaceLease } from './types';

export const kParallelTasks = 3;
export const kTurnLimitMs = 1_800_000;
export const kPollMs = 50;
export const kPrivateToolSteps = 20;
export const kContinuationPass = 10;

export const kLocalAgentTypes = ['claude-code', 'codex', 'gemini', 'grok', 'claude-codex', 'planner-runner', 'lmstudio'];
const kPairedTypes = ['claude-codex', 'planner-runner'];
const kIsolationModes = ['worktree', 'scratch'];

export const kPreferredModels = [
  'anthropic/claude-opus-4-6',
  'openai/gpt-5.3',
  'deepseek/deepseek-chat-v3.1',
  'minimax/minimax-m2.5',
  'google/gemini-3-flash-preview',
  'google/gemini-2.5-flash',
  'anthropic/claude-haiku-4.5',
  'moonshotai/kimi-k2.5',
  'z-ai/glm-5.1',
  'anthropic/claude-sonnet-4',
];

const kFindingsShape =
  '{"findings":[{"claim":"...","confidence":"asserted|verified|refuted","evidence":[{"kind":"command_result|file_range|email|document|url|log_excerpt|publisher_result","locator":"...","excerpt":"..."}],"proposed_artifact":{"kind":"diff|document|email|comment","uri":"...","digest":"..."},"needs_approval":false}],"coverage_gaps":[{"kind":"other","subject":"...","detail":"..."}]}';

export function buildPrompt(objective: string, task: Task, root: string | null): string {
  const lines = [`Mission objective: ${objective}`, `Task: ${task.title}`, `Task brief: ${task.brief}`];
  if (root !== null) lines.push(`Workspace root: ${root}`, 'Run commands and resolve relative paths from this workspace root.');
  lines.push(
    '',
    'Investigate the task using the available tools and workspace.',
    'Report only claims you can support. State what you could not check as coverage_gaps.',
    'Include a coverage_gaps entry for every material boundary you did not exercise, such as leases or worktree provisioning.',
    'End your reply with a fenced JSON block tagged tavro-findings using this shape:',
    '```tavro-findings',
    kFindingsShape,
    '```',
  );
  return lines.join('\n');
}

// The commands behind each local type whose CLI-update notice stops it.
const kRepairCommands: Record<string, string[]> = {
  claude: ['claude-code', 'claude-codex', 'planner-runner'],
  codex: ['codex', 'claude-codex', 'planner-runner'],
  grok: ['grok'],
};

const newest = (leases: WorkspaceLease[]) => [...leases].sort((a, b) => b.created_at - a.created_at)[0];

const isolatedLeases = (snapshot: RunSnapshot, taskId: string) =>
  snapshot.leases.filter((l) => l.task_id === taskId && kIsolationModes.includes(l.mode));
// Leases that give no folder and never will: their task needs a new one. Any other lease without a
// folder is still being set up, and its task waits.
const kLeaseGone = ['failed', 'released'];

// The folder a task is worked in. A task with an isolated lease is never worked in the run's own
// root: only its newest lease that is active or whose setup failed gives it a folder.
export function taskWorkspaceRoot(snapshot: RunSnapshot, taskId: string): string | null {
  const leases = snapshot.leases.filter((l) => l.task_id === taskId);
  const isolated = leases.filter((l) => kIsolationModes.includes(l.mode));
  if (isolated.length > 0)
    return newest(isolated.filter((l) => (l.state === 'active' || l.state === 'setup_failed') && l.root_path !== null))?.root_path ?? null;
  return newest(leases.filter((l) => l.state === 'active' && l.root_path !== null))?.root_path ?? snapshot.run.root_path ?? null;
}

export interface DispatcherDeps {
  store: RunStorePort;
  client: RunClient;
  hosted: HostedChatPort;
  privateChat: PrivateChatPort;
  local: LocalAgentPort;
  activity: ActivityPort;
  report: (kind: string, message: string) => void;
  projectRoot: () => string | null;
  uuid?: () => string;
  now?: () => number;
  turnLimitMs?: number;
  pollMs?: number;
  sleep?: (ms: number) => Promise<void>;
}

interface TurnResult {
  reply: string;
  spend: SpendMeasurement[];
}

class TurnFailure extends Error {}

// The reason a turn's signal carries when its mission settled or the runner stopped: the dispatch
// then stores what was billed and nothing else.
class TurnHalted extends Error {}

// A failed hosted or private turn keeps what it was billed before it failed.
class SpentFailure extends Error {
  constructor(
    readonly failure: unknown,
    readonly spend: SpendMeasurement[],
  ) {
    super(errorText(failure));
  }
}

const abortedWith = (signal: AbortSignal): Error =>
  signal.reason instanceof Error ? signal.reason : new TurnHalted('the turn was stopped');

export function createRunDispatcher(deps: DispatcherDeps) {
  const { store, client, local } = deps;
  const uuid = deps.uuid ?? (() => crypto.randomUUID());
  const now = deps.now ?? Date.now;
  const turnLimitMs = deps.turnLimitMs ?? kTurnLimitMs;
  const pollMs = deps.pollMs ?? kPollMs;
  const sleep = deps.sleep ?? ((ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms)));

  const inFlight = new Set<string>();
  const runOwned = new Map<string, string>();
  // Each dispatch's abort controller with its run: fired when the mission settles or the runner stops.
  const turns = new Map<AbortController, string>();
  // Tasks given their workspace (or refused one) by this page: never asked twice.
  const provisioned = new Set<string>();
  let rotation = 0;
  let tick = 0;
  let started = false;
  let unsubscribe: (() => void) | null = null;
  const settledDispatches = new Set<Promise<void>>();

  const release = async (sessionId: string) => {
    runOwned.delete(sessionId);
    local.releaseRunOwnership(sessionId);
    try {
      await local.terminate(sessionId);
    } catch (error) {
      console.warn('[RunDispatcher] Failed to terminate run-owned session:', sessionId, error);
    }
  };

  const liveRunning = (runId: string) => {
    const live = store.liveSnapshot();
    return live !== null && live.run.id === runId && live.run.status === 'running' && !live.run.budget_exhausted;
  };

  // The turn gets the dispatch's signal, which the limit fires too; either way the turn is awaited
  // to its end, so a retry never shares the folder with a loop still running.
  const withLimit = async <T>(controller: AbortController, work: (signal: AbortSignal) => Promise<T>, text: string): Promise<T> => {
    const timer = setTimeout(() => controller.abort(new TurnFailure(text)), turnLimitMs);
    try {
      const result = await work(controller.signal);
      if (controller.signal.aborted) throw abortedWith(controller.signal);
      return result;
    } catch (error) {
      throw controller.signal.aborted ? abortedWith(controller.signal) : error;
    } finally {
      clearTimeout(timer);
    }
  };

  const hostedLimitText = () => `hosted-model task produced no result within ${Math.round(turnLimitMs / 60_000)} minutes`;

  async function pickModel(modelId: string | null): Promise<string> {
    let model = (modelId ?? '').trim();
    if (model === '') model = deps.hosted.defaultModel()?.trim() ?? '';
    if (model === 'auto') {
      const catalog = await deps.hosted.catalog();
      model = kPreferredModels.find((m) => catalog.includes(m)) ?? catalog[0] ?? '';
    }
    if (model === '') throw new TurnFailure('Tavro model catalog returned no usable model');
    return model;
  }

  async function hostedTurn(
    modelId: string | null,
    prompt: string,
    profileId: string,
    sessionId: string,
    context: ExecutionContext | null,
    codeRoot: string | null,
    activity: HostedTaskActivity,
    controller: AbortController,
  ): Promise<TurnResult> {
    const spend: SpendMeasurement[] = [];
    const work = async (signal: AbortSignal) => {
      const model = await pickModel(modelId);
      if (signal.aborted) throw abortedWith(signal);
      const onItem = (item: HostedItem) => activity.item(item);
      let end: HostedPassEnd = await deps.hosted.stream({
        prompt,
        model,
        profileId,
        conversationId: sessionId,
        executionContext: context,
        codeRoot,
        onItem,
        onBilling: (report) => {
          const measured = billingMeasurement(report, 'tavro-models');
          if (measured !== null) spend.push(measured);
        },
        signal,
      });
      if (signal.aborted) throw abortedWith(signal);
      if (end.kind === 'iteration_limit') end = await deps.hosted.continuePass(end.state, kContinuationPass, onItem, signal);
      if (signal.aborted) throw abortedWith(signal);
      await activity.flush();
      if (end.kind !== 'complete') throw new TurnFailure('Tavro chat task did not produce a final response');
      return end.content;
    };
    try {
      return { reply: await withLimit(controller, work, hostedLimitText()), spend };
    } catch (error) {
      throw new SpentFailure(error, spend);
    }
  }

  async function privateTurn(
    modelId: string | null,
    prompt: string,
    profileId: string,
    sessionId: string,
    context: ExecutionContext | null,
    root: string | null,
    activity: HostedTaskActivity,
    controller: AbortController,
  ): Promise<TurnResult> {
    const spend: SpendMeasurement[] = [];
    const chat = deps.privateChat;
    const work = async (signal: AbortSignal) => {
      const live = () => {
        if (signal.aborted) throw abortedWith(signal);
      };
      if (!(await chat.deploymentSelected(profileId)))
        throw new TurnFailure('No private model deployment is selected for this organization.');
      const model = (modelId ?? '').trim() || ((await chat.enabledModels(profileId))[0] ?? '');
      if (model === '') throw new TurnFailure('No Tavro Private model is enabled for this organization');
      const tools = await chat.tools(model, profileId);
      const skills = await chat.skillsText(root);
      const messages: PrivateMessage[] = [];
      if (skills !== null && skills.trim() !== '') messages.push({ role: 'system', content: skills });
      messages.push({ role: 'user', content: prompt });
      const publishers = chat.toolsetPublishers(profileId);
      for (let step = 0; step < kPrivateToolSteps; step += 1) {
        live();
        const answer = await chat.complete(messages, model, tools, profileId, signal);
        if (answer.billing !== null) {
          const measured = billingMeasurement(answer.billing, 'tavro-private-models');
          if (measured !== null) spend.push(measured);
        }
        if (answer.toolCalls.length === 0) {
          activity.item({ type: 'content', text: answer.content });
          await activity.flush();
          return answer.content;
        }
        activity.item({ type: 'tool_calls', calls: answer.toolCalls });
        messages.push({ role: 'assistant', content: answer.content, tool_calls: answer.toolCalls });
        const results = [];
        for (const call of answer.toolCalls) {
          live();
          const result = await chat.executeTool(call, {
            sessionId,
            profileId,
            context: { workspaceRoot: context?.workspaceRoot ?? '', runId: context?.runId ?? '', taskId: context?.taskId ?? '', toolsetPublishers: publishers },
            signal,
          });
          messages.push({ role: 'tool', content: result.content, tool_call_id: call.id });
          results.push({ toolCallId: call.id, name: call.name, content: result.content, isError: result.isError });
        }
        activity.item({ type: 'tool_results', results });
        await activity.flush();
      }
      throw new TurnFailure(`Private task exceeded its ${kPrivateToolSteps}-step tool limit; no public-model fallback was used.`);
    };
    try {
      return { reply: await withLimit(controller, work, hostedLimitText()), spend };
    } catch (error) {
      throw new SpentFailure(error, spend);
    }
  }

  async function localTurn(
    assignment: AgentAssignment,
    folder: string | null,
    prompt: string,
    profileId: string,
    runId: string,
    sessionId: string,
    task: Task,
    owned: string[],
  ): Promise<TurnResult> {
    if (folder === null) throw new TurnFailure('no workspace folder for a local agent');
    const type = assignment.agent_type;
    const paired = kPairedTypes.includes(type);
    const id = await local.start(folder, type, {
      localSessionId: sessionId,
      conversationTitle: task.title,
      ownerProfileId: profileId,
      ...(assignment.permission_mode ? { initialPermissionMode: assignment.permission_mode } : {}),
      ...(paired
        ? {
            paired: {
              ...(assignment.model_id ? { plannerModel: assignment.model_id } : {}),
              ...(assignment.secondary_model_id ? { executorModel: assignment.secondary_model_id } : {}),
            },
          }
        : assignment.model_id
          ? { initialModelId: assignment.model_id }
          : {}),
    });
    if (id === null) throw new TurnFailure('agent session failed to start');
    runOwned.set(id, runId);
    owned.push(id);
    local.markRunOwned(id, runId);
    const before = local.session(id)?.messages.length ?? 0;
    const turnsBefore = local.session(id)?.completedTurns ?? 0;
    await local.sendPrompt(id, prompt);
    const deadline = now() + turnLimitMs;
    for (;;) {
      const session = local.session(id);
      if (session === null) throw new TurnFailure('agent session disappeared before completion');
      const repair = local.cliRepair();
      if (repair !== null && (kRepairCommands[repair.bareCommand] ?? []).includes(type))
        throw new TurnFailure(`${type} cannot run until its CLI is repaired (${repair.reason})`);
      const turn = local.turn(id);
      if (!turn.inFlight && !session.prompting) {
        if (session.status === 'error' || session.status === 'terminated')
          throw new TurnFailure(session.error || `agent session ended with ${session.status}`);
        // Both flags can drop for a moment mid-turn; the turn is over once the runtime reported it
        // complete or the store failed it.
        if (session.completedTurns > turnsBefore || turn.error !== null || turn.folderAccess !== null) break;
      }
      if (now() >= deadline) throw new TurnFailure('agent turn exceeded the dispatcher wait limit');
      await sleep(pollMs);
    }
    const session = local.session(id);
    const reply = session?.messages
      .slice(before)
      .filter((m) => m.role === 'assistant' && m.content.trim() !== '')
      .at(-1)?.content;
    if (reply === undefined) {
      const turn = local.turn(id);
      const access = turn.folderAccess;
      const text =
        session === null || session === undefined
          ? 'agent session disappeared before producing a response'
          : turn.error?.message
            ? turn.error.message
            : turn.error
              ? `agent turn failed before producing a response (${turn.error.kind.replace(/_/g, ' ')})`
              : access?.verificationFailed
                ? 'folder access verification failed before the prompt was dispatched'
                : access?.deniedLabels
                  ? access.deniedLabels.length > 0
                    ? `folder access was denied before the prompt was dispatched (${access.deniedLabels.join(', ')})`
                    : 'folder access was denied before the prompt was dispatched'
                  : session.error
                    ? session.error
                    : session.status === 'error' || session.status === 'terminated'
                      ? `agent session ended with ${session.status} before producing a response`
                      : 'agent turn ended without producing an assistant response';
      throw new TurnFailure(text);
    }
    const model = session?.currentModel || assignment.model_id || 'default';
    return { reply, spend: localMeasurements(local.spendReport(id), paired, `${type}:${model}`) };
  }

  async function storeBlock(client: RunClient, block: FindingsBlock, runId: string, task: Task, attemptId: string, live: () => void) {
    for (const found of block.findings) {
      live();
      const artifact = found.proposedArtifact;
      const stamp = now();
      await client.recordFinding({
        id: uuid(),
        run_id: runId,
        task_id: task.id,
        attempt_id: attemptId,
        claim: found.claim,
        confidence: found.confidence,
        evidence: found.evidence.map((e) => ({ kind: e.kind, reference: e.locator, excerpt: e.excerpt === null || e.excerpt === '' ? null : e.excerpt })),
        proposed_artifact:
          artifact === null
            ? null
            : { kind: artifact.kind, title: artifact.uri ?? artifact.digest ?? found.claim, content: artifact.uri ?? artifact.digest ?? null },
        needs_approval: found.needsApproval,
        status: 'open',
        created_at: stamp,
        updated_at: stamp,
      });
    }
    for (const gap of block.coverageGaps) {
      live();
      await client.addGap({ id: uuid(), run_id: runId, task_id: task.id, kind: gap.kind, subject: gap.subject, detail: gap.detail, created_at: now() });
    }
  }

  async function dispatch(snapshot: RunSnapshot, task: Task, assignment: AgentAssignment): Promise<void> {
    const runId = snapshot.run.id;
    const profileId = snapshot.profile_id;
    // Everything this turn stores is its mission's, also once another profile is active.
    const client = deps.client.forProfile(profileId);
    const root = taskWorkspaceRoot(snapshot, task.id);
    // A task with an isolated lease is worked in that lease's folder or not at all; the evaluation
    // holds it back until it has one.
    if (root === null && isolatedLeases(snapshot, task.id).length > 0) return;
    // A local agent never starts in the desktop process's own folder.
    const localFolder = root ?? deps.projectRoot();
    const folder = localFolder ?? '.';
    const sessionId = uuid();
    const attemptNumber = snapshot.attempts.filter((a) => a.task_id === task.id).length + 1;
    const agentLabel = assignment.role_label ?? assignment.agent_type;
    const hostedPrompt = buildPrompt(snapshot.run.objective, task, root);
    const context: ExecutionContext | null = root === null ? null : { workspaceRoot: root, runId, taskId: task.id };
    const codeRoot = snapshot.run.root_path ?? deps.projectRoot();
    const activity = new HostedTaskActivity(
      deps.activity,
      {
        sessionId,
        taskTitle: task.title,
        objective: snapshot.run.objective,
        profileId,
        runId,
        workingFolder: folder,
        prompt: hostedPrompt,
        attemptNumber,
        agentLabel,
      },
      now,
    );
    // Hosted and private turns stop with their mission; a local turn ends when its session is
    // released, and takes the failure path as before.
    const controller = new AbortController();
    const arm = () => {
      turns.set(controller, runId);
      const shown = store.liveSnapshot();
      if (!started || (shown !== null && shown.run.id === runId && isSettled(shown.run.status))) controller.abort(new TurnHalted('the mission settled'));
    };
    // Once the mission settled or the runner stopped, nothing more of this dispatch is stored.
    const live = () => {
      if (controller.signal.aborted && controller.signal.reason instanceof TurnHalted) throw controller.signal.reason;
    };
    const gap = (kind: string, detail: string | null) => {
      live();
      return client.addGap({ id: uuid(), run_id: runId, task_id: task.id, kind, subject: task.title, detail, created_at: now() });
    };
    const owned: string[] = [];
    let attemptId: string | null = null;
    let spend: SpendMeasurement[] = [];
    try {
      attemptId = await client.startAttempt(runId, task.id, assignment.id, sessionId);
      const type = assignment.agent_type;
      let turn: TurnResult;
      const boundary = async (text: string, modelId: string | null) => {
        await activity.open();
        await activity.boundary(text);
        await gap('provider_boundary', text);
        arm();
        live();
        return hostedTurn(modelId, hostedPrompt, profileId, sessionId, context, codeRoot, activity, controller);
      };
      try {
        if (type === 'tavro') {
          await activity.open();
          arm();
          live();
          turn = await hostedTurn(assignment.model_id, hostedPrompt, profileId, sessionId, context, codeRoot, activity, controller);
        } else if (type === 'tavro-private') {
          await activity.open();
          arm();
          live();
          turn = await privateTurn(assignment.model_id, hostedPrompt, profileId, sessionId, context, root, activity, controller);
        } else if (kLocalAgentTypes.includes(type)) {
          try {
            const prompt = localFolder === null ? hostedPrompt : buildPrompt(snapshot.run.objective, task, localFolder);
            turn = await localTurn(assignment, localFolder, prompt, profileId, runId, sessionId, task, owned);
          } catch (error) {
            const text = errorText(error);
            // The fallback sends the brief to the vendor's models: only while the organization lets
            // them work and the mission is still running within its budget.
            if (!deps.hosted.hostedAllowed() || !liveRunning(runId)) throw new TurnFailure(text);
            turn = await boundary(`${type} local session unavailable; used the signed-in Tavro chat model: ${text}`, null);
          }
        } else {
          turn = await boundary(
            `assignment ${type} uses the signed-in Tavro chat model because no local runtime supports that label`,
            assignment.model_id,
          );
        }
      } catch (error) {
        if (!(error instanceof SpentFailure)) throw error;
        spend = error.spend;
        throw error.failure;
      }
      spend = turn.spend;
      live();
      const extraction = extractFindings(turn.reply);
      if (extraction.block === null) {
        await gap('unparseable', extraction.reason);
        live();
        await client.finishAttempt(runId, attemptId, 'parse_failed');
        await activity.finish('parse_failed');
        return;
      }
      await storeBlock(client, extraction.block, runId, task, attemptId, live);
      live();
      await client.verify(runId, task.id);
      live();
      const reasons = await client.complete(runId, task.id);
      if (reasons.length > 0) {
        await gap('incomplete_evidence', `task did not meet the completion gate: ${reasons.join('; ')}`);
        live();
        await client.finishAttempt(runId, attemptId, 'failed');
        await activity.finish('failed');
      } else {
        live();
        await client.finishAttempt(runId, attemptId, 'completed');
        await activity.finish('completed');
      }
    } catch (error) {
      if (error instanceof TurnHalted) return;
      const text = errorText(error);
      try {
        await gap('other', text);
        if (attemptId !== null) await client.finishAttempt(runId, attemptId, 'failed');
        await activity.fail(text);
      } catch (later) {
        // The first of these that fails ends them; the report below still goes, unless the mission
        // settled meanwhile.
        if (later instanceof TurnHalted) return;
      }
      deps.report('run.task_dispatch_failed', `task ${task.id}: ${text}`);
    } finally {
      turns.delete(controller);
      if (attemptId !== null) {
        for (const measured of spend) {
          try {
            await client.recordSpend({
              id: uuid(),
              run_id: runId,
              task_id: task.id,
              attempt_id: attemptId,
              amount_micros: measured.amountMicros,
              usd_micros: measured.usdMicros,
              asset_symbol: measured.assetSymbol,
              kind: measured.kind,
              source: measured.source,
              payment_source: measured.paymentSource,
              input_tokens: measured.inputTokens,
              output_tokens: measured.outputTokens,
              created_at: now(),
            });
          } catch (error) {
            deps.report('run.spend_persist_failed', `attempt ${attemptId}: ${errorText(error)}`);
            break;
          }
        }
      }
      for (const id of owned) if (runOwned.has(id)) await release(id);
    }
  }

  // A later task of an isolated mission gets its workspace once it is ready, and is dispatched
  // when it is ready again.
  async function provision(snapshot: RunSnapshot, task: Task, mode: string): Promise<void> {
    const client = deps.client.forProfile(snapshot.profile_id);
    try {
      await client.provision(snapshot.run.id, task.id, mode, snapshot.run.root_path);
    } catch (error) {
      const text = errorText(error);
      try {
        await client.addGap({ id: uuid(), run_id: snapshot.run.id, task_id: task.id, kind: 'other', subject: task.title, detail: text, created_at: now() });
      } catch {
        // Reported below either way.
      }
      deps.report('run.task_dispatch_failed', `task ${task.id}: ${text}`);
    }
  }

  const begin = (taskId: string, work: Promise<void>) => {
    inFlight.add(taskId);
    const done = work.finally(() => {
      inFlight.delete(taskId);
      settledDispatches.delete(done);
      tick += 1;
      if (started) evaluate();
    });
    settledDispatches.add(done);
  };

  function evaluate(): void {
    const snapshot = store.liveSnapshot();
    if (snapshot !== null && isSettled(snapshot.run.status)) {
      for (const [sessionId, runId] of [...runOwned]) if (runId === snapshot.run.id) void release(sessionId);
      for (const [controller, runId] of turns) if (runId === snapshot.run.id) controller.abort(new TurnHalted('the mission settled'));
    }
    if (snapshot === null || store.activeRunId() === null || store.launchPending()) return;
    const run = snapshot.run;
    if (run.status === 'interrupted' || run.budget_exhausted || isSettled(run.status)) return;
    if (snapshot.assignments.length === 0) return;
    const isolation = newest(snapshot.leases.filter((l) => kIsolationModes.includes(l.mode)))?.mode ?? null;
    const ready = snapshot.tasks
      .filter((t) => t.state === 'ready' && !inFlight.has(t.id))
      .slice(0, Math.max(0, kParallelTasks - inFlight.size));
    const chosen: Task[] = [];
    const provisionOnce = (task: Task, mode: string) => {
      if (provisioned.has(task.id)) return;
      provisioned.add(task.id);
      begin(task.id, provision(snapshot, task, mode));
    };
    for (const task of ready) {
      const own = isolatedLeases(snapshot, task.id);
      if (own.length > 0) {
        // Worked only in its own lease's folder: a setup under way is waited for, and a task whose
        // every lease failed or was released (a setup a restart cut short) gets a new one once.
        if (taskWorkspaceRoot(snapshot, task.id) !== null) chosen.push(task);
        else if (own.every((l) => kLeaseGone.includes(l.state))) provisionOnce(task, newest(own)!.mode);
        continue;
      }
      if (isolation !== null && !snapshot.leases.some((l) => l.task_id === task.id)) {
        provisionOnce(task, isolation);
        continue;
      }
      chosen.push(task);
    }
    chosen.forEach((task, k) => {
      const used = new Set(
        snapshot.attempts.filter((a) => a.task_id === task.id && a.agent_assignment_id !== null).map((a) => a.agent_assignment_id),
      );
      const unused = snapshot.assignments.filter((a) => !used.has(a.id));
      const candidates = unused.length > 0 ? unused : snapshot.assignments;
      const assignment = candidates[(rotation + k) % candidates.length]!;
      begin(task.id, dispatch(snapshot, task, assignment));
    });
    rotation += chosen.length;
  }

  return {
    start(): void {
      if (started) return;
      started = true;
      unsubscribe = store.subscribe(() => evaluate());
      evaluate();
    },
    stop(): void {
      if (!started) return;
      started = false;
      unsubscribe?.();
      unsubscribe = null;
      for (const controller of turns.keys()) controller.abort(new TurnHalted('the runner stopped'));
      for (const sessionId of [...runOwned.keys()]) void release(sessionId);
      runOwned.clear();
      inFlight.clear();
      provisioned.clear();
      rotation = 0;
    },
    // For tests and the shell: what is under way.
    inFlight: () => [...inFlight],
    runOwnedSessions: () => new Map(runOwned),
    tick: () => tick,
    idle: async () => {
      while (settledDispatches.size > 0) await Promise.allSettled([...settledDispatches]);
    },
  };
}

export type RunDispatcher = ReturnType<typeof createRunDispatcher>;
