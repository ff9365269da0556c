// @vitest-environment happy-dom
// A chat turn through the whole page: a chat pane's composer sends the turn with what the other
// areas hold (the stored agent settings, the connected servers' tools, the gateway's catalog under
// the active toolset, the thread's skills, the available agents), the user's text goes once, the
// model's tool calls come back through the catalog's names, and the compaction summarizer gets
// the auth area's refresh once after a sign-in error.
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { profile } from './profiles/testProfiles';
import type { ShellServices } from './shell/services';
import { createFakeDesktop, type FakeDesktop, type VendorAnswer, type VendorRequest } from './test/fakeDesktop';
import { deferred, type Deferred } from './test/deferred';
import { settle } from './test/render';
import { quietConsole, renderApp } from './testApp';

const desktop = vi.hoisted(() => ({ current: undefined as unknown as FakeDesktop }));
vi.mock('./bridge/native', async () => (await import('./test/fakeDesktop')).fakeDesktopModule(desktop));

const kSkillsDir = '/home/a/.config/tavro/skills';
const kSkill = ['---', 'name: notes-helper', 'description: Keeps notes tidy', '---', '# Notes helper', 'Sort the notes by date.'].join('\n');
const kProject = '/work/repo';
const kToolsets = {
  toolsets: [
    { id: 'ts-weather', name: 'Weather', description: '', publisherSlugs: ['weather'], createdAt: '', updatedAt: '' },
    { id: 'ts-news', name: 'News', description: '', publisherSlugs: ['news'], createdAt: '', updatedAt: '' },
  ],
  activeToolsetId: null,
};

interface Orchestration {
  args: Record<string, unknown>;
  answer: Deferred<null>;
}

let services: ShellServices;
let unmount = async () => {};
let fake: FakeDesktop;
let orchestrations: Orchestration[];
let vendor: (request: VendorRequest) => VendorAnswer | undefined;

const text = (value: unknown) => ({ content: [{ type: 'text', text: JSON.stringify(value) }], isError: false });

beforeEach(async () => {
  localStorage.clear();
  quietConsole();
  fake = createFakeDesktop();
  desktop.current = fake;
  orchestrations = [];
  vendor = () => undefined;
  fake.registry.profiles = [profile('a')];
  fake.registry.activeId = 'a';
  fake.secrets.set('token:a', 'access-a');
  fake.settings.set('auth.json/tavro_api_key:a', 'tavro_ka_secret');
  // Settings → Agent → "Read only", as the settings screen stores it.
  fake.settings.set('settings.json/app', JSON.stringify({ agentSandboxMode: 'read-only' }));
  fake.settings.set('settings.json/toolsets:a', JSON.stringify(kToolsets));
  fake.vendor = (request) => {
    const scripted = vendor(request);
    if (scripted !== undefined) return scripted;
    if (request.path === '/auth/me') return { status: 200, body: { data: { id: 'user-a', email: 'a@x.test', name: 'A' } } };
    if (request.path === '/publishers/tavro-models/models') return { status: 200, body: { data: [{ id: 'openai/gpt-4o', name: 'GPT-4o' }] } };
    return { status: 404, body: { error: 'not found' } };
  };
  const on = (command: string, handler: (args: Record<string, unknown>) => unknown) => fake.handlers.set(command, handler);
  on('refresh_session', () => false);
  // The hosted gateway: two publishers, and one vendor tool of the service's own.
  on('mcp_connect_http', () => ({ capabilities: { tools: {} } }));
  on('mcp_list_tools_http', () => [{ name: 'whoami', description: 'Who is signed in' }]);
  on('mcp_disconnect_http', () => null);
  on('mcp_call_tool_http', (args) => {
    if (args.toolName === 'list_agent_publishers') return text({ publishers: [{ slug: 'weather' }, { slug: 'news' }] });
    if (args.toolName === 'list_mcp_tools') return text({ tools: [{ name: args.arguments && (args.arguments as { publisher: string }).publisher === 'weather' ? 'forecast' : 'headlines' }] });
    return { content: [{ type: 'text', text: `${String(args.toolName)} answered` }], isError: false };
  });
  // A local server whose name has a space, with one tool no provider would take a name for.
  on('mcp_connect', () => ({ capabilities: { tools: {} } }));
  on('mcp_list_tools', (args) =>
    args.serverName === 'my files'
      ? [
          { name: 'read notes', description: 'Reads the notes', inputSchema: { type: 'object', properties: { day: { type: 'string' } } } },
          { name: 'x'.repeat(80) },
        ]
      : [],
  );
  on('mcp_call_tool', (args) => ({ content: [{ type: 'text', text: `${String(args.serverName)} ran ${String(args.toolName)}` }] }));
  on('resolve_playwright_mcp_script_path', () => null);
  on('authorize_tool_operation', () => ({ decision: 'allow', handle: 'h-1' }));
  on('submit_tool_result', () => null);
  // The chat's records.
  on('create_conversation', () => null);
  on('list_conversations', () => []);
  on('get_messages', () => []);
  on('save_message', () => null);
  on('append_input_history', () => null);
  on('get_input_history', () => []);
  on('update_conversation', () => null);
  on('get_thread_draft', () => '');
  on('set_thread_draft', () => null);
  on('orchestrate', (args) => {
    const answer = deferred<null>();
    orchestrations.push({ args, answer });
    return answer.promise;
  });
  on('cancel_orchestration', () => null);
  // One installed skill in the user's skills folder; no project or thread selection.
  on('get_tavro_skills_dir', () => kSkillsDir);
  on('get_claude_skills_dir', () => null);
  on('get_tavro_skill_authoring_dir', () => null);
  on('get_project_skills_dir', () => null);
  on('list_skill_dirs', (args) => (args.skillsDir === kSkillsDir ? ['notes-helper'] : []));
  on('read_skill_content', () => kSkill);
  on('resolve_skill_path', (args) => `${String(args.skillsDir)}/${String(args.slug)}/SKILL.md`);
  on('read_skill_sync_state', () => null);
  on('read_project_config', () => null);
  on('get_thread_skills', () => null);
  on('validate_skill_payload', () => []);
  ({ services, unmount } = await renderApp());
});

