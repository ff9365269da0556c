// The chat screens' one orchestration client, bound to the chat area and the sources the shell
// binds to it (tools, toolsets, skills, agents and their settings). The services a turn asks that
// are not in the page yet (connected accounts, employees without their client, memory until the shell binds it) give their empty answers, so a
// turn runs without them.
import type { ReactNode } from 'react';
import { assertPrivacyModeProvider, policyOf, privateModelsAttested, publicTavroModelsAllowed, turnRefusal } from '../providers/policy';
import { fetchOrganizationPolicy } from '../auth/authStore';
import type { ChatArea } from './area';
import type { ChatBridge } from '../conversations/commands';
import { createEmployeeConversation, type EmployeeAttachment, type EmployeeService } from './employeeConversation';
import { createOrchestrationClient, type OrchestrationClient } from './orchestrationClient';
import { captureToolResultCommand } from './toolResults';
import { notBuiltYet } from './toolStandIns';
import { systemIntervalClock } from './watchdog';
import { walletPorts } from '../conversations/walletPort';

export interface ChatTurnDeps {
  area: ChatArea;
  bridge: Pick<ChatBridge, 'invoke' | 'listen'>;
  activeProfileId: () => string | null;
  // The signed-in profile's private-chat policy.
  privateChatPolicy: () => unknown;
  // Another profile's organization policy, fetched fresh as that profile; throws when it cannot be.
  ownerPolicy?: (profileId: string) => Promise<unknown>;
  // The employee runtime client; without it an employee conversation's turn is refused.
  employees?: EmployeeTurnServices;
}

export interface EmployeeTurnServices {
  service: EmployeeService;
  // The roster's name of an employee, for the busy texts.
  employeeName: (employeeId: string) => string;
  // The conversation's waiting tasks as the screen's panel lists them.
  queue?: { rows: (conversationId: string) => EmployeeQueueRow[]; subscribe: (listener: () => void) => () => void };
  // The chat header's line about the version the employee serves, or null.
  servingLine?: (employeeId: string, signal: AbortSignal) => Promise<string | null>;
  // The chat header of an employee conversation: whose chat it is, its state and "Open profile".
  header?: (employeeId: string, openProfile: () => void) => ReactNode;
  // Saves an employee's file from a message's chip.
  downloadFile?: (employeeId: string, file: { fileId: string; name: string }) => Promise<{ kind: 'saved'; path: string } | { kind: 'cancelled' } | { kind: 'error'; message: string }>;
}

export interface EmployeeQueueRow {
  taskId: string;
  holdLabel: string | null;
  canRetry: boolean;
}

export interface EmployeeQueueActions {
  change: (conversationId: string, taskId: string, content: string) => Promise<void>;
  remove: (conversationId: string, taskId: string) => Promise<void>;
  retry: (conversationId: string, taskId: string) => Promise<void>;
}

function decodedBytes(base64: string): number {
  const text = base64.replace(/\s/g, '');
  const padding = text.endsWith('==') ? 2 : text.endsWith('=') ? 1 : 0;
  return Math.floor((text.length * 3) / 4) - padding;
}

// Another profile's organization policy, fetched fresh with that profile's credentials: `request`
// names the profile whose credentials the backend attaches.
export function ownerPolicyFetcher(
  request: (method: string, path: string, body: undefined, profileId: string) => Promise<{ status: number; body: unknown }>,
  organizationOf: (profileId: string) => string | null,
): (profileId: string) => Promise<unknown> {
  return (owner) =>
    fetchOrganizationPolicy(async (path) => {
      const reply = await request('GET', path, undefined, owner);
      const body = reply.body;
      return { status: reply.status, data: typeof body === 'object' && body !== null ? ((body as { data?: unknown }).data ?? null) : null };
    }, organizationOf(owner));
}

