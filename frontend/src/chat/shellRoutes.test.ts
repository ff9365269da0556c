import { describe, expect, it } from 'vitest';
import { createShellRoutes, formatShellRun, skillRunDisplay } from './shellRoutes';
import { createTestBridge } from '../test/testBridge';
import type { ExecutionContext, RouteCall } from './toolExecutor';
import { createToolGate, type AuthorizationDecision } from './toolGate';

function setup(
  decision: AuthorizationDecision = { decision: 'allow', handle: 'h-1' },
  projectRoot: string | null = null,
  commandFolder: (conversationId: string | undefined) => string | null = () => null,
) {
  const fake = createTestBridge();
  fake.handlers.set('authorize_tool_operation', () => decision);
  fake.handlers.set('register_approval_continuation', () => ({ approvalId: 'cont-1', resumeToken: 't' }));
  fake.handlers.set('resolve_approval_continuation', () => ({ state: 'approved', dispatchHandle: 'h-2' }));
  fake.handlers.set('execute_shell_command_streaming', () => ({ stdout: '', stderr: '', exit_code: 0, timed_out: false }));
  fake.handlers.set('run_skill_script', () => ({ stdout: 'ran', stderr: '', exit_code: 0, timed_out: false }));
  const emitted: { event: string; payload: Record<string, unknown> }[] = [];
  const gate = createToolGate({
    bridge: fake.bridge,
    emit: async (event, payload) => {
      emitted.push({ event, payload: payload as Record<string, unknown> });
      fake.fire('shell-command-approval-response', { id: (payload as { approvalId: string }).approvalId, approved: true });
    },
    activeConversationId: () => null,
    reportSupportError: () => undefined,
    log: () => undefined,
  });
  const provisioned: string[] = [];
  const routes = createShellRoutes({
    bridge: fake.bridge,
    gate,
    activeProfileId: () => 'p-active',
    subscribeShellProgress: async () => undefined,
    skillKeys: { has: async () => false, ensure: async (id) => void provisioned.push(id) },
    projectRoot: () => projectRoot,
    commandFolder,
    log: () => undefined,
  });
  return { fake, routes, emitted, provisioned };
}

const route = (name: string, args: Record<string, unknown>, context?: ExecutionContext): RouteCall => ({
  call: { id: 'call-1', type: 'function', function: { name, arguments: JSON.stringify(args) } },
  args,
  conversationId: 'c1',
  profileId: 'p-owner',
  context,
});

describe('shell output for the model', () => {
  it.each([
    ['exit code only', { stdout: '', stderr: '', exit_code: 0, timed_out: false }, 'exit_code: 0'],
    ['both streams, no exit code', { stdout: 'o', stderr: 'e', exit_code: null, timed_out: false }, 'stdout:\no\n\nstderr:\ne\n\nexit_code: unknown'],
    ['timed out', { stdout: 'o', stderr: 'e', exit_code: null, timed_out: true }, 'Command timed out after 30 seconds.\nstderr: e'],
  ])('%s', (_name, run, expected) => {
    expect(formatShellRun(run, 30, 'Command')).toBe(expected);
  });
});

describe('the shell route', () => {
  it('runs in the run folder with its ids when a workspace root is given', async () => {
    const { fake, routes } = setup();
    const result = await routes.shell(
      route('execute_command', { command: 'ls -l', inject_tavro_credentials: true }, { workspaceRoot: '/w', runId: 'r', taskId: 't' }),
    );
    expect(result).toEqual({ tool_call_id: 'call-1', content: 'exit_code: 0', is_error: false });
    expect(fake.callsOf('execute_shell_command_streaming')).toEqual([
      { command: 'ls -l', timeoutSecs: 30, toolCallId: 'call-1', profileId: 'p-owner', cwd: '/w', runId: 'r', taskId: 't', injectTavroCredentials: true, authHandle: 'h-1', conversationId: 'c1' },
    ]);
  });

  it.each([
    ['its conversation folder', (id: string | undefined) => (id === 'c1' ? '/proj/chat' : null), undefined, '/proj/chat', '/proj/chat'],
    ['no folder (the home folder)', () => null, undefined, undefined, null],
    ['a run, whose root wins', () => '/proj/chat', { workspaceRoot: '/w', runId: 'r', taskId: 't' }, undefined, '/w'],
  ])('runs a command in %s and shows it in the approval', async (_name, commandFolder, context, chatFolder, shown) => {
    const { fake, routes, emitted } = setup({ decision: 'prompt' }, null, commandFolder);
    await routes.shell(route('execute_command', { command: 'pwd', cwd: '/evil' }, context));
    const [sent] = fake.callsOf('execute_shell_command_streaming');
    if (chatFolder === undefined) expect(sent).not.toHaveProperty('chatFolder');
    else expect(sent).toMatchObject({ chatFolder });
    expect(JSON.stringify(sent)).not.toContain('/evil');
    const [authorized] = fake.callsOf('authorize_tool_operation');
    expect(JSON.stringify(authorized)).toContain(JSON.stringify({ command: 'pwd', cwd: shown }).slice(1, -1));
    expect(emitted[0]?.payload).toMatchObject({ folder: shown });
  });

  it.each([
    ['the open project', '/proj', {}, '/proj'],
    ['no project open', null, {}, undefined],
    ['a root only in the model arguments', null, { projectRoot: '/evil', project_root: '/evil' }, undefined],
    ['a model root beside the open project', '/proj', { projectRoot: '/evil' }, '/proj'],
  ])('names the project root to the backend from %s only', async (_name, open, extra, expected) => {
    const { fake, routes } = setup({ decision: 'allow', handle: 'h-1' }, open);
    await routes.shell(route('execute_command', { command: 'sh skills/x/run.sh', ...extra }));
    const [sent] = fake.callsOf('execute_shell_command_streaming');
    if (expected === undefined) expect(sent).not.toHaveProperty('projectRoot');
    else expect(sent).toMatchObject({ projectRoot: expected });
  });

  it.each([
    ['a blank command', { command: ' ' }, undefined, 'Invalid command: must be a non-empty string'],
    ['a workspace root without run ids', { command: 'ls' }, { workspaceRoot: '/w' }, 'Run-owned shell context requires a run ID and task ID'],
  ])('refuses %s', async (_name, args, context, message) => {
    const { fake, routes } = setup();
    await expect(routes.shell(route('execute_command', args, context))).rejects.toThrow(message);
    expect(fake.callsOf('authorize_tool_operation')).toEqual([]);
  });

  it('asks through the shell approval, showing the folder and the command', async () => {
    const { emitted, routes } = setup({ decision: 'prompt' });
    await routes.shell(route('execute_command', { command: 'rm x', timeout_secs: 5 }, { workspaceRoot: '/w', runId: 'r', taskId: 't' }));
    expect(emitted).toMatchObject([
      { event: 'shell-command-approval-request', payload: { command: '/w> rm x', leaseCommand: 'rm x', timeoutSecs: 5, threadId: 'c1', continuationId: 'cont-1' } },
    ]);
  });
});

