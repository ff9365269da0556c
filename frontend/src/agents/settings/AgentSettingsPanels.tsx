// The agent blocks of the settings panel bound to the page's services: the Agent section's
// controls, LM Studio under AI Providers, and Plugins. All are hidden when the organization's
// policy disables local agents.
import { useStore } from 'zustand';
import { invoke } from '../../bridge/invoke';
import { openExternal } from '../../bridge/opener';
import { confirm as confirmDialog } from '../../bridge/dialog';
import type { AuthStore } from '../../auth/authStore';
import type { ProjectRootStore } from '../../core/projectRoot';
import type { ProfilesArea } from '../../profiles/area';
import type { AgentsArea } from '../area';
import type { AgentPolicy } from '../launcherRules';
import { readAgentMetadata } from '../transcript';
import { AgentSettingsSection, type AgentSettingsDeps } from './AgentSettingsSection';
import { LmStudioSettings, type LmStudioDeps } from './LmStudioSettings';
import { PluginSettings, type PluginSettingsDeps } from './PluginSettings';

// What the blocks read of the page's services.
export interface AgentSettingsServices {
  agents?: AgentsArea;
  chat?: { projectRoot: ProjectRootStore };
  profiles: ProfilesArea;
  auth: AuthStore;
}

interface PanelDeps {
  agent: AgentSettingsDeps;
  lmStudio: LmStudioDeps;
  plugins: PluginSettingsDeps;
}

const made = new WeakMap<AgentSettingsServices, PanelDeps>();

function panelDeps(services: AgentSettingsServices): PanelDeps | null {
  const { agents, chat } = services;
  if (agents === undefined || chat === undefined) return null;
  const existing = made.get(services);
  if (existing !== undefined) return existing;
  const callRuntime = (method: string, params: Record<string, unknown>) => agents.client.callAgentRuntime(method, params);
  const activeProfileId = () => services.profiles.store.get().activeProfileId;
  const deps: PanelDeps = {
    agent: {
      settings: agents.settings,
      platform: agents.settings.platform,
      projectRoot: chat.projectRoot,
      invoke,
      confirm: (text) => confirmDialog(text),
      applyClaudeSessionLimit: () => agents.agents.applyClaudeSessionLimit(),
      accounts: agents.agents.accounts,
    },
    lmStudio: { settings: agents.settings, invoke, callRuntime, activeProfileId },
    plugins: {
      callRuntime,
      accounts: agents.agents.accounts,
      policy: () => (services.auth.get().privateChatPolicy ?? null) as AgentPolicy | null,
      activeSession: () => {
        const session = agents.agents.activeSession();
        if (session === undefined) return null;
        const row = agents.agents.getState().recentAgentConversations.find((r) => r.id === session.conversationId);
        const accounts = session.agentAccounts ?? readAgentMetadata(row?.agent_metadata).agentAccounts ?? {};
        return { agentType: session.info.agentType, cwd: session.cwd ?? null, agentAccounts: accounts };
      },
      projectRoot: () => chat.projectRoot.getState().rootPath,
      openUrl: (url) => void openExternal(url),
    },
  };
  made.set(services, deps);
  return deps;
}

function useLocalAgentsAllowed(services: AgentSettingsServices): boolean {
  const policy = useStore(services.auth.store, (state) => state.privateChatPolicy) as AgentPolicy | null | undefined;
  return policy?.disable_local_agents !== true;
}

// The Agent section's own controls; the section's heading and other panels are the settings panel's.
export function AgentSettingsBlocks({ services }: { services: AgentSettingsServices }) {
  const allowed = useLocalAgentsAllowed(services);
  const deps = panelDeps(services);
  if (deps === null || !allowed) return null;
  return <AgentSettingsSection deps={deps.agent} />;
}

export function LmStudioSettingsBlock({ services }: { services: AgentSettingsServices }) {
  const allowed = useLocalAgentsAllowed(services);
  const deps = panelDeps(services);
  if (deps === null || !allowed) return null;
  return <LmStudioSettings deps={deps.lmStudio} />;
}

export function PluginSettingsBlock({ services }: { services: AgentSettingsServices }) {
  const deps = panelDeps(services);
  if (deps === null) return null;
  return (
    <div data-settings-section="plugins" tabIndex={-1}>
      <PluginSettings deps={deps.plugins} />
    </div>
  );
}
