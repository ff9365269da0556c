import { makeChord, type ChordFlag, type KeyBinding, type Platform } from './chord';

export type KeybindingGroup = 'Global' | 'Workspaces' | 'Profiles' | 'Panes';

export interface KeybindingDefinition {
  id: string;
  group: KeybindingGroup;
  label: string;
  description: string;
  // In display order.
  defaults: KeyBinding[];
}

// "mod+shift+]" style: the last part is the key, the rest are flags.
function chord(text: string) {
  const parts = text.split('+');
  // A key that is itself "+" would leave an empty last part; no default uses one.
  const key = parts.pop() as string;
  const flags: Partial<Record<ChordFlag, boolean>> = {};
  for (const part of parts) flags[part as ChordFlag] = true;
  return makeChord(key, flags);
}

function bind(text: string, platform?: Platform): KeyBinding {
  const binding: KeyBinding = { sequence: [chord(text)] };
  if (platform !== undefined) binding.platform = platform;
  return binding;
}

function define(
  id: string,
  group: KeybindingGroup,
  label: string,
  description: string,
  ...defaults: KeyBinding[]
): KeybindingDefinition {
  return { id, group, label, description, defaults };
}

const kDigits = ['1', '2', '3', '4', '5', '6', '7', '8', '9', '0'];

export const kKeybindingDefinitions: readonly KeybindingDefinition[] = [
  define('global.focusChat', 'Global', 'Focus chat', 'Move focus to the chat workspace.', bind('mod+l')),
  define('global.openSettings', 'Global', 'Open settings', 'Open or close the settings panel.', bind('mod+,')),
  define('global.toggleSidebar', 'Global', 'Toggle sidebar', 'Show or hide the left sidebar.', bind('mod+b')),
  define('global.closePanel', 'Global', 'Close panel', 'Close the active slide-out panel.', bind('Escape')),
  define(
    'global.focusEditor',
    'Global',
    'Focus editor',
    'Open or focus the editor pane for the current context.',
    bind('mod+e'),
  ),
  define('global.openFiles', 'Global', 'Open files', 'Open files from disk.', bind('mod+o')),
  define('global.newChat', 'Global', 'New chat', 'Start a new chat thread.', bind('mod+n')),
  define('global.newTerminal', 'Global', 'New terminal', 'Open a new terminal thread.', bind('mod+t')),
  define(
    'global.searchMeetings',
    'Global',
    'Search transcripts',
    'Open the meetings panel and focus transcript search.',
    bind('mod+shift+f'),
  ),
  define(
    'global.searchHistory',
    'Global',
    'Search history',
    'Open the conversation history search overlay.',
    bind('mod+shift+h'),
  ),
  define(
    'workspace.next',
    'Workspaces',
    'Next workspace',
    'Switch to the next workspace.',
    bind('ctrl+Tab', 'mac'),
    bind('mod+shift+]'),
    bind('mod+Tab', 'non-mac'),
  ),
  define(
    'workspace.previous',
    'Workspaces',
    'Previous workspace',
    'Switch to the previous workspace.',
    bind('ctrl+shift+Tab', 'mac'),
    bind('mod+shift+['),
    bind('mod+shift+Tab', 'non-mac'),
  ),
  ...kDigits.map((digit, index) =>
    define(
      `workspace.switch${index + 1}`,
      'Workspaces',
      `Switch to workspace ${index + 1}`,
      `Switch to workspace ${index + 1}, creating it if needed.`,
      bind(`mod+${digit}`),
    ),
  ),
  ...kDigits.slice(0, 9).map((digit, index) =>
    define(
      `profile.switch${index + 1}`,
      'Profiles',
      `Switch to profile ${index + 1}`,
      `Activate profile ${index + 1} in pinned-then-recent order.`,
      bind(`mod+ctrl+${digit}`, 'mac'),
      bind(`mod+alt+${digit}`, 'non-mac'),
    ),
  ),
  define(
    'profile.openSwitcher',
    'Profiles',
    'Open profile switcher',
    'Open or close the account and workspace switcher.',
    bind('mod+ctrl+p', 'mac'),
    bind('mod+alt+p', 'non-mac'),
  ),
  define('pane.focusLeft', 'Panes', 'Focus pane left', 'Move focus to the pane on the left.', bind('mod+alt+ArrowLeft')),
  define(
    'pane.focusRight',
    'Panes',
    'Focus pane right',
    'Move focus to the pane on the right.',
    bind('mod+alt+ArrowRight'),
  ),
  define('pane.focusUp', 'Panes', 'Focus pane up', 'Move focus to the pane above.', bind('mod+alt+ArrowUp')),
  define('pane.focusDown', 'Panes', 'Focus pane down', 'Move focus to the pane below.', bind('mod+alt+ArrowDown')),
  define('pane.focusPrevious', 'Panes', 'Previous pane', 'Cycle focus to the previous pane.', bind('mod+[')),
  define('pane.focusNext', 'Panes', 'Next pane', 'Cycle focus to the next pane.', bind('mod+]')),
  define(
    'pane.splitRight',
    'Panes',
    'Split right',
    'Split the focused pane to the right.',
    bind('mod+\\'),
    bind('mod+d', 'mac'),
    bind('mod+shift+d', 'non-mac'),
    bind('mod+shift+o', 'non-mac'),
  ),
  define(
    'pane.splitDown',
    'Panes',
    'Split down',
    'Split the focused pane downward.',
    bind('mod+-'),
    bind('mod+shift+d', 'mac'),
    bind('mod+shift+e', 'non-mac'),
  ),
  define('pane.close', 'Panes', 'Close pane', 'Close the focused pane.', bind('mod+shift+w')),
  define('pane.zoom', 'Panes', 'Zoom pane', 'Toggle the focused pane to fill the workspace.', bind('mod+shift+Enter')),
  define(
    'pane.resizeLeft',
    'Panes',
    'Shrink pane width',
    'Resize the focused pane toward the left.',
    bind('mod+shift+ArrowLeft'),
  ),
  define(
    'pane.resizeRight',
    'Panes',
    'Grow pane width',
    'Resize the focused pane toward the right.',
    bind('mod+shift+ArrowRight'),
  ),
  define('pane.resizeUp', 'Panes', 'Shrink pane height', 'Resize the focused pane upward.', bind('mod+shift+ArrowUp')),
  define(
    'pane.resizeDown',
    'Panes',
    'Grow pane height',
    'Resize the focused pane downward.',
    bind('mod+shift+ArrowDown'),
  ),
];

const kById = new Map(kKeybindingDefinitions.map((definition) => [definition.id, definition]));

export function findDefinition(id: string): KeybindingDefinition | undefined {
  return kById.get(id);
}

export function definitionOf(id: string): KeybindingDefinition {
  const definition = kById.get(id);
  if (definition === undefined) throw new Error(`Unknown keybinding action: ${id}`);
  return definition;
}

export const kGlobalActionIds = kKeybindingDefinitions.filter((d) => d.group === 'Global').map((d) => d.id);
// Everything the workspace key handler watches: workspaces, profiles and panes, in registry order.
export const kWorkspaceActionIds = kKeybindingDefinitions.filter((d) => d.group !== 'Global').map((d) => d.id);