afterEach(async () => {
  for (const orchestration of orchestrations) orchestration.answer.resolve(null);
  await unmount();
  unmount = async () => {};
  vi.restoreAllMocks();
});

// A chat thread in the project, shown in a pane, with the page's sources ready.
async function openChat() {
  await vi.waitFor(() => expect(services.gateway?.isGatewayReady('a')).toBe(true), { timeout: 5000 });
  await services.mcp!.client.connect('my files', 'node', ['server.js'], null);
  services.chat!.projectRoot.getState().setRootPath(kProject);
  await act(async () => {
    await services.chat!.threadList.createChatThread();
  });
  await settle();
  await vi.waitFor(() => expect(services.skills!.skills.store.getState().installed.map((skill) => skill.slug)).toEqual(['notes-helper']));
  // The runtime is not there in this page; the agent store lists what it would have found.
  services.agents!.agents.store.setState({ availableAgents: [{ type: 'claude-code', available: true }], selectedAgentType: 'claude-code' });
  const conversationId = services.chat!.conversations.activeConversationId()!;
  await vi.waitFor(() => expect(document.querySelector(`.chat-screen[data-conversation-id="${conversationId}"] textarea`)).not.toBeNull());
  return conversationId;
}

async function send(conversationId: string, typed: string) {
  const area = document.querySelector<HTMLTextAreaElement>(`.chat-screen[data-conversation-id="${conversationId}"] textarea`)!;
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!.call(area, typed);
    area.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await act(async () => area.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true })));
  await settle();
}

async function nextOrchestration(count: number): Promise<Orchestration> {
  await vi.waitFor(() => expect(orchestrations).toHaveLength(count), { timeout: 5000 });
  return orchestrations[count - 1]!;
}

const capabilitiesOf = (orchestration: Orchestration) =>
  orchestration.args.capabilities as {
    effective_agent_policy: Record<string, unknown>;
    available_tools: string[];
    installed_skills: { slug: string }[];
    has_local_agent: boolean;
    agent_type: string | null;
  };

async function runTool(conversationId: string, name: string, args: Record<string, unknown>) {
  const id = `call-${name}`;
  await act(async () => {
    fake.emit('orchestrator://tool-request', { tool_call_id: id, name, arguments: JSON.stringify(args), conversation_id: conversationId, profile_id: 'a' });
  });
  await vi.waitFor(() => expect(fake.calls('submit_tool_result').some(([, call]) => (call as { toolCallId: string }).toolCallId === id)).toBe(true));
  return fake.calls('submit_tool_result').find(([, call]) => (call as { toolCallId: string }).toolCallId === id)![1];
}

