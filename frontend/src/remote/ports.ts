// What the phone's chat module drives, bound to this page's chat, sign-in, profiles and
// approvals. Built only in the desktop, when the module is loaded.
import type { ApprovalsArea } from '../approvals/area';
import type { AuthStore } from '../auth/authStore';
import { vendorRequest } from '../auth/area';
import { emit, invoke, listen } from '../bridge/invoke';
import type { ChatArea } from '../chat/area';
import { createChatTurns, ownerPolicyFetcher } from '../chat/chatTurns';
import { kEmployeeProvider } from '../chat/orchestrationClient';
import type { ProfilesArea } from '../profiles/area';
import { organizationProviderBlock, policyOf } from '../providers/policy';
import type { RemoteChatPorts, ToolApproval } from './remoteChat';

export interface RemoteChatBindings {
  chat: ChatArea;
  auth: AuthStore;
  profiles: ProfilesArea;
  approvals: ApprovalsArea;
}

export function remoteChatPorts({ chat, auth, profiles, approvals }: RemoteChatBindings): RemoteChatPorts {
  const { conversations } = chat;
  const activeProfileId = () => profiles.store.get().activeProfileId;
  const turns = createChatTurns({
    area: chat,
    bridge: { invoke, listen },
    activeProfileId,
    privateChatPolicy: () => auth.get().privateChatPolicy,
    ownerPolicy: ownerPolicyFetcher(vendorRequest, (owner) => profiles.store.get().profiles.find((profile) => profile.id === owner)?.orgId ?? null),
  });
  const isEmployee = (id: string) => conversations.findConversation(id)?.employeeId != null;
  const providerOf = (id: string) => {
    const conversation = conversations.findConversation(id);
    if (conversation?.employeeId != null) return kEmployeeProvider;
    return conversation?.selectedProvider || chat.providers.activeProvider();
  };
  const toolApprovals = (profileId: string | null): ToolApproval[] => {
    const key = profileId ?? activeProfileId() ?? '';
    const live = approvals.approvals.store.getState().profiles[key]?.live ?? [];
    return live.map((request) => ({
      requestId: request.requestId,
      kind: request.kind,
      publisherSlug: request.publisherSlug,
      toolName: request.toolName,
      command: request.command,
      threadId: request.threadId,
      description: request.description,
    }));
  };
  return {
    invoke: (command, args) => invoke(command, args),
    listen: (event, callback) => listen(event, callback),
    emit,
    chats: {
      knows: (id) => conversations.findConversation(id) !== null,
      load: async (id, profileId) => {
        const row = await chat.commands.getConversation(id, profileId);
        if (row === null || row === undefined) return false;
        // Held with its owner's chats, so the turn runs as the owner whichever profile is active.
        conversations.upsertFromDb(row, profileId);
        return conversations.findConversation(id) !== null;
      },
      isBusy: (id) => conversations.getLoadingFor(id),
      isVirtualEmployee: isEmployee,
      selectedModel: (id) => conversations.findConversation(id)?.selectedModel ?? null,
      setLoading: (id, loading) => conversations.setLoading(loading, id),
      addMessage: (id, message) => conversations.addMessage(message, id),
      persistMessage: async (id, message) => {
        await conversations.persistMessage(message, id);
      },
      startTurn: (id, prompt, messageId) => turns.sendOrchestratedTurn(id, prompt, [], messageId),
      cancel: (id) => turns.stopConversationTurn(id),
      subscribe: (listener) => conversations.view.subscribe(listener),
    },
    activeProfileId,
    isSignedIn: () => auth.get().isAuthenticated,
    policyRefusal: (id) => organizationProviderBlock(providerOf(id), policyOf(auth.get().privateChatPolicy)),
    approvals: {
      pending: toolApprovals,
      respond: (requestId, answer) => approvals.approvals.respond(requestId, answer),
      subscribe: (listener) => approvals.approvals.store.subscribe(listener),
    },
  };
}
