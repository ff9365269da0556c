// The chat screens' slash-command registry as an agent thread runs it: the same commands and
// answers, with the model commands on the thread's session (an agent never uses the chat model)
// and "/copy" on the agent transcript. Every command answers without starting the agent: one that
// needs the session says it has not started.
import { kOpenPanelEvent, runSlashCommand, type SlashContext } from '../conversations/views/screenRules';
import { walletPorts } from '../conversations/walletPort';
import type { AgentStore } from './agentStore';
import { kMcpStatusText, mcpServersOf, modelsOf, type McpServer } from './sessionControlRules';
import { splitThinkTags } from './thinkTags';

export const kAgentNotStarted = 'This agent has not started yet. Send it a message first, then choose a model.';
export const kToolsNotStarted = 'This agent has not started yet: its MCP servers are listed once it runs.';
export const kToolsNone = "This agent's session reports no MCP servers.";

export interface AgentSlashPorts {
  copyText: (text: string) => Promise<void>;
  emit: (event: string, detail?: unknown) => void;
  emitBackend: (event: string) => void;
  requestSignIn: () => void;
  // Why a panel does not open in this build; null when it opens.
  panelUnavailable?: (panel: string) => string | null;
}

export interface AgentSlashContext extends SlashContext {
  started: () => boolean;
}

function serverText(server: McpServer): string {
  const name = server.displayName || server.name;
  const state = server.status === undefined ? null : (kMcpStatusText[server.status] ?? null);
  const tools = typeof server.toolCount === 'number' ? `${server.toolCount} ${server.toolCount === 1 ? 'tool' : 'tools'}` : null;
  const detail = [state, tools].filter((part) => part !== null).join(', ');
  return detail === '' ? name : `${name} (${detail})`;
}

// The session's MCP servers as the thread's MCP popover reads them.
export function agentToolsLine(agents: AgentStore, threadId: string): string {
  const session = agents.getSessionForConversation(threadId);
  if (!session) return kToolsNotStarted;
  const servers = mcpServersOf(session.mcpServers ?? session.info.mcpServers);
  if (servers.length === 0) return kToolsNone;
  return `MCP servers: ${servers.map(serverText).join(', ')}.`;
}

export function lastAgentReply(agents: AgentStore, threadId: string): string | null {
  const messages = agents.getMessagesForConversation(threadId);
  for (let index = messages.length - 1; index >= 0; index -= 1) {
    const message = messages[index]!;
    if (message.type !== 'assistant' || message.fileRewind) continue;
    const text = splitThinkTags(message.content).content.trim();
    if (text !== '') return text;
  }
  return null;
}

export function agentSlashContext(agents: AgentStore, threadId: string, ports: AgentSlashPorts): AgentSlashContext {
  const session = () => agents.getSessionForConversation(threadId);
  return {
    panel: 'agent',
    started: () => Boolean(session()),
    models: () => modelsOf(session()?.availableModels).map((model) => ({ id: model.modelId, name: model.name || model.modelId })),
    selectModel: async (id) => {
      const serving = session();
      if (serving) await agents.setModel(id, serving.info.id);
    },
    // Not commands of the agent panel.
    clearMessages: () => undefined,
    newConversation: async () => undefined,
    lastReply: () => lastAgentReply(agents, threadId),
    copyText: ports.copyText,
    emit: ports.emit,
    emitBackend: ports.emitBackend,
    openPanel: (panel) => ports.emit(kOpenPanelEvent, panel),
    requestSignIn: ports.requestSignIn,
    balance: () => walletPorts()?.balance() ?? null,
    wallet: walletPorts,
    panelUnavailable: (panel) => ports.panelUnavailable?.(panel) ?? null,
    toolsLine: () => agentToolsLine(agents, threadId),
  };
}

// The composer's command port: the status line the command answers, or null.
export async function runAgentCommand(context: AgentSlashContext, name: string, args: string): Promise<string | null> {
  if (name === 'model' && !context.started()) return kAgentNotStarted;
  const line = await runSlashCommand(args === '' ? `/${name}` : `/${name} ${args}`, context);
  return line ?? null;
}
