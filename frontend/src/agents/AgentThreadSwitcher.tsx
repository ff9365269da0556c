// The agent thread's provider switcher bound to the page's services.
import type { AuthStore } from '../auth/authStore';
import type { AgentSwitching } from '../conversations/providerSwitch';
import { providerSwitchDeps, type SwitchStores } from '../conversations/switchWiring';
import { usePageServices } from '../frame/services';
import type { createTavroModelCatalog, PrivateModelsService } from '../providers/models';
import { policyOf } from '../providers/policy';
import type { AgentStore } from './agentStore';
import { ThreadProviderSwitcher, type ThreadProviderSwitcherDeps } from './ThreadProviderSwitcher';

// What the switcher reads of the page's services.
export interface AgentThreadSwitcherServices {
  chat?: SwitchStores & {
    tavroModels: ReturnType<typeof createTavroModelCatalog>;
    privateModels: PrivateModelsService;
  };
  agents?: { agents: AgentStore; switching: AgentSwitching };
  auth: AuthStore;
}

const made = new WeakMap<AgentThreadSwitcherServices, ThreadProviderSwitcherDeps>();

function switcherDeps(services: AgentThreadSwitcherServices): ThreadProviderSwitcherDeps | null {
  const { chat: area, agents } = services;
  if (area === undefined || agents === undefined) return null;
  const existing = made.get(services);
  if (existing !== undefined) return existing;
  const switching = providerSwitchDeps(area, agents.switching.port(area));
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
  const deps = switcherDeps(usePageServices<AgentThreadSwitcherServices>());
  return deps === null ? null : <ThreadProviderSwitcher deps={deps} threadId={threadId} />;
}
