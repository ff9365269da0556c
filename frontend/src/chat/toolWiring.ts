// The page's one tool executor: the gate and every route bound to the bridge and the chat state.
// Services another area owns and has not built yet come in as ports whose stand-ins refuse, so a
// call on them ends as an ordinary error result and never as a made-up answer.
import type { ChatBridge } from '../conversations/commands';
import { createGmailSenderConfirmations, type KeyValueStorage } from '../conversations/connectedAccounts';
import type { ConversationStore } from '../conversations/conversationStore';
import { createGatedRoutes } from './gatedRoutes';
import { createGatewayRoutes, type GatewayStorePort, type PublisherOAuthPort, type X402Port } from './gatewayRoutes';
import { createShellRoutes, type ShellRouteDeps } from './shellRoutes';
import { createToolRouteTable, type ToolRouteTable } from './toolCatalog';
import { createToolExecutor, type ToolExecutor } from './toolExecutor';
import { createToolGate, type ToolGate } from './toolGate';
import { createToolRequestRunner, type ToolRequestRunner } from './toolRequests';
import { captureToolResultCommand } from './toolResults';
import { kGatewayStoreStandIn, kPublisherOAuthStandIn, kX402StandIn } from './toolStandIns';

export { kGatewayStoreStandIn, kPublisherOAuthStandIn, kX402StandIn, notBuiltYet } from './toolStandIns';

export interface ChatToolsDeps {
  bridge: Pick<ChatBridge, 'invoke' | 'listen'>;
  emit: (event: string, payload: unknown) => Promise<void>;
  conversations: Pick<ConversationStore, 'activeConversationId' | 'profileIdOwning' | 'getMessagesFor' | 'subscribeShellProgress'>;
  activeProfileId: () => string | null;
  profileCount: () => number;
  storage: KeyValueStorage;
  reportSupportError: (kind: string, message: string) => void;
  skillKeys: ShellRouteDeps['skillKeys'];
  projectRoot?: ShellRouteDeps['projectRoot'];
  commandFolder?: ShellRouteDeps['commandFolder'];
  gateway?: GatewayStorePort;
  oauth?: PublisherOAuthPort;
  x402?: X402Port;
  activeToolsetPublishers?: () => string[] | null;
  // The table the catalogs record their names in, when the page made it before the tools.
  routes?: ToolRouteTable;
}

export interface ChatTools {
  gate: ToolGate;
  executor: ToolExecutor;
  toolRequests: ToolRequestRunner;
  gmail: ReturnType<typeof createGmailSenderConfirmations>;
  // The outside tools' names as the catalog made them; every catalog a turn offers records here.
  routes: ToolRouteTable;
}

export function createChatTools(deps: ChatToolsDeps): ChatTools {
  const activeConversationId = () => deps.conversations.activeConversationId();
  const gmail = createGmailSenderConfirmations({
    storage: deps.storage,
    activeProfileId: deps.activeProfileId,
    profileCount: deps.profileCount,
  });
  const gate = createToolGate({
    bridge: deps.bridge,
    emit: deps.emit,
    activeConversationId,
    reportSupportError: deps.reportSupportError,
  });
  const gated = createGatedRoutes({ bridge: deps.bridge, gate });
  const shell = createShellRoutes({
    bridge: deps.bridge,
    gate,
    activeProfileId: deps.activeProfileId,
    subscribeShellProgress: () => deps.conversations.subscribeShellProgress(),
    skillKeys: deps.skillKeys,
    ...(deps.projectRoot !== undefined ? { projectRoot: deps.projectRoot } : {}),
    ...(deps.commandFolder !== undefined ? { commandFolder: deps.commandFolder } : {}),
  });
  const paid = createGatewayRoutes({
    bridge: deps.bridge,
    gate,
    gateway: deps.gateway ?? kGatewayStoreStandIn,
    oauth: deps.oauth ?? kPublisherOAuthStandIn,
    x402: deps.x402 ?? kX402StandIn,
    gmail,
    activeToolsetPublishers: deps.activeToolsetPublishers ?? (() => null),
    activeProfileId: deps.activeProfileId,
    activeConversationId,
    latestUserMessageId: (conversationId) => {
      const messages = deps.conversations.getMessagesFor(conversationId);
      for (let i = messages.length - 1; i >= 0; i -= 1) if (messages[i]?.role === 'user') return messages[i]?.id ?? null;
      return null;
    },
    emit: deps.emit,
  });
  const routes = deps.routes ?? createToolRouteTable();
  const executor = createToolExecutor({
    bridge: deps.bridge,
    capture: captureToolResultCommand(deps.bridge),
    routes: { gateway: paid.gateway, tavro: paid.tavro, mcp: gated.mcp, webFetch: gated.webFetch, shell: shell.shell, skill: shell.skill },
    activeConversationId,
    activeProfileId: deps.activeProfileId,
    profileIdOwning: (conversationId) => deps.conversations.profileIdOwning(conversationId),
    catalog: routes,
  });
  const toolRequests = createToolRequestRunner({ bridge: deps.bridge, executeTool: executor.executeTool });
  return { gate, executor, toolRequests, gmail, routes };
}
