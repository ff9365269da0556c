// Mission control in the slide panel: the run store, with sign-in, policy, the runtime's roster and
// model lists. Loaded with the panel's first opening.
import { useMemo } from 'react';
import { useStore } from 'zustand';
import { ask, pickFolder } from '../bridge/dialog';
import { createListSources } from '../runs/lists';
import type { RuntimeAgent } from '../runs/LaunchForm';
import { MissionControl } from '../runs/MissionControl';
import { useServices } from './useServices';

const kNoAgents: readonly Record<string, unknown>[] = [];

export function MissionControlPanel() {
  const services = useServices();
  const { runs, agents, chat, auth, profiles } = services;
  const signedIn = useStore(auth.store, (s) => s.isAuthenticated);
  const policy = useStore(auth.store, (s) => s.privateChatPolicy ?? null);
  const profileId = useStore(profiles.store.store, (s) => s.activeProfileId);
  const roster = useStore(agents?.agents.store ?? auth.store, (s) => ((s as { availableAgents?: Record<string, unknown>[] }).availableAgents ?? kNoAgents));
  const runtimeFailed = useStore(agents?.agents.store ?? auth.store, (s) => (s as { providerRuntimeFailed?: boolean }).providerRuntimeFailed === true);
  const projectRoot = useStore(chat?.projectRoot ?? auth.store, (s) => (s as { rootPath?: string | null }).rootPath ?? null);
  // Made once per panel, so a catalog request under way is shared by every list that asks.
  const sources = useMemo(() => {
    const call = async (method: string, params: Record<string, unknown>) => {
      if (agents === undefined) throw new Error('The agent runtime is not available.');
      return agents.client.callAgentRuntime(method, params);
    };
    const settings = () => (agents?.settings.agentSettings() ?? {}) as Record<string, unknown>;
    return createListSources({
      tavroModels: async () => (chat === undefined ? [] : chat.tavroModels.load()),
      privateModels: async () => {
        if (chat === undefined) throw new Error('The chat area is not available here.');
        return chat.privateModels.listAvailable();
      },
      call,
      settings,
    });
  }, [agents, chat]);
  if (runs === undefined) return null;
  const runtimeAgents: RuntimeAgent[] = roster.flatMap((entry) =>
    typeof entry.type === 'string'
      ? [{ type: entry.type, available: entry.available === true, reason: typeof entry.reason === 'string' && entry.reason !== '' ? entry.reason : null }]
      : [],
  );
  return (
    <MissionControl
      store={runs.store}
      profileId={profileId}
      signedIn={signedIn}
      policy={policy}
      runtimeAgents={runtimeAgents}
      runtimeFailed={runtimeFailed}
      projectRoot={projectRoot}
      pickFolder={() => pickFolder({})}
      storage={window.localStorage}
      sources={sources}
      confirm={(text) => ask(text, { title: 'Delete mission', kind: 'warning' })}
      {...(chat !== undefined
        ? {
            sessionEvents: async (id: string) => {
              await chat.sessions.loadEvents(id);
              return (chat.sessions.view.getState().events[id] ?? []).map((e) => ({
                id: e.id,
                type: e.event_type,
                title: e.title,
                content: e.content,
                timestamp: e.created_at,
                status: e.status,
                metadata: e.metadata,
              }));
            },
          }
        : {})}
    />
  );
}
