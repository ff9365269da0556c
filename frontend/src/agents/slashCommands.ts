// The chat screens' slash-command registry as an agent thread runs it: the same commands and
// answers, with the model commands on the thread's session (an agent never uses the chat model)
// and "/copy" on the agent transcript.
import { kOpenPanelEvent, runSlashCommand, type SlashContext } from '../conversations/views/screenRules';
import type { AgentStore } from './agentStore';
import { modelsOf } from './sessionControlRules';
import { splitThinkTags } from './thinkTags';

export interface AgentSlashPorts {
  copyText: (text: string) => Promise<void>;
  emit: (event: string, detail?: unknown) => void;
  emitBackend: (event: string) => void;
  requestSignIn: () => void;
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

export function agentSlashContext(agents: AgentStore, threadId: string, ports: AgentSlashPorts): SlashContext {
  const session = () => agents.getSessionForConversation(threadId);
  return {
    panel: 'agent',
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
    // The wallet is not in the page yet.
    balance: () => null,
  };
}

// The composer's command port: the status line the command answers, or null.
export async function runAgentCommand(context: SlashContext, name: string, args: string): Promise<string | null> {
  const line = await runSlashCommand(args === '' ? `/${name}` : `/${name} ${args}`, context);
  return line ?? null;
}