describe('a chat turn in the page', () => {
  it('carries the stored agent settings, the connected tools, the skills and the agents, and the user text once', async () => {
    const conversationId = await openChat();
    await send(conversationId, 'Write the summary into notes.md');
    const turn = await nextOrchestration(1);
    const capabilities = capabilitiesOf(turn);
    expect(capabilities.effective_agent_policy).toEqual({
      sandbox_mode: 'read-only',
      approval_policy: 'on-request',
      auto_approve_reads: true,
      network_enabled: true,
    });
    const outside = capabilities.available_tools.filter((name) => name.includes('__'));
    expect(outside).toEqual(['tavro__whoami', 'mcp__my_files__read_notes', 'gateway__weather__forecast', 'gateway__news__headlines']);
    expect(capabilities.available_tools.every((name) => /^[A-Za-z0-9_.-]{1,64}$/.test(name))).toBe(true);
    expect(console.warn).toHaveBeenCalledWith(`[Tools] Skipping tool with no valid name: my files/${'x'.repeat(80)}`);
    expect(capabilities.installed_skills).toMatchObject([{ slug: 'notes-helper', name: 'notes-helper', description: 'Keeps notes tidy' }]);
    expect(capabilities).toMatchObject({ has_local_agent: true, agent_type: 'claude-code' });
    // The message is stored and shown, and goes to the model once: as the prompt, not in the history.
    expect(turn.args).toMatchObject({ conversationId, prompt: 'Write the summary into notes.md', history: [] });
    expect(fake.calls('save_message').map(([, call]) => (call as { content: string }).content)).toEqual(['Write the summary into notes.md']);
  });

  it('sends a skill turn as its block alone, and the history keeps the earlier turns only', async () => {
    const conversationId = await openChat();
    await send(conversationId, 'hello');
    (await nextOrchestration(1)).answer.resolve(null);
    await settle();
    await send(conversationId, '/notes-helper sort them');
    const turn = await nextOrchestration(2);
    expect(String(turn.args.prompt)).toMatch(/^<skill-invocation name="notes-helper">\n[\s\S]*User request: sort them\n\n---\nname: notes-helper/);
    expect(turn.args.history).toEqual([{ role: 'user', content: 'hello' }]);
    expect(JSON.stringify(turn.args.history)).not.toContain('/notes-helper');
  });

  it('fills the composer with a skill dropped from the skills panel, and the launcher recalls the skill last run', async () => {
    const conversationId = await openChat();
    const screen = () => document.querySelector(`.chat-screen[data-conversation-id="${conversationId}"]`)!;
    expect(screen().querySelector('.skill-launcher-open')?.textContent).toBe('Skills 1');
    const payload = JSON.stringify({ id: 'x', slug: 'notes-helper', name: 'notes-helper', displayName: 'Notes helper', sourceUrl: null });
    const drop = new Event('drop', { bubbles: true, cancelable: true });
    Object.defineProperty(drop, 'dataTransfer', {
      value: { types: ['application/x-tavro-skill'], files: [], getData: (type: string) => (type === 'application/x-tavro-skill' ? payload : '') },
    });
    await act(async () => void screen().dispatchEvent(drop));
    await settle();
    const area = screen().querySelector('textarea')!;
    expect(area.value).toBe('/notes-helper ');
    expect(drop.defaultPrevented).toBe(true);
    await send(conversationId, '/notes-helper sort them');
    await nextOrchestration(1);
    const recall = screen().querySelector<HTMLButtonElement>('.skill-launcher-recent')!;
    expect(recall.textContent).toBe('/notes-helper');
    await act(async () => recall.click());
    expect(screen().querySelector('textarea')!.value).toBe('/notes-helper ');
  });

  it("gives an agent thread's prompt the thread's skills, as a chat turn gets them", async () => {
    const conversationId = await openChat();
    const text = await services.agents!.agents.promptPorts.activeSkills(kProject, conversationId);
    expect(text).toContain('# Active Skills');
    expect(text).toMatch(/## Skill: Notes helper/i);
    expect(text).toContain('/home/a/.config/tavro/skills/notes-helper');
  });

  it('routes a call by the name the catalog made back to the server and tool as they are named', async () => {
    const conversationId = await openChat();
    await send(conversationId, 'read my notes');
    await nextOrchestration(1);
    const result = await runTool(conversationId, 'mcp__my_files__read_notes', { day: 'monday' });
    expect(fake.calls('mcp_call_tool')).toEqual([
      ['mcp_call_tool', { serverName: 'my files', toolName: 'read notes', arguments: { day: 'monday' }, authHandle: 'h-1', conversationId }],
    ]);
    expect(result).toEqual({ toolCallId: 'call-mcp__my_files__read_notes', content: 'my files ran read notes', isError: false });
    // The vendor's own tools go to the gateway client on the hosted connection.
    const vendorResult = await runTool(conversationId, 'tavro__whoami', {});
    expect(vendorResult).toMatchObject({ content: expect.stringContaining('whoami answered'), isError: false });
    expect(fake.calls('mcp_call_tool_http').at(-1)).toEqual([
      'mcp_call_tool_http',
      { serverName: 'tavro-gateway:a', toolName: 'whoami', arguments: {}, authHandle: 'h-1', conversationId },
    ]);
  });

  it('narrows the gateway tools to the active toolset chosen in the composer', async () => {
    const conversationId = await openChat();
    const selector = document.querySelector<HTMLButtonElement>(`.chat-screen[data-conversation-id="${conversationId}"] .toolset-selector > button`)!;
    expect(selector.textContent).toContain('All Publishers');
    // The chooser is a menu: it opens on the press.
    await act(async () => void selector.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, button: 0, pointerType: 'mouse' })));
    const news = [...document.querySelectorAll<HTMLElement>('.toolset-menu [role="menuitemradio"]')].find((item) => item.textContent?.includes('News'))!;
    await act(async () => news.click());
    await settle();
    expect(JSON.parse(fake.settings.get('settings.json/toolsets:a')!).activeToolsetId).toBe('ts-news');
    await send(conversationId, 'what happened today');
    const tools = capabilitiesOf(await nextOrchestration(1)).available_tools.filter((name) => name.startsWith('gateway__'));
    expect(tools).toEqual(['gateway__news__headlines']);
  });

  it("refuses a turn the signed-in organization's policy blocks for the conversation's provider, storing nothing", async () => {
    await openChat();
    await act(async () => {
      await services.chat!.threadList.createChatThreadWithOptions('Private', { provider: 'tavro-private', model: 'org-model' });
    });
    await settle();
    const conversationId = services.chat!.conversations.activeConversationId()!;
    await vi.waitFor(() => expect(document.querySelector(`.chat-screen[data-conversation-id="${conversationId}"] textarea`)).not.toBeNull());
    services.auth.store.setState({ privateChatPolicy: { allow_tavro_private_agent: false } });
    const saved = fake.calls('save_message').length;
    await send(conversationId, 'hello');
    expect(document.querySelector(`.chat-screen[data-conversation-id="${conversationId}"] .chat-error`)?.textContent).toContain(
      'Your organization has disabled Tavro Agent (Private).',
    );
    expect(orchestrations).toHaveLength(0);
    expect(fake.calls('save_message')).toHaveLength(saved);
  });

  it('gives an unknown stored sandbox mode the settings store’s default, never an empty policy', async () => {
    fake.settings.set('settings.json/app', JSON.stringify({ agentSandboxMode: 'sideways', agentNetworkEnabled: false }));
    await services.agents!.settings.load();
    const conversationId = await openChat();
    await send(conversationId, 'hello');
    expect(capabilitiesOf(await nextOrchestration(1)).effective_agent_policy).toEqual({
      sandbox_mode: 'workspace-write',
      approval_policy: 'on-request',
      auto_approve_reads: true,
      network_enabled: false,
    });
  });

  it('lets the summarizer refresh the session once after a sign-in error, and counts the user as signed in', async () => {
    const conversationId = await openChat();
    let completions = 0;
    vendor = (request) => {
      if (request.path !== '/publishers/tavro-models/chat/completions') return undefined;
      completions += 1;
      // The vendor fetch's own refresh and retry meet a 401 too; the summarizer's refresh is the second.
      if (completions <= 2) return { status: 401, body: { error: { type: 'authentication_error', message: 'token has expired' } } };
      return { status: 200, body: { choices: [{ message: { role: 'assistant', content: 'ACTIVE_TASK: none' } }] } };
    };
    fake.secrets.set('refresh_token:a', 'refresh-a');
    fake.handlers.set('refresh_session', () => true);
    const chat = services.chat!;
    const messages = Array.from({ length: 12 }, (_, index) => ({
      id: `m${index}`,
      type: index % 2 === 0 ? ('user' as const) : ('assistant' as const),
      role: index % 2 === 0 ? ('user' as const) : ('assistant' as const),
      // Far over the tail's budget of the default 100,000-token window.
      content: `turn ${index} `.repeat(7_000),
      timestamp: index + 1,
      status: 'complete' as const,
    }));
    chat.conversations.setMessages(conversationId, messages);
    // Signed in with memory on and a project: both reserves, and the catalog's tools and the skill.
    const estimate = chat.compaction.estimate()!;
    expect(estimate.dynamicContextReserveTokens).toBe(4_096);
    expect(estimate.toolSchemaTokens).toBeGreaterThan(0);
    expect(estimate.skillTokens).toBeGreaterThan(0);
    await act(async () => {
      await chat.compaction.compactConversation(2);
    });
    expect(fake.calls('refresh_session')).toHaveLength(2);
    expect(completions).toBe(3);
    // The model's summary, not the local fallback one.
    expect(chat.compaction.compactedSummary()?.content).toBe('ACTIVE_TASK: none');
  });
});

