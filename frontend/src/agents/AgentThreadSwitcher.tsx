// The agent thread's provider switcher bound to the page's services.
import { useServices, type ShellServices } from '../shell/services';
import { invoke } from '../bridge/invoke';
import { policyOf } from '../providers/policy';
import type { ProviderSwitchDeps } from '../chat/providerSwitch';
import { ThreadProviderSwitcher, type ThreadProviderSwitcherDeps } from './ThreadProviderSwitcher';
import { agentSwitchPort } from './switchWiring';

const made = new WeakMap<ShellServices, ThreadProviderSwitcherDeps>();

function switcherDeps(services: ShellServices): ThreadProviderSwitcherDeps | null {
  const { chat: area, agents } = services;
  if (area === undefined || agents === undefined) return null;
  const existing = made.get(services);
  if (existing !== undefined) return existing;
  const switching: ProviderSwitchDeps = {
    conversations: area.conversations,
    chat: area.chat,
    commands: {
      switchThreadProvider: area.commands.switchThreadProvider,
      providerSessionRuntime: (threadId) => invoke('get_provider_session_runtime', { threadId }),
    },
    providers: area.providers,
    fileTreeRoot: () => area.projectRoot.getState().rootPath,
    agents: agentSwitchPort(agents.agents, area, services.profiles),
  };
  const deps: ThreadProviderSwitcherDeps = {
    context: {
      switching,
      policy: () => policyOf(services.auth.get().privateChatPolicy),
      providerModels: (provider) => area.providers.getModels(provider),
      setProviderModels: (provider, models) => area.providers.setProviderModels(provider, models),
      loadTavroModels: () => area.tavroModels.load(),
      loadPrivateModels: () => area.privateModels.listAvailable(),
    },
    providers: area.providers,
    agents: agents.agents,
    showText: (text) => area.conversations.setError(text),
  };
  made.set(services, deps);
  return deps;
}

export function AgentThreadSwitcher({ threadId }: { threadId: string }) {
  const deps = switcherDeps(useServices());
  return deps === null ? null : <ThreadProviderSwitcher deps={deps} threadId={threadId} />;
}
