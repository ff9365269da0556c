// The composer's rules apart from its text area: the slash commands and their popup, the input
// history and its caret rules, when a key submits, and the queue of prompts typed during a turn.
export type Panel = 'chat' | 'agent';

export interface SlashCommand {
  name: string;
  description: string;
  hint: string | null;
  panels: readonly Panel[];
}

const both: readonly Panel[] = ['chat', 'agent'];

export const kSlashCommands: readonly SlashCommand[] = [
  { name: 'model', description: 'Switch AI model', hint: '<model-name>', panels: both },
  { name: 'clear', description: 'Clear chat messages', hint: null, panels: ['chat'] },
  { name: 'new', description: 'Start new conversation', hint: null, panels: ['chat'] },
  { name: 'attach', description: 'Attach an image', hint: null, panels: both },
  { name: 'copy', description: 'Copy last response', hint: null, panels: both },
  { name: 'topup', description: 'Top up VezarEvezu', hint: null, panels: both },
  { name: 'login', description: 'Sign in to Tavro', hint: null, panels: both },
  { name: 'settings', description: 'Open settings panel', hint: null, panels: both },
  { name: 'editor', description: 'Open code editor', hint: null, panels: both },
  { name: 'database', description: 'Open database panel', hint: null, panels: both },
  { name: 'transcripts', description: 'Search meeting transcripts', hint: '<query>', panels: both },
  { name: 'balance', description: 'Show VezarEvezu balance', hint: null, panels: both },
  { name: 'about', description: 'Show About Tavro dialog', hint: null, panels: both },
  { name: 'tools', description: 'List available MCP tools', hint: null, panels: both },
  { name: 'help', description: 'Show available commands', hint: null, panels: both },
];

export function helpText(panel: Panel): string {
  return kSlashCommands
    .filter((command) => command.panels.includes(panel))
    .map((command) => `/${command.name} — ${command.description}`)
    .join('\n');
}

// "/" and the name up to the first space; the rest, trimmed, is the argument.
export function parseSlash(text: string): { name: string; args: string } | null {
  if (!text.startsWith('/')) return null;
  const space = text.indexOf(' ');
  return space < 0 ? { name: text.slice(1), args: '' } : { name: text.slice(1, space), args: text.slice(space + 1).trim() };
}

export function findCommand(name: string, panel: Panel): SlashCommand | undefined {
  return kSlashCommands.find((command) => command.name === name && command.panels.includes(panel));
}

export interface SkillEntry {
  slug: string;
  commandName: string;
  displayName: string;
  enabled: boolean;
}

export type PopupEntry =
  | { kind: 'skill'; skill: SkillEntry; name: string; hint: '<prompt>' }
  | { kind: 'command'; command: SlashCommand; name: string; hint: string | null };

const kWordStart = /[-_/.:\s]/;

function initials(name: string): string {
  return name
    .split(/[-_/.:\s]+/)
    .filter((part) => part !== '')
    .map((part) => part[0])
    .join('');
}

// Lower is better; null when the name does not match at all.
export function matchRank(name: string, prefix: string): number | null {
  const text = name.toLowerCase();
  const wanted = prefix.toLowerCase();
  if (text === wanted) return 0;
  if (text.startsWith(wanted)) return 1;
  for (let position = 1; position < text.length; position += 1) {
    if (kWordStart.test(text[position - 1]!) && text.startsWith(wanted, position)) return 2 + position;
  }
  const contained = text.indexOf(wanted);
  if (contained >= 0) return 100 + contained;
  const letters = initials(text);
  if (wanted !== '' && letters.startsWith(wanted)) return 200 + (letters.length - wanted.length);
  return null;
}

export function slashPopup(text: string, panel: Panel, skills: readonly SkillEntry[]): PopupEntry[] {
  if (!text.startsWith('/') || /\s/.test(text)) return [];
  const prefix = text.slice(1);
  const commands = kSlashCommands
    .filter((command) => command.panels.includes(panel) && command.name.startsWith(prefix))
    .sort((a, b) => a.name.localeCompare(b.name));
  const taken = new Set(kSlashCommands.filter((command) => command.panels.includes(panel)).map((command) => command.name));
  const ranked = skills
    .filter((skill) => skill.enabled && !taken.has(skill.commandName))
    .map((skill) => {
      const ranks = [matchRank(skill.commandName, prefix), matchRank(skill.displayName, prefix)].filter(
        (rank): rank is number => rank !== null,
      );
      return { skill, rank: ranks.length === 0 ? null : Math.min(...ranks) };
    })
    .filter((entry): entry is { skill: SkillEntry; rank: number } => entry.rank !== null)
    .sort((a, b) => a.rank - b.rank || a.skill.commandName.localeCompare(b.skill.commandName));
  return [
    ...ranked.map(({ skill }): PopupEntry => ({ kind: 'skill', skill, name: skill.commandName, hint: '<prompt>' })),
    ...commands.map((command): PopupEntry => ({ kind: 'command', command, name: command.name, hint: command.hint })),
  ];
}

