// The agent thread's provider switcher bound to the page's services.
import { useServices, type ShellServices } from '../shell/services';
import { policyOf } from '../providers/policy';
import { ThreadProviderSwitcher, type ThreadProviderSwitcherDeps } from './ThreadProviderSwitcher';
import { providerSwitchDeps } from './switchWiring';

const made = new WeakMap<ShellServices, ThreadProviderSwitcherDeps>();

function switcherDeps(services: ShellServices): ThreadProviderSwitcherDeps | null {
  const { chat: area, agents } = services;
  if (area === undefined || agents === undefined) return null;
  const existing = made.get(services);
  if (existing !== undefined) return existing;
  const switching = providerSwitchDeps(area, services.profiles, agents.agents);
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
