// The shell and skill-script routes: arguments checked, the shell approval through the gate, the
// run's output formatted for the model. A skill run's approval shows its folder, every `env` entry
// and its argv, all of which its handle binds; refusing `env` names that choose the program or what
// it loads is the backend's job.
import type { ChatBridge } from '../conversations/commands';
import type { RouteCall } from './toolExecutor';
import type { ToolGate } from './toolGate';
import type { ToolResult } from './toolResults';

export interface ShellRun {
  stdout: string;
  stderr: string;
  exit_code: number | null;
  timed_out: boolean;
}

export interface ShellRouteDeps {
  bridge: Pick<ChatBridge, 'invoke'>;
  gate: ToolGate;
  activeProfileId: () => string | null;
  subscribeShellProgress: () => Promise<void>;
  skillKeys: { has: (profileId: string) => Promise<boolean>; ensure: (profileId: string) => Promise<void> };
  // The open project's root: its own skills folder is one a skill may run from. Never the model's.
  projectRoot?: () => string | null;
  // Where a chat's command runs outside a run: the conversation's project, else the open project;
  // null leaves it to the backend, which runs it in the home folder.
  commandFolder?: (conversationId: string | undefined) => string | null;
  log?: (message: string, ...details: unknown[]) => void;
}

const nonBlank = (value: unknown): value is string => typeof value === 'string' && value.trim() !== '';
const isPlainObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

export function formatShellRun(run: ShellRun, seconds: number, what: 'Command' | 'Skill script'): string {
  if (run.timed_out) return `${what} timed out after ${seconds} seconds.\nstderr: ${run.stderr}`;
  const parts: string[] = [];
  if (run.stdout !== '') parts.push(`stdout:\n${run.stdout}`);
  if (run.stderr !== '') parts.push(`stderr:\n${run.stderr}`);
  parts.push(`exit_code: ${run.exit_code ?? 'unknown'}`);
  return parts.join('\n\n');
}

const firstWord = (command: string, fallback: string) => command.trim().split(/\s+/)[0] || fallback;

// "{cwd}> NAME=\"value\" … \"argv0\" \"argv1\" …": the folder, every env entry (sorted by name) and
// argv, each value a JSON string so blanks and quotes show.
export function skillRunDisplay(cwd: string, env: Record<string, unknown> | null, argv: string[]): string {
  const entries = Object.entries(env ?? {})
    .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))
    .map(([name, value]) => `${name}=${JSON.stringify(value)}`);
  return `${cwd}> ${[...entries, ...argv.map((item) => JSON.stringify(item))].join(' ')}`;
}

export function createShellRoutes(deps: ShellRouteDeps) {
  const log = deps.log ?? ((message: string, ...details: unknown[]) => console.warn(message, ...details));

  const shell = async (route: RouteCall): Promise<ToolResult> => {
    const { args, call } = route;
    if (!nonBlank(args.command)) throw new Error('Invalid command: must be a non-empty string');
    const command = args.command;
    const timeoutSecs = typeof args.timeout_secs === 'number' ? args.timeout_secs : 30;
    const request: Record<string, unknown> = {
      command,
      timeoutSecs,
      toolCallId: call.id,
      profileId: route.profileId ?? deps.activeProfileId(),
    };
    const root = route.context?.workspaceRoot;
    let folder: string | null = null;
    if (nonBlank(root)) {
      if (!route.context?.runId || !route.context.taskId) throw new Error('Run-owned shell context requires a run ID and task ID');
      Object.assign(request, { cwd: root, runId: route.context.runId, taskId: route.context.taskId });
      folder = root;
    } else {
      const chatFolder = deps.commandFolder?.(route.conversationId) ?? null;
      if (nonBlank(chatFolder)) {
        request.chatFolder = chatFolder;
        folder = chatFolder;
      }
    }
    if (typeof args.inject_tavro_credentials === 'boolean') request.injectTavroCredentials = args.inject_tavro_credentials;
    // Only the page's open project widens the folders whose scripts get the skill key; a root in the
    // model's arguments is never read.
    const projectRoot = deps.projectRoot?.() ?? null;
    if (nonBlank(projectRoot)) request.projectRoot = projectRoot;
    const display = nonBlank(root) ? `${root}> ${command}` : command;
    const gated = await deps.gate.authorize({
      toolCallId: call.id,
      route: 'shell',
      publisher: 'tavro',
      tool: call.function.name,
      label: firstWord(command, call.function.name),
      conversationId: route.conversationId,
      profileId: route.profileId,
      context: { command, cwd: folder },
      args,
      shell: { display, leaseCommand: command, timeoutSecs, folder },
    });
    if (gated.kind === 'refused') return gated.result;
    await deps.subscribeShellProgress();
    const run = await deps.bridge.invoke<ShellRun>('execute_shell_command_streaming', {
      ...request,
      authHandle: gated.handle,
      conversationId: gated.conversationId,
    });
    return { tool_call_id: call.id, content: formatShellRun(run, timeoutSecs, 'Command'), is_error: false };
  };

  const skill = async (route: RouteCall): Promise<ToolResult> => {
    const { args, call } = route;
    if (!nonBlank(args.skill_slug)) throw new Error('Invalid skill_slug: must be a non-empty string');
    if (!nonBlank(args.cwd)) throw new Error('Invalid cwd: must be a non-empty string');
    const argv = args.argv;
    if (!Array.isArray(argv) || argv.length === 0 || !argv.every(nonBlank)) {
      throw new Error('Invalid argv: must be a non-empty string array');
    }
    const timeoutSecs = typeof args.timeout_secs === 'number' ? args.timeout_secs : 30;
    const command = argv.join(' ');
    const env = isPlainObject(args.env) ? args.env : null;
    const gated = await deps.gate.authorize({
      toolCallId: call.id,
      route: 'skill',
      publisher: 'tavro',
      tool: call.function.name,
      label: firstWord(command, call.function.name),
      conversationId: route.conversationId,
      profileId: route.profileId,
      context: { command, cwd: null },
      args,
      shell: { display: skillRunDisplay(args.cwd, env, argv), leaseCommand: command, timeoutSecs, skillSlug: args.skill_slug },
    });
    if (gated.kind === 'refused') return gated.result;
    const profileId = route.profileId ?? deps.activeProfileId();
    if (!profileId) throw new Error('Choose an account and workspace before starting this work');
    let hasKey = false;
    try {
      hasKey = await deps.skillKeys.has(profileId);
    } catch {
      hasKey = false;
    }
    if (!hasKey) {
      try {
        await deps.skillKeys.ensure(profileId);
      } catch (error) {
        log('[ToolExecutor] Skill key provisioning retry failed:', error);
      }
    }
    const projectRoot = deps.projectRoot?.() ?? null;
    const run = await deps.bridge.invoke<ShellRun>('run_skill_script', {
      skillSlug: args.skill_slug,
      cwd: args.cwd,
      argv,
      timeoutSecs,
      profileId,
      ...(env !== null ? { env } : {}),
      ...(projectRoot !== null ? { projectRoot } : {}),
      ...(typeof args.inject_tavro_credentials === 'boolean' ? { injectTavroCredentials: args.inject_tavro_credentials } : {}),
      authHandle: gated.handle,
      conversationId: gated.conversationId,
    });
    return { tool_call_id: call.id, content: formatShellRun(run, timeoutSecs, 'Skill script'), is_error: false };
  };

  return { shell, skill };
}
