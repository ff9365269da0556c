// The agent accounts block's pure rules: initials, the folder shown for a sign-in, and which rows
// offer "Remove".
export const kAccountAgentNames: Record<string, string> = { 'claude-code': 'Claude Code', codex: 'Codex', gemini: 'Antigravity' };
export const kSignInCommands: Record<string, string> = { 'claude-code': 'claude auth login', codex: 'codex login', gemini: 'agy' };
export const kSignInFolders: Record<string, string> = { 'claude-code': 'claude', codex: 'codex', gemini: 'antigravity' };

export function accountInitials(displayName: string): string {
  const local = displayName.split('@')[0] ?? '';
  const parts = local.split(/[._\-\s]+/).filter((part) => part !== '');
  const letters = parts.length >= 2 ? `${[...parts[0]!][0]}${[...parts[1]!][0]}` : [...local.trim()].slice(0, 2).join('');
  return letters === '' ? '?' : letters.toUpperCase();
}

const kAccountTree = '/.tavro/agent-accounts/';

export function accountFolderDisplay(homeDir: string): string {
  const at = homeDir.indexOf(kAccountTree);
  if (at >= 0) {
    const inside = homeDir.slice(at + kAccountTree.length);
    const slash = inside.indexOf('/');
    const id = slash < 0 ? inside : inside.slice(0, slash);
    const rest = slash < 0 ? '' : inside.slice(slash);
    return `agent-accounts/${id.slice(0, 4)}…${rest}`;
  }
  return homeDir.replace(/^\/(?:Users|home)\/[^/]+(?=\/|$)/, '~');
}

// Added accounts always; the built-in entry only once signed in, and never Antigravity's.
export function canRemoveAccount(agentType: string, accountId: string, loggedIn: boolean | null): boolean {
  if (accountId !== 'default') return true;
  return agentType !== 'gemini' && loggedIn === true;
}