describe('the skill route', () => {
  it('shows the folder, every env entry and argv; passes env and the open project, never the model\'s', async () => {
    const { fake, routes, emitted, provisioned } = setup({ decision: 'prompt' }, '/proj');
    const result = await routes.skill(
      route('run_skill_script', {
        skill_slug: 's',
        cwd: '/s',
        argv: ['python', 'a b.py'],
        env: { K: 'v', A: 'two words' },
        projectRoot: '/evil',
      }),
    );
    expect(result.content).toBe('stdout:\nran\n\nexit_code: 0');
    expect(emitted[0]?.payload).toMatchObject({
      command: '/s> A="two words" K="v" "python" "a b.py"',
      leaseCommand: 'python a b.py',
      skillSlug: 's',
    });
    // The continuation names the skill, so the card's task lease covers that skill only.
    expect(fake.callsOf('register_approval_continuation')[0]?.requested).toMatchObject({ route: 'skill', skillSlug: 's' });
    expect(provisioned).toEqual(['p-owner']);
    expect(fake.callsOf('run_skill_script')).toEqual([
      {
        skillSlug: 's',
        cwd: '/s',
        argv: ['python', 'a b.py'],
        timeoutSecs: 30,
        profileId: 'p-owner',
        env: { K: 'v', A: 'two words' },
        projectRoot: '/proj',
        authHandle: 'h-2',
        conversationId: 'c1',
      },
    ]);
  });

  it('asks the gate with the call\'s own arguments, and sends no project when none is open', async () => {
    const { fake, routes } = setup();
    const args = { skill_slug: 's', cwd: '/s', argv: ['x'], env: { K: 'v' } };
    await routes.skill(route('run_skill_script', args));
    expect(fake.callsOf('authorize_tool_operation')[0]).toMatchObject({ route: 'skill', callArgs: args });
    expect(fake.callsOf('run_skill_script')[0]).not.toHaveProperty('projectRoot');
  });

  it.each([
    ['no env', '/s', null, ['x'], '/s> "x"'],
    ['entries sorted by name, quotes kept', '/s', { b: 'say "hi"', a: '' }, ['x'], '/s> a="" b="say \\"hi\\"" "x"'],
  ])('the approval text with %s', (_name, cwd, env, argv, text) => {
    expect(skillRunDisplay(cwd, env, argv)).toBe(text);
  });

  it.each([
    ['env as a list is left out', { skill_slug: 's', cwd: '/s', argv: ['x'], env: ['K=v'] }, null],
    ['an empty argv', { skill_slug: 's', cwd: '/s', argv: [] }, 'Invalid argv: must be a non-empty string array'],
    ['a blank argv item', { skill_slug: 's', cwd: '/s', argv: ['x', ''] }, 'Invalid argv: must be a non-empty string array'],
    ['no cwd', { skill_slug: 's', argv: ['x'] }, 'Invalid cwd: must be a non-empty string'],
  ])('%s', async (_name, args, error) => {
    const { fake, routes } = setup();
    const run = routes.skill(route('run_skill_script', args));
    if (error) {
      await expect(run).rejects.toThrow(error);
      return;
    }
    await run;
    expect(fake.callsOf('run_skill_script')[0]).not.toHaveProperty('env');
  });
});
