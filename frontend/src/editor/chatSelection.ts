// The code the editor hands the chat: shown above the composer and sent with the next message.
import { createStore } from 'zustand/vanilla';

export type ChatSelectionAction = 'add-to-chat' | 'explain' | 'improve';

export interface EditorChatSelection {
  text: string;
  filePath: string;
  startLine: number;
  endLine: number;
  language: string;
  action: ChatSelectionAction;
}

export interface ChatSelectionState {
  selection: EditorChatSelection | null;
  setSelection: (selection: EditorChatSelection) => void;
  clear: () => void;
}

export const createChatSelectionStore = () =>
  createStore<ChatSelectionState>()((set) => ({
    selection: null,
    setSelection: (selection) => set({ selection }),
    clear: () => set({ selection: null }),
  }));

export type ChatSelectionStore = ReturnType<typeof createChatSelectionStore>;

export function selectionTitle(selection: EditorChatSelection): string {
  const name = selection.filePath === '' ? 'selection' : selection.filePath;
  return `Context from ${name} (lines ${selection.startLine}-${selection.endLine})`;
}

// The prompt the model receives; the stored message keeps what was typed.
export function promptWithSelection(prompt: string, selection: EditorChatSelection | null): string {
  if (selection === null) return prompt;
  return `${selectionTitle(selection)}:\n\`\`\`\n${selection.text}\n\`\`\`\n\n${prompt}`;
}
