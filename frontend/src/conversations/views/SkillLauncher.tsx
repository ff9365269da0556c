// The composer's skill launcher, shared by the chat and the agent threads: the skills palette (a
// "/" in the composer), the thread's recent skill to recall, and its sync when it has an update.
import { useEffect, useState } from 'react';
import type { SkillEntry } from './composer';

export type ThreadKind = 'chat' | 'agent';

export type SkillSyncResult = { outcome: 'synced' | 'cancelled' } | { outcome: 'untracked' | 'error'; message: string };

// What the skills area lends the composers; the shell binds it (the areas do not import it).
export interface ThreadSkillsPort {
  // Called when the installed skills or their sync statuses change.
  subscribe: (listener: () => void) => () => void;
  // The installed skills as the composers list them.
  entries: () => SkillEntry[];
  needsSync: (slug: string) => boolean;
  sync: (slug: string) => Promise<SkillSyncResult>;
  // Whether a drag carries a skill of the skills panel.
  carries: (transfer: DataTransfer | null) => boolean;
  // Installs the dropped skill when it is not installed and puts it into the thread's composer
  // (through "tavro:run-skill"); false when the drag held no skill.
  drop: (transfer: DataTransfer | null, kind: ThreadKind, threadId: string) => Promise<boolean>;
}

export interface LauncherDialogs {
  message: (text: string, options: { title: string; kind: 'warning' | 'error' }) => Promise<unknown> | void;
}

// The newest user text that starts with the command of an installed, enabled skill.
export function recentSkill(userTexts: readonly string[], skills: readonly SkillEntry[]): SkillEntry | null {
  const byCommand = new Map<string, SkillEntry>();
  for (const skill of skills) {
    if (!skill.enabled) continue;
    byCommand.set(skill.commandName.toLowerCase(), skill);
    byCommand.set(skill.slug.toLowerCase(), skill);
  }
  for (let i = userTexts.length - 1; i >= 0; i -= 1) {
    const match = /^\/(\S+)/.exec(userTexts[i]!.trimStart());
    const skill = match === null ? undefined : byCommand.get(match[1]!.toLowerCase());
    if (skill !== undefined) return skill;
  }
  return null;
}

export function SkillLauncher(props: {
  skills: readonly SkillEntry[];
  userTexts: readonly string[];
  onFill: (text: string) => void;
  port?: ThreadSkillsPort;
  dialogs?: LauncherDialogs;
}) {
  const [, setChanges] = useState(0);
  const [syncing, setSyncing] = useState(false);
  const subscribe = props.port?.subscribe;
  useEffect(() => subscribe?.(() => setChanges((count) => count + 1)), [subscribe]);
  // The skills area's list when it is bound: it re-renders this launcher as it changes.
  const enabled = (props.port?.entries() ?? props.skills).filter((skill) => skill.enabled);
  const recent = recentSkill(props.userTexts, enabled);
  const port = props.port;

  const sync = async (skill: SkillEntry) => {
    if (port === undefined) return;
    setSyncing(true);
    try {
      const result = await port.sync(skill.slug);
      if (result.outcome === 'untracked' || result.outcome === 'error') {
        await props.dialogs?.message(result.message, { title: 'Sync skill', kind: result.outcome === 'error' ? 'error' : 'warning' });
      }
    } catch (error) {
      const text = error instanceof Error ? error.message : String(error);
      await props.dialogs?.message(`Could not sync ${skill.displayName}: ${text}`, { title: 'Sync skill', kind: 'error' });
    } finally {
      setSyncing(false);
    }
  };

  return (
    <div className="skill-launcher">
      {recent === null ? (
        <button type="button" className="skill-launcher-open" title="Open the skills palette (or type / in the composer)" onClick={() => props.onFill('/')}>
          {`Skills ${enabled.length}`}
        </button>
      ) : (
        <>
          <button type="button" className="skill-launcher-recent" title={`Recall /${recent.slug} into the composer`} onClick={() => props.onFill(`/${recent.slug} `)}>
            {`/${recent.slug}`}
          </button>
          <button
            type="button"
            className="skill-launcher-open icon-button"
            aria-label="Open the skills palette"
            title="Open the skills palette (or type / in the composer)"
            onClick={() => props.onFill('/')}
          >
            …
          </button>
          {port?.needsSync(recent.slug) === true ? (
            <button
              type="button"
              className="skill-launcher-sync"
              disabled={syncing}
              title={`/${recent.slug} has an update available — click to review the changes and sync`}
              onClick={() => void sync(recent)}
            >
              {syncing ? 'Syncing…' : 'Sync Skill'}
            </button>
          ) : null}
        </>
      )}
    </div>
  );
}