export function createChatTurns(
  deps: ChatTurnDeps,
): OrchestrationClient & { followWaitingTasks: (conversationId: string) => Promise<void>; employeeQueue: EmployeeQueueActions | null } {
  const { area } = deps;
  const { conversations, providers, chat, privacy, settings } = area;
  const policy = () => policyOf(deps.privateChatPolicy());
  const ownedByActive = (id: string) => {
    const owner = conversations.profileIdOwning(id);
    return owner === null || owner === deps.activeProfileId();
  };
  // The files of the request each employee turn runs, by conversation.
  const employeeFiles = new Map<string, EmployeeAttachment[]>();
  const employeeChat =
    deps.employees === undefined
      ? null
      : createEmployeeConversation({
          store: conversations,
          service: deps.employees.service,
          employeeName: deps.employees.employeeName,
          attachmentsOf: (conversationId) => employeeFiles.get(conversationId) ?? [],
          refreshQueue: (conversationId) => void deps.employees?.service.listTasks(conversationId).catch(() => undefined),
          clock: systemIntervalClock,
        });
  const client = createOrchestrationClient({
    bridge: deps.bridge,
    maxHistoryMessages: () => Number(settings.get('chatMaxHistoryMessages')) || 0,
    store: conversations,
    toolRequests: area.tools.toolRequests,
    capture: captureToolResultCommand(deps.bridge),
    activeProfileId: deps.activeProfileId,
    fileTreeRoot: () => area.projectRoot.getState().rootPath,
    providers: {
      activeProvider: () => providers.activeProvider(),
      activeModel: () => providers.activeModel(),
      setActiveModel: (model) => void providers.setActiveModel(model),
      setModelList: (provider, ids) =>
        providers.setProviderModels(
          provider,
          ids.map((id) => ({ id, name: id, contextWindow: 0 })),
        ),
    },
    chat: {
      compactedSummary: (id) => chat.compactedSummary(id),
      activeConversationId: () => chat.activeConversationId(),
      setModel: (model) => void chat.setModel(model),
    },
    noteThreadActivity: (id) => {
      area.threadList.noteThreadActivity(id);
      walletPorts()?.threadEngaged?.(id);
    },
    updateBalance: (atomic) => walletPorts()?.updateBalance?.(atomic),
    privacy,
    privacyRefusal: (id, provider) => {
      // Another profile's chat is checked once its owner's policy is fetched.
      if (!ownedByActive(id)) return null;
      const privileged = privacy.isPrivileged(id) || conversations.findConversation(id)?.privileged === true;
      try {
        assertPrivacyModeProvider(id, privileged, provider, {
          lmStudioBaseUrl: settings.get('lmStudioBaseUrl'),
          tavroPrivateModelsAttested: privateModelsAttested(policy()),
        });
        return null;
      } catch (error) {
        return error instanceof Error ? error.message : String(error);
      }
    },
    memory: {
      available: () => area.sources()?.memory?.available() ?? false,
      context: async (conversationId, prompt, profileId) => (await area.sources()?.memory?.context(conversationId, prompt, profileId)) ?? {},
      capture: async (text, options) => (await area.sources()?.memory?.capture(text, options)) ?? null,
    },
    loadPolicy: async (owner, ownerIsActive) => {
      if (ownerIsActive || owner === null) return policy();
      if (deps.ownerPolicy === undefined) throw new Error("this window cannot fetch another profile's policy");
      return policyOf(await deps.ownerPolicy(owner));
    },
    policyRefusal: (id, provider, ownerPolicy) =>
      turnRefusal(id, {
        provider,
        privileged: privacy.isPrivileged(id) || conversations.findConversation(id)?.privileged === true,
        policy: ownerPolicy,
        lmStudioBaseUrl: settings.get('lmStudioBaseUrl'),
      }),
    publicTavroModelsAllowed,
    refreshTavroCatalog: async () => (await area.tavroModels.load()).map((model) => model.id),
    connectedAccountsBlock: async () => null,
    capabilityInputs: async ({ conversationId, provider, model, owner, projectRoot, policy: turnPolicy }) => {
      // Without the agent settings the turn does not run: the backend would apply its own defaults.
      const sources = area.sources();
      if (sources === null) throw notBuiltYet('the agent settings');
      const ownerIsActive = owner === null || owner === deps.activeProfileId();
      let toolset: string[] | null = null;
      try {
        toolset = ownerIsActive ? sources.toolsets.active() : await sources.toolsets.forProfile(owner);
      } catch (error) {
        console.warn("[orchestrator] Failed to read the owner's toolset:", error);
      }
      let installedSkills = sources.skills.loaded(projectRoot, conversationId);
      try {
        installedSkills = await sources.skills.forThread(projectRoot, conversationId);
      } catch (error) {
        console.warn("[orchestrator] Failed to load the thread's skills:", error);
      }
      return {
        provider,
        model,
        policy: turnPolicy,
        owningProfileId: owner,
        agents: sources.agents(),
        providerModelIds: providers.getModels(provider).map((entry) => entry.id),
        // The owner's toolset, not the active profile's, narrows the gateway tools.
        toolSources: { ...area.toolSources, activeToolsetPublishers: () => toolset },
        activeToolsetPublishers: toolset,
        installedSkills,
        reasoningEffort: conversations.getReasoningEffort(conversationId) ?? null,
        routingPreference: conversations.getRoutingPreference(conversationId),
        projectRoot,
        agentSettings: sources.agentSettings(),
      };
    },
    employeeTurn: async (conversationId, request) => {
      if (employeeChat === null) throw notBuiltYet('the employee service');
      employeeFiles.set(
        conversationId,
        (request.images ?? []).map((file) => ({ name: file.name, contentType: file.mimeType, sizeBytes: decodedBytes(file.base64), base64: file.base64 })),
      );
      try {
        await employeeChat.employeeTurn(conversationId, request);
      } finally {
        employeeFiles.delete(conversationId);
      }
    },
    cancelEmployee: async (conversationId, hasTurn) => {
      await employeeChat?.cancelEmployee(conversationId, hasTurn);
    },
  });
  // An employee chat that is shown follows its queued messages that nothing follows yet.
  const followWaitingTasks = async (conversationId: string) => {
    if (employeeChat === null || conversations.findConversation(conversationId)?.employeeId == null) return;
    await employeeChat.resumeEmployeeQueue(conversationId);
  };
  const employeeQueue: EmployeeQueueActions | null =
    employeeChat === null
      ? null
      : {
          change: (conversationId, taskId, content) => employeeChat.editQueuedEmployeeTask(conversationId, taskId, content),
          remove: (conversationId, taskId) => employeeChat.deleteQueuedEmployeeTask(conversationId, taskId),
          retry: (conversationId, taskId) => employeeChat.retryQueuedEmployeeTask(conversationId, taskId),
        };
  return Object.assign(client, { followWaitingTasks, employeeQueue });
}
