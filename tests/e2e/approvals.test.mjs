// Approvals end to end: a stored conversation open in a chat pane, a shell command the gate wants
// confirmed, the shell prompt answered with "approve for this task", a later command of the same
// program allowed by the lease it granted, and the lease revoked from the pane's capability panel.
// A request the shell prompt shows gets no card beside it; one that arrives behind it keeps its card.
// A skill run granted for the task: its skill's next run is allowed without asking, another skill's asks.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Driver, waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
const artifacts = process.env.TAVRO_E2E_ARTIFACTS;
const kConversation = '55555555-5555-4555-8555-555555555555';

async function call(session, command, args) {
  const answer = await session.invoke(command, args);
  assert.equal(answer.kind, 'resolve', `${command}: ${JSON.stringify(answer.value)}`);
  return answer.value;
}

const authorizeShell = (session, profileId, command) =>
  call(session, 'authorize_tool_operation', {
    profileId,
    route: 'shell',
    publisherSlug: 'shell',
    toolName: 'run',
    conversationId: kConversation,
    context: { command },
    callArgs: { command },
  });

// Clicks the button with exactly this text inside `scope` (a CSS selector); false when none is there.
const clickButton = (session, scope, text) =>
  session.run(
    `const [scope, text] = arguments;
     const button = [...(document.querySelector(scope)?.querySelectorAll('button') ?? [])]
       .find((item) => item.textContent.trim() === text && !item.disabled);
     button?.click();
     return button !== undefined;`,
    scope,
    text,
  );

const leaseBadges = (session) =>
  session.run(`return [...document.querySelectorAll('.chat-approvals [data-testid="capability-lease-badge"]')]
    .map((badge) => badge.textContent.trim())`);

// As the tool executor does for a command the gate wants confirmed.
async function registerShell(session, profileId, command) {
  const decision = await authorizeShell(session, profileId, command);
  assert.equal(decision.decision, 'prompt', JSON.stringify(decision));
  return call(session, 'register_approval_continuation', {
    conversationId: kConversation,
    requested: {
      route: 'shell',
      publisherSlug: 'shell',
      toolName: 'run',
      operationClass: decision.operationClass,
      description: decision.description,
      isDestructive: decision.isDestructive,
      command,
      host: null,
      target: null,
      binding: decision.binding ?? null,
    },
    scope: 'linear',
    ttlSecs: 604800,
  });
}

const askShell = (session, approvalId, command, continuationId) =>
  call(session, 'plugin:event|emit', {
    event: 'shell-command-approval-request',
    payload: { approvalId, command, leaseCommand: command, timeoutSecs: 120, threadId: kConversation, continuationId },
  });

const cardIds = (session) =>
  session.run(`return [...document.querySelectorAll('.approval-card')].map((card) => card.dataset.approvalId)`);

