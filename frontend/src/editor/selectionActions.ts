// The editor's four selection actions and what each hands on: the selected text with its file,
// lines and language. A selection of only blanks does nothing.

export type SelectionActionId = 'tavro.inlineEdit' | 'tavro.explainCode' | 'tavro.improveCode' | 'tavro.addToChat';

export interface SelectionActionSpec {
  id: SelectionActionId;
  label: string;
  // Letter with Ctrl/Cmd (and Shift when marked).
  key: 'K' | 'E' | 'I' | 'C';
  shift: boolean;
  order: number;
}

export const kSelectionActions: SelectionActionSpec[] = [
  { id: 'tavro.inlineEdit', label: 'Edit with AI', key: 'K', shift: false, order: 1.4 },
  { id: 'tavro.explainCode', label: 'Explain Code', key: 'E', shift: true, order: 1.5 },
  { id: 'tavro.improveCode', label: 'Improve Code', key: 'I', shift: true, order: 1.6 },
  { id: 'tavro.addToChat', label: 'Add to Chat', key: 'C', shift: true, order: 1.7 },
];

export interface SelectionRange {
  startLineNumber: number;
  startColumn: number;
  endLineNumber: number;
  endColumn: number;
}

// What an action reads of the editor; the real one is Monaco's.
export interface SelectionSource<E = unknown> {
  getSelection: () => SelectionRange | null;
  getModel: () => { getValueInRange: (range: SelectionRange) => string; getLanguageId: () => string; uri: { path: string; toString: () => string } } | null;
  editor: E;
}

export interface SelectionPayload<E = unknown> {
  text: string;
  filePath: string;
  startLine: number;
  endLine: number;
  language: string;
  selection: SelectionRange;
  editor: E;
}

export function selectionPayload<E>(source: SelectionSource<E>): SelectionPayload<E> | null {
  const selection = source.getSelection();
  const model = source.getModel();
  if (selection === null || model === null) return null;
  const text = model.getValueInRange(selection);
  if (text.trim() === '') return null;
  return {
    text,
    filePath: model.uri.path || model.uri.toString(),
    startLine: selection.startLineNumber,
    endLine: selection.endLineNumber,
    language: model.getLanguageId(),
    selection,
    editor: source.editor,
  };
}

type Handler = (payload: SelectionPayload<never>) => void;
const gHandlers = new Map<SelectionActionId, Handler>();

// The editor panel registers what each action does; the last registration wins.
export function setSelectionHandler<E>(id: SelectionActionId, handler: ((payload: SelectionPayload<E>) => void) | null): void {
  if (handler === null) gHandlers.delete(id);
  else gHandlers.set(id, handler as unknown as Handler);
}

export function runSelectionAction<E>(id: SelectionActionId, source: SelectionSource<E>): boolean {
  const payload = selectionPayload(source);
  const handler = gHandlers.get(id);
  if (payload === null || handler === undefined) return false;
  handler(payload as unknown as SelectionPayload<never>);
  return true;
}

// The pending action the chat's selection store keeps for each.
export const kChatActions = {
  'tavro.addToChat': 'add-to-chat',
  'tavro.explainCode': 'explain',
  'tavro.improveCode': 'improve',
} as const;
