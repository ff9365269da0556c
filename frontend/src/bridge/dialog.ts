// The desktop's file, folder and message dialogs. The shell draws them modal to this window and
// answers once the user has chosen: a path, several paths or null for the choosers, the pressed
// button for a message. Outside the desktop the browser's alert and confirm stand in for message
// dialogs; there is no file chooser there.
import type { Invoke } from './native';
import { invoke as nativeInvoke, isDesktop, needsDesktopError } from './invoke';

export interface DialogFilter {
  name: string;
  /** Without the dot: "png", "tar.gz"; "*" for every file. Matched in any letter case. */
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  /** A folder to start in, or a file to preselect. */
  defaultPath?: string;
  directory?: boolean;
  multiple?: boolean;
  filters?: DialogFilter[];
  canCreateDirectories?: boolean;
}

export interface SaveDialogOptions {
  title?: string;
  /** A folder to start in, a proposed name, or both as one path. */
  defaultPath?: string;
  filters?: DialogFilter[];
  canCreateDirectories?: boolean;
}

export type MessageKind = 'info' | 'warning' | 'error';
// Three labelled buttons answer with their labels; closing the dialog answers `cancel`.
export interface ThreeButtons {
  yes: string;
  no: string;
  cancel: string;
}
export type MessageButtons = 'Ok' | 'OkCancel' | 'YesNo' | ThreeButtons;

export interface MessageOptions {
  title?: string;
  kind?: MessageKind;
  buttons?: MessageButtons;
  /** Replaces "OK" / "Yes"; the button then answers with this label. */
  okLabel?: string;
  /** Replaces "Cancel" / "No"; the button then answers with this label. */
  cancelLabel?: string;
}

export type QuestionOptions = Omit<MessageOptions, 'buttons'>;

export interface FolderOptions {
  title?: string;
  defaultPath?: string;
}

export interface Dialogs {
  open(options: OpenDialogOptions & { multiple: true }): Promise<string[] | null>;
  open(options?: OpenDialogOptions & { multiple?: false }): Promise<string | null>;
  open(options: OpenDialogOptions): Promise<string | string[] | null>;
  save(options?: SaveDialogOptions): Promise<string | null>;
  /** Resolves with the pressed button: "Ok", "Cancel", "Yes", "No" or a custom label. */
  message(text: string, options?: MessageOptions | string): Promise<string>;
  /** Yes / No; true for Yes. */
  ask(text: string, options?: QuestionOptions | string): Promise<boolean>;
  /** OK / Cancel; true for OK. */
  confirm(text: string, options?: QuestionOptions | string): Promise<boolean>;
  /** The system's folder chooser: the folder's path, or null when the user cancels. */
  pickFolder(options?: FolderOptions): Promise<string | null>;
}

export interface BrowserDialogs {
  alert: (text: string) => void;
  confirm: (text: string) => boolean;
}

const kBrowser: BrowserDialogs = {
  alert: (text) => window.alert(text),
  confirm: (text) => window.confirm(text),
};

const kNoChooser = needsDesktopError('The file dialog');

// JSON drops undefined members anyway; leaving them out keeps the wire exactly what was asked.
function defined(fields: Record<string, unknown>): Record<string, unknown> {
  return Object.fromEntries(Object.entries(fields).filter(([, value]) => value !== undefined));
}

function isPathList(value: unknown): value is string[] {
  return Array.isArray(value) && value.every((item) => typeof item === 'string');
}

function unexpected(command: string, answer: unknown): Error {
  return new Error(`Unexpected answer from ${command}: ${JSON.stringify(answer)}`);
}

function messageOptions(options: MessageOptions | string | undefined): MessageOptions {
  return typeof options === 'string' ? { title: options } : (options ?? {});
}

// The browser's dialogs have no title bar of their own, so the title leads the text.
function browserText(text: string, title: string | undefined): string {
  return title ? `${title}\n\n${text}` : text;
}

// `resolveInvoke` is asked on every call, so a page that loads before the bridge still reaches the
// shell later; null means a plain browser.
export function createDialogs(resolveInvoke: () => Invoke | null, browser: BrowserDialogs = kBrowser): Dialogs {
  async function open(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
    const invoke = resolveInvoke();
    if (!invoke) throw kNoChooser;
    const command = 'plugin:dialog|open';
    const answer = await invoke<unknown>(command, defined({ ...options }));
    if (answer === null || typeof answer === 'string' || isPathList(answer)) return answer;
    throw unexpected(command, answer);
  }

  async function save(options: SaveDialogOptions = {}): Promise<string | null> {
    const invoke = resolveInvoke();
    if (!invoke) throw kNoChooser;
    const command = 'plugin:dialog|save';
    const answer = await invoke<unknown>(command, defined({ ...options }));
    if (answer === null || typeof answer === 'string') return answer;
    throw unexpected(command, answer);
  }

  async function message(text: string, options?: MessageOptions | string): Promise<string> {
    const opts = messageOptions(options);
    const invoke = resolveInvoke();
    if (!invoke && typeof opts.buttons === 'object') {
      // The browser has two buttons: OK takes the first choice, Cancel the way out.
      return browser.confirm(browserText(text, opts.title)) ? opts.buttons.yes : opts.buttons.cancel;
    }
    if (!invoke) {
      if (opts.buttons === 'OkCancel' || opts.buttons === 'YesNo') {
        const accepted = browser.confirm(browserText(text, opts.title));
        if (accepted) return opts.okLabel ?? (opts.buttons === 'YesNo' ? 'Yes' : 'Ok');
        return opts.cancelLabel ?? (opts.buttons === 'YesNo' ? 'No' : 'Cancel');
      }
      browser.alert(browserText(text, opts.title));
      return opts.okLabel ?? 'Ok';
    }
    const command = 'plugin:dialog|message';
    const answer = await invoke<unknown>(command, defined({ message: text, ...opts }));
    if (typeof answer === 'string') return answer;
    throw unexpected(command, answer);
  }

  async function question(
    text: string,
    options: QuestionOptions | string | undefined,
    buttons: 'OkCancel' | 'YesNo',
  ): Promise<boolean> {
    const opts = messageOptions(options);
    const answer = await message(text, { ...opts, buttons });
    return answer === (opts.okLabel ?? (buttons === 'YesNo' ? 'Yes' : 'Ok'));
  }

  return {
    open: open as Dialogs['open'],
    save,
    message,
    ask: (text, options) => question(text, options, 'YesNo'),
    confirm: (text, options) => question(text, options, 'OkCancel'),
    pickFolder: async (options = {}) => {
      const answer = await open({ ...options, directory: true, multiple: false });
      return typeof answer === 'string' ? answer : null;
    },
  };
}

// The page's dialogs, through the live bridge.
export const { open, save, message, ask, confirm, pickFolder } = createDialogs(() =>
  isDesktop() ? nativeInvoke : null,
);