export interface KeyInput {
  key: string;
  shiftKey: boolean;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
}

export interface ComposerView {
  text: string;
  caret: number;
  popupSize: number;
  history: readonly string[];
  // -1 when not browsing, else how far back (0 = newest).
  cursor: number;
  enterToSend: boolean;
}

export type KeyOutcome =
  | { kind: 'none' }
  | { kind: 'popup-move'; by: 1 | -1 }
  | { kind: 'popup-take'; complete: boolean }
  | { kind: 'popup-clear' }
  | { kind: 'history'; cursor: number; text: string; saveCurrent: boolean }
  | { kind: 'history-restore' }
  | { kind: 'submit' };

const plain = (key: KeyInput) => !key.shiftKey && !key.ctrlKey && !key.metaKey && !key.altKey;

// What a key does in the composer; `none` leaves it to the text area.
export function composerKey(key: KeyInput, view: ComposerView, highlightedHasHint: boolean): KeyOutcome {
  const popupOpen = view.text.startsWith('/') && !view.text.includes(' ') && view.popupSize > 0;
  if (popupOpen) {
    if ((key.key === 'ArrowUp' || key.key === 'ArrowDown') && plain(key)) {
      return { kind: 'popup-move', by: key.key === 'ArrowUp' ? -1 : 1 };
    }
    if (key.key === 'Tab') return { kind: 'popup-take', complete: true };
    if (key.key === 'Enter' && !key.shiftKey) return { kind: 'popup-take', complete: highlightedHasHint };
    if (key.key === 'Escape') return { kind: 'popup-clear' };
  }
  if (key.key === 'ArrowUp' && plain(key) && view.history.length > 0 && (view.caret === 0 || view.text === '')) {
    const cursor = Math.min(view.cursor + 1, view.history.length - 1);
    return { kind: 'history', cursor, text: view.history[view.history.length - 1 - cursor]!, saveCurrent: view.cursor === -1 };
  }
  if (key.key === 'ArrowDown' && plain(key) && view.cursor >= 0 && view.caret === view.text.length) {
    if (view.cursor === 0) return { kind: 'history-restore' };
    const cursor = view.cursor - 1;
    return { kind: 'history', cursor, text: view.history[view.history.length - 1 - cursor]!, saveCurrent: false };
  }
  if (key.key === 'Enter') {
    if (view.enterToSend ? !key.shiftKey : key.ctrlKey || key.metaKey) return { kind: 'submit' };
  }
  return { kind: 'none' };
}

export const kInputHistoryLimit = 200;

export function pushHistory(history: readonly string[], text: string): string[] {
  return [...history, text].slice(-kInputHistoryLimit);
}

// Prompts typed while a turn runs; each remembers its conversation, so one whose conversation is no
// longer shown is never sent: its text goes to `keep`, to wait in that conversation's composer.
export function createPromptQueue(log: (message: string) => void = console.info, keep?: (conversationId: string, text: string) => void) {
  const queued: Array<{ conversationId: string; text: string }> = [];
  return {
    push(conversationId: string, text: string) {
      queued.push({ conversationId, text });
      log(`[ChatContent] Message queued: ${text}`);
    },
    // The next prompt to send for the conversation now shown, dropping one queued elsewhere.
    next(shownConversationId: string | null): string | null {
      const first = queued.shift();
      if (first === undefined) return null;
      if (first.conversationId !== shownConversationId) {
        log('[ChatContent] Skipping queued message — conversation changed');
        if (first.text !== '') keep?.(first.conversationId, first.text);
        return null;
      }
      return first.text;
    },
    clear() {
      queued.length = 0;
    },
    get size() {
      return queued.length;
    },
  };
}
