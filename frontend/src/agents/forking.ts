// Forking a thread at a message: a new thread with the transcript up to that message, in a
// worktree of its own when the source had one, on a native Claude fork when the branch point is
// the last message, else on a fresh session that reads the branch as its bootstrap context.
import { messageOf, type AgentContext } from './context';
import { transcriptLine } from './promptContext';
import type { SessionSettings } from './sessionSettings';
import type { Spawning } from './spawn';
import { writeAgentMetadata } from './transcript';
import { kPairedTypes, type AgentMessage, type Worktree } from './types';

export const kForkOutsideDesktopText = 'A separate Git worktree could not be created for this fork outside the desktop runtime.';
export const kForkNotGitText = 'the source project is no longer a Git repository';

export function forkBootstrapContext(summary: string | null | undefined, messages: readonly AgentMessage[]): string {
  const lines = messages.map(transcriptLine).filter((line): line is string => line !== null);
  const parts = [
    'This prompt continues a forked branch of an earlier coding-agent conversation.',
    'Treat the summary and transcript below as the authoritative history for this branch.',
    'Anything that happened after the branch point is not part of this branch.',
  ];
  if (summary && summary.trim() !== '') parts.push(`Earlier summary:\n${summary}`);
  parts.push(`Branch transcript:\n${lines.join('\n\n')}`);
  parts.push("Continue from the branch transcript's final message. Do not mention this bootstrap unless it helps answer the user.");
  return parts.join('\n\n');
}

const asWorktree = (value: unknown): Worktree | null => {
  if (typeof value !== 'object' || value === null) return null;
  const record = value as Record<string, unknown>;
  const rootPath = record.rootPath ?? record.path;
  if (typeof rootPath !== 'string' || rootPath === '') return null;
  return {
    name: typeof record.name === 'string' ? record.name : '',
    rootPath,
    baseRoot: typeof record.baseRoot === 'string' ? record.baseRoot : rootPath,
  };
};

// `listRecent` refreshes the sidebar's agent rows, so the fork's row is there to be selected.
export function createForking(
  ctx: AgentContext,
  spawning: Spawning,
  settings: SessionSettings,
  listRecent: (limit: number) => Promise<void> = async () => {},
) {
  const removeWorktree = async (worktree: Worktree | null) => {
    if (!worktree) return;
    try {
      await ctx.invoke('remove_agent_worktree', { rootPath: worktree.rootPath, baseRoot: worktree.baseRoot, name: worktree.name });
    } catch (error) {
      console.warn('[AgentStore] Failed to remove the fork worktree:', error);
    }
  };

  const nativeFork = async (sessionId: string, cwd: string, agentSessionId: string | undefined): Promise<string | null> => {
    if (!agentSessionId) return null;
    try {
      const reply = (await ctx.call('provider_native_fork_session', { sessionId, cwd, agentSessionId })) as { agentSessionId?: unknown } | string | null;
      const forked = typeof reply === 'string' ? reply : reply?.agentSessionId;
      if (typeof forked !== 'string' || forked === '') return null;
      const exists = await ctx.invoke<unknown>('claude_session_exists', { projectCwd: cwd, sessionId: forked });
      return exists === true ? forked : null;
    } catch (error) {
      console.warn('[AgentStore] Native fork failed; bootstrapping the branch instead:', error);
      return null;
    }
  };

  const forkConversation = async (conversationId: string, messageId: string): Promise<string | null> => {
    ctx.set({ error: null });
    const sessions = ctx.sessionsOf(conversationId).filter((s) => s.conversationId === conversationId);
    const session = sessions.find((s) => s.role === 'serving') ?? sessions[0];
    if (!session) {
      console.warn('[AgentStore] forkConversation: session not found');
      return null;
    }
    const at = session.messages.findIndex((m) => m.id === messageId);
    if (at < 0) {
      console.warn('[AgentStore] forkConversation: message not found');
      return null;
    }
    const forkId = ctx.uuid();
    const paired = kPairedTypes.has(session.info.agentType);
    const declaration = `paired-declaration-${conversationId}`;
    // Message ids are unique across threads: the copies get their own.
    const copied = session.messages.slice(0, at + 1).map((m) => ({
      ...m,
      id: paired && m.id === declaration ? `paired-declaration-${forkId}` : ctx.uuid(),
    }));

    let worktree: Worktree | null = null;
    if (session.worktree) {
      const fail = (text: string) => {
        ctx.set({ error: `Could not create an isolated worktree for the fork: ${text}` });
        return null;
      };
      if (!ctx.deps.backend.desktop()) {
        ctx.set({ error: kForkOutsideDesktopText });
        return null;
      }
      try {
        worktree = asWorktree(
          await ctx.invoke<unknown>('provision_agent_worktree', {
            sourcePath: session.worktree.rootPath,
            conversationId: forkId,
            name: `${session.worktree.name}-fork`,
          }),
        );
      } catch (error) {
        return fail(messageOf(error));
      }
      if (!worktree) return fail(kForkNotGitText);
    }
    const cwd = worktree?.rootPath ?? session.cwd;
    const projectRoot = worktree?.baseRoot ?? session.worktree?.baseRoot ?? session.cwd;

    const branchAtEnd = at === session.messages.length - 1;
    const nativeId =
      session.info.agentType === 'claude-code' && !worktree && branchAtEnd ? await nativeFork(session.info.id, session.cwd, session.agentSessionId) : null;
    const bootstrap = nativeId ? undefined : forkBootstrapContext(session.compactedSummary?.content, copied);
    const title = `Fork of ${session.title.trim() || 'Agent'}`;
    const pairedConfig = paired ? (session.paired as Record<string, unknown> | undefined) : undefined;

    try {
      await ctx.invoke('create_agent_conversation', {
        profileId: session.profileId,
        id: forkId,
        title,
        agentType: session.info.agentType,
        agentCwd: cwd,
        projectRoot,
        agentSessionId: nativeId,
        agentMetadata: writeAgentMetadata({
          pendingBootstrapPromptContext: bootstrap,
          pendingBootstrapMessages: bootstrap ? copied : undefined,
          pairedConfig,
          worktree: worktree ?? undefined,
          agentAccounts: session.agentAccounts,
        }),
      });
    } catch (error) {
      console.warn('[AgentStore] Failed to create the fork conversation:', error);
      await removeWorktree(worktree);
      return null;
    }

    const spawned = await spawning.spawnSession(cwd, session.info.agentType, {
      localSessionId: forkId,
      conversationTitle: title,
      restoredMessages: copied,
      ...(bootstrap ? { bootstrapPromptContext: bootstrap } : {}),
      ...(nativeId ? { resumeAgentSessionId: nativeId } : {}),
      ...(pairedConfig ? { paired: pairedConfig } : {}),
      ownerProfileId: session.profileId,
      projectRoot,
      ...(worktree ? { worktree } : {}),
      ...(session.agentAccounts ? { agentAccounts: session.agentAccounts } : {}),
      initiatedByUser: true,
    });
    if (!spawned) {
      await removeWorktree(worktree);
      return null;
    }
    await settings.restoreSessionSettings(session, spawned);
    await listRecent(200).catch((error: unknown) => console.warn('[AgentStore] Could not list the fork among the recent threads:', error));
    console.info(`[AgentStore] Forked conversation ${conversationId} -> ${forkId} ${nativeId ? `(agent session: ${nativeId})` : '(bootstrap branch)'}`);
    return forkId;
  };

  return { forkConversation };
}