describe('a compacted chat conversation', () => {
  // The chat's records kept as the backend keeps them, so a new page reads back what the last stored.
  function keepRecords() {
    const conversationRows = new Map<string, Record<string, unknown>>();
    const messageRows = new Map<string, Record<string, unknown>>();
    fake.handlers.set('create_conversation', (args) => {
      conversationRows.set(String(args.id), {
        id: args.id,
        profile_id: args.profileId,
        title: args.title,
        created_at: 1,
        selected_model: args.selectedModel,
        selected_provider: args.selectedProvider ?? null,
        project_root: args.projectRoot ?? null,
        is_archived: false,
        kind: 'chat',
        employee_id: null,
        privileged: false,
        routing_preference: args.routingPreference ?? null,
      });
      return conversationRows.get(String(args.id));
    });
    fake.handlers.set('list_conversations', () => [...conversationRows.values()]);
    fake.handlers.set('get_conversation', (args) => conversationRows.get(String(args.id)) ?? null);
    fake.handlers.set('save_message', (args) => {
      messageRows.set(String(args.id), {
        id: args.id,
        conversation_id: args.conversationId,
        role: args.role,
        content: args.content,
        model: args.model,
        timestamp: args.timestamp,
        metadata: args.metadata,
        provider: args.provider,
      });
      return null;
    });
    fake.handlers.set('get_messages', (args) =>
      [...messageRows.values()]
        .filter((row) => row.conversation_id === args.conversationId)
        .sort((a, b) => Number(a.timestamp) - Number(b.timestamp)),
    );
    return messageRows;
  }

  const summarizerAnswers = (summary: string) => {
    vendor = (request) =>
      request.path === '/publishers/tavro-models/chat/completions'
        ? { status: 200, body: { choices: [{ message: { role: 'assistant', content: summary } }] } }
        : undefined;
  };

  async function storeTurns(conversationId: string, count: number) {
    const chat = services.chat!;
    for (let index = 0; index < count; index += 1) {
      const message = {
        id: `m${index}`,
        type: index % 2 === 0 ? ('user' as const) : ('assistant' as const),
        role: index % 2 === 0 ? ('user' as const) : ('assistant' as const),
        content: `turn ${index} `.repeat(7_000),
        timestamp: index + 1,
        status: 'complete' as const,
      };
      chat.conversations.addMessage(message, conversationId);
      await chat.conversations.persistMessage(message, conversationId);
    }
  }

  it('shows its summary and only the kept tail after the page reloads, and sends the summary ahead of the history', async () => {
    keepRecords();
    const conversationId = await openChat();
    await storeTurns(conversationId, 12);
    summarizerAnswers('ACTIVE_TASK: tidy the notes');
    await act(async () => {
      await services.chat!.compaction.compactConversation(2);
    });
    const kept = services.chat!.conversations.getMessagesFor(conversationId).map((m) => m.id);
    expect(kept.length).toBeLessThan(12);
    expect(services.chat!.compaction.compactedSummary()?.content).toBe('ACTIVE_TASK: tidy the notes');

    // A new page over the same records.
    await unmount();
    ({ services, unmount } = await renderApp());
    await vi.waitFor(() => expect(services.chat!.conversations.activeConversationId()).toBe(conversationId), { timeout: 5000 });
    await act(async () => {
      await services.chat!.conversations.ensureMessagesLoaded(conversationId);
    });
    await settle();
    expect(services.chat!.conversations.getMessagesFor(conversationId).map((m) => m.id)).toEqual(kept);
    const summary = services.chat!.compaction.compactedSummary()!;
    expect(summary).toMatchObject({ content: 'ACTIVE_TASK: tidy the notes', originalMessageCount: 12 - kept.length });
    expect(summary.lineage).toMatchObject({ generation: 1, iterative: false });
    await vi.waitFor(() =>
      expect(document.querySelector(`.chat-screen[data-conversation-id="${conversationId}"] .compaction-summary-card`)?.textContent).toContain(
        `${12 - kept.length} messages compacted`,
      ),
    );

    await send(conversationId, 'what was I doing?');
    const history = (await nextOrchestration(1)).args.history as { role: string; content: string }[];
    expect(history[0]).toEqual({ role: 'system', content: 'Here is a summary of the earlier part of this conversation:\n\nACTIVE_TASK: tidy the notes' });
    expect(history).toHaveLength(kept.length + 1);
  });

  it('a second compaction carries the first one on, and a cleared summary stays cleared after a reload', async () => {
    keepRecords();
    const conversationId = await openChat();
    await storeTurns(conversationId, 12);
    summarizerAnswers('FIRST');
    await act(async () => services.chat!.compaction.compactConversation(2));
    const first = services.chat!.conversations.getMessagesFor(conversationId).length;
    for (let index = 12; index < 20; index += 1) {
      const message = { id: `m${index}`, type: 'user' as const, role: 'user' as const, content: `more ${index} `.repeat(7_000), timestamp: index + 1, status: 'complete' as const };
      services.chat!.conversations.addMessage(message, conversationId);
      await services.chat!.conversations.persistMessage(message, conversationId);
    }
    summarizerAnswers('SECOND');
    await act(async () => services.chat!.compaction.compactConversation(2));
    const second = services.chat!.compaction.compactedSummary()!;
    expect(second.lineage).toMatchObject({ generation: 2, iterative: true });
    const kept = services.chat!.conversations.getMessagesFor(conversationId).map((m) => m.id);
    expect(first).toBeGreaterThan(0);

    await unmount();
    ({ services, unmount } = await renderApp());
    await vi.waitFor(() => expect(services.chat!.conversations.activeConversationId()).toBe(conversationId), { timeout: 5000 });
    await act(async () => services.chat!.conversations.ensureMessagesLoaded(conversationId));
    // Messages of both compactions stay out.
    expect(services.chat!.conversations.getMessagesFor(conversationId).map((m) => m.id)).toEqual(kept);
    expect(services.chat!.compaction.compactedSummary()?.content).toBe('SECOND');

    await act(async () => services.chat!.compaction.clearCompactedSummary());
    await unmount();
    ({ services, unmount } = await renderApp());
    await vi.waitFor(() => expect(services.chat!.conversations.activeConversationId()).toBe(conversationId), { timeout: 5000 });
    await act(async () => services.chat!.conversations.ensureMessagesLoaded(conversationId));
    expect(services.chat!.compaction.compactedSummary()).toBeNull();
    expect(services.chat!.conversations.getMessagesFor(conversationId).map((m) => m.id)).toEqual(kept);
  });

  it('counts the tool catalog and the thread skills in its estimate', async () => {
    const conversationId = await openChat();
    services.chat!.conversations.setMessages(conversationId, [
      { id: 'm1', type: 'user', role: 'user', content: 'hello', timestamp: 1, status: 'complete' },
    ]);
    const withAll = services.chat!.compaction.estimate()!;
    expect(withAll.skillTokens).toBeGreaterThan(0);
    // Dropping the local server's tools shrinks the catalog part and the total by as much.
    fake.handlers.set('mcp_disconnect', () => null);
    await services.mcp!.client.disconnect('my files');
    const fewerTools = services.chat!.compaction.estimate()!;
    expect(fewerTools.toolSchemaTokens).toBeLessThan(withAll.toolSchemaTokens);
    expect(withAll.totalTokens - fewerTools.totalTokens).toBe(withAll.toolSchemaTokens - fewerTools.toolSchemaTokens);
    // Without the skill only the empty list's "[]" is counted.
    services.skills!.skills.store.setState({ installed: [] });
    const noSkills = services.chat!.compaction.estimate()!;
    expect(noSkills.skillTokens).toBe(1);
    expect(noSkills.totalTokens).toBe(fewerTools.totalTokens - fewerTools.skillTokens + 1);
  });
});