describe('approvals', () => {
  let driver;
  let session;
  let ana;

  before(async () => {
    driver = await Driver.start(process.env);
    session = await driver.session(binary);
    await session.waitForApp();
    ana = await call(session, 'profiles_create', {
      input: { state: 'ready', accountUserId: 'user-ana', email: 'ana@acme.test', displayName: 'Ana', orgId: 'org-a', orgName: 'A' },
    });
    await call(session, 'profiles_set_active', { profileId: ana.id });
    await call(session, 'create_conversation', {
      profileId: ana.id,
      id: kConversation,
      title: 'Repo chores',
      selectedModel: 'auto',
      selectedProvider: 'tavro',
      projectRoot: '/work/repo',
      employeeId: null,
      routingPreference: null,
      createdAt: 1000,
    });
    await session.refresh();
    await session.waitForApp();
  });

  after(async () => {
    if (session && artifacts) await session.screenshot(path.join(artifacts, 'approvals.png')).catch(() => {});
    await session?.close();
    driver?.stop();
  });

  it('approves a shell command for the task, allows the next one of that program, and revokes the lease', async () => {
    // The stored conversation opens in a chat pane from the thread list.
    await waitFor(() => session.run(`return document.querySelector('.thread-row[data-thread-id="${kConversation}"]') !== null`), {
      what: 'the conversation in the sidebar',
    });
    await session.run(`document.querySelector('.thread-row[data-thread-id="${kConversation}"] .thread-title').click()`);
    await waitFor(
      () => session.run(`return document.querySelector('.pane-view[data-view="chat"][data-thread-id="${kConversation}"]') !== null`),
      { what: 'the conversation in a chat pane' },
    );

    // The gate wants this command confirmed; the tool executor registers the continuation and asks.
    const decision = await authorizeShell(session, ana.id, 'git status');
    assert.equal(decision.decision, 'prompt', JSON.stringify(decision));
    assert.equal(decision.handle, undefined);
    const continuation = await call(session, 'register_approval_continuation', {
      conversationId: kConversation,
      requested: {
        route: 'shell',
        publisherSlug: 'shell',
        toolName: 'run',
        operationClass: decision.operationClass,
        description: decision.description,
        isDestructive: decision.isDestructive,
        command: 'git status',
        host: null,
        target: null,
        binding: decision.binding ?? null,
      },
      scope: 'linear',
      ttlSecs: 604800,
    });
    assert.equal(await session.watchEvents('shell-command-approval-response'), 'R');
    const approvalId = 'shell-1-e2e';
    await call(session, 'plugin:event|emit', {
      event: 'shell-command-approval-request',
      payload: {
        approvalId,
        command: 'git status',
        leaseCommand: 'git status',
        timeoutSecs: 120,
        threadId: kConversation,
        continuationId: continuation.approvalId,
      },
    });

    const dialog = '[role="dialog"][aria-label="Confirm Shell Command"]';
    await waitFor(() => session.run(`return document.querySelector(arguments[0])?.textContent.includes('git status') ?? false`, dialog), {
      what: 'the shell approval prompt',
    });
    assert.ok(await clickButton(session, dialog, 'Approve for this task…'));
    await waitFor(() => clickButton(session, dialog, 'Grant & approve'), { what: 'the lease form' });
    const responses = await waitFor(
      async () => {
        const found = await session.watchedEvents('shell-command-approval-response');
        return found.length > 0 ? found : null;
      },
      { what: 'the approval response' },
    );
    assert.deepEqual(responses, [{ id: approvalId, approved: true, skipped: false }]);
    await waitFor(() => session.run(`return document.querySelector(arguments[0]) === null`, dialog), { what: 'the prompt to close' });

    // The executor settles its continuation with the answer, and the gate lets the next git command run.
    const settled = await call(session, 'resolve_approval_continuation', {
      approvalId: continuation.approvalId,
      resumeToken: continuation.resumeToken,
      decision: 'approve',
    });
    assert.equal(settled.state, 'approved');
    assert.equal(typeof settled.dispatchHandle, 'string');
    const later = await authorizeShell(session, ana.id, 'git log --oneline');
    assert.equal(later.decision, 'allow', JSON.stringify(later));
    assert.equal(typeof later.handle, 'string');
    assert.ok(later.handle.length > 0);
    // A program the lease does not name still asks.
    assert.equal((await authorizeShell(session, ana.id, 'make deploy')).decision, 'prompt');

    // The pane's capability bar shows the lease; revoking it there reaches the gate.
    await waitFor(() => clickButton(session, '.chat-approvals', 'Capabilities'), { what: 'the capability bar' });
    await waitFor(async () => JSON.stringify(await leaseBadges(session)) === '["active"]', { what: 'the active lease' });
    assert.ok(await clickButton(session, '.chat-approvals', 'Revoke now'));
    await waitFor(async () => JSON.stringify(await leaseBadges(session)) === '["revoked"]', { what: 'the revoked lease' });
    const leases = await call(session, 'list_capability_leases', { conversationId: kConversation });
    assert.equal(leases.length, 1);
    assert.equal(leases[0].revoked, true);
    assert.equal((await authorizeShell(session, ana.id, 'git diff')).decision, 'prompt');
    // The prompt was answered exactly once: settling its continuation did not answer it again.
    assert.equal((await session.watchedEvents('shell-command-approval-response')).length, 1);
  });

  it('shows one prompt for the request its dialog shows, and a card for the one behind it', async () => {
    const first = await registerShell(session, ana.id, 'uname -a');
    const second = await registerShell(session, ana.id, 'id -u');
    const dialog = '[role="dialog"][aria-label="Confirm Shell Command"]';
    await askShell(session, 'shell-2-e2e', 'uname -a', first.approvalId);
    await waitFor(() => session.run(`return document.querySelector(arguments[0])?.textContent.includes('uname -a') ?? false`, dialog), {
      what: 'the shell prompt',
    });
    await askShell(session, 'shell-3-e2e', 'id -u', second.approvalId);
    await waitFor(async () => (await cardIds(session)).includes(second.approvalId), { what: 'the card of the request behind it' });
    assert.deepEqual(await cardIds(session), [second.approvalId]);
    assert.equal(await session.run(`return document.querySelector(arguments[0]).textContent.includes('id -u')`, dialog), false);

    // The dialog answered with a pointer click on its button: its request, and only it, is answered.
    await session.click(`${dialog} [data-testid="approval-approve-once"]`);
    await waitFor(() => session.run(`return document.querySelector(arguments[0]) === null`, dialog), { what: 'the prompt to close' });
    const responses = await session.watchedEvents('shell-command-approval-response');
    assert.deepEqual(responses.at(-1), { id: 'shell-2-e2e', approved: true, skipped: false });
    assert.equal(responses.filter((response) => response.id === 'shell-3-e2e').length, 0);
    // The answered one stays without a card; the waiting one keeps its card and its buttons.
    assert.deepEqual(await cardIds(session), [second.approvalId]);
    assert.equal(
      await session.run(`return document.querySelector(arguments[0] + ' [data-testid="approval-approve-once"]') !== null`, `.approval-card[data-approval-id="${second.approvalId}"]`),
      true,
    );
  });
  it("grants a skill run for the task: that skill's next run asks nothing, another skill's still asks", async () => {
    const skillRun = (slug) => ({
      route: 'skill',
      publisherSlug: 'tavro',
      toolName: 'run_skill_script',
      conversationId: kConversation,
      context: { command: 'python3 scripts/run.py', cwd: null },
      callArgs: { skill_slug: slug, argv: ['python3', 'scripts/run.py'], cwd: `/work/skills/${slug}` },
    });
    const authorizeSkill = (slug) => call(session, 'authorize_tool_operation', { profileId: ana.id, ...skillRun(slug) });
    const decision = await authorizeSkill('pdf-tools');
    assert.equal(decision.decision, 'prompt', JSON.stringify(decision));
    // As the tool executor registers a skill run: the slug goes with it, so the grant is the skill's.
    const continuation = await call(session, 'register_approval_continuation', {
      conversationId: kConversation,
      requested: {
        route: 'skill',
        publisherSlug: 'tavro',
        toolName: 'run_skill_script',
        operationClass: decision.operationClass,
        description: decision.description,
        isDestructive: decision.isDestructive,
        command: 'python3 scripts/run.py',
        host: null,
        target: null,
        binding: decision.binding ?? null,
        skillSlug: 'pdf-tools',
      },
      scope: 'linear',
      ttlSecs: 604800,
    });
    const approvalId = 'skill-1-e2e';
    const before = (await session.watchedEvents('shell-command-approval-response')).length;
    await call(session, 'plugin:event|emit', {
      event: 'shell-command-approval-request',
      payload: {
        approvalId,
        command: 'python3 scripts/run.py',
        leaseCommand: 'python3 scripts/run.py',
        timeoutSecs: 120,
        threadId: kConversation,
        continuationId: continuation.approvalId,
        skillSlug: 'pdf-tools',
      },
    });
    const dialog = '[role="dialog"][aria-label="Confirm Shell Command"]';
    await waitFor(() => session.run(`return document.querySelector(arguments[0])?.textContent.includes('python3') ?? false`, dialog), {
      what: "the skill run's prompt",
    });
    // The prompt stands for the request: no card beside it (the previous case's waiting card stays).
    assert.equal((await cardIds(session)).includes(continuation.approvalId), false);
    const cardsBefore = await cardIds(session);
    assert.ok(await clickButton(session, dialog, 'Approve for this task…'));
    await waitFor(() => clickButton(session, dialog, 'Grant & approve'), { what: 'the lease form' });
    const responses = await waitFor(
      async () => {
        const found = await session.watchedEvents('shell-command-approval-response');
        return found.length > before ? found : null;
      },
      { what: 'the approval response' },
    );
    assert.deepEqual(responses.at(-1), { id: approvalId, approved: true, skipped: false });
    const settled = await call(session, 'resolve_approval_continuation', {
      approvalId: continuation.approvalId,
      resumeToken: continuation.resumeToken,
      decision: 'approve',
    });
    assert.equal(settled.state, 'approved');

    const leases = (await call(session, 'list_capability_leases', { conversationId: kConversation })).filter((lease) => !lease.revoked);
    assert.equal(leases.length, 1, JSON.stringify(leases));
    assert.match(JSON.stringify(leases[0]), /"skillSlug":"pdf-tools"/);
    // Its second run is allowed as it comes, so the executor shows no prompt and no card.
    const again = await authorizeSkill('pdf-tools');
    assert.equal(again.decision, 'allow', JSON.stringify(again));
    assert.equal(typeof again.handle, 'string');
    // The same program run by another skill, or as a shell line, still asks.
    assert.equal((await authorizeSkill('doc-tools')).decision, 'prompt');
    assert.equal((await authorizeShell(session, ana.id, 'python3 scripts/run.py')).decision, 'prompt');
    assert.deepEqual(await cardIds(session), cardsBefore);
  });
});
