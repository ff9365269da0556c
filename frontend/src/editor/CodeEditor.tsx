// One Monaco editor in its container. The panel keeps it mounted across text tabs and feeds each
// tab's path and text in; the model of a file is found by its file URI, so a file shown twice
// shares one model, and only a model made here is disposed of.
import { useEffect, useRef } from 'react';
import { initMonaco, kEditorOptions, monaco } from './monaco';
import { languageForPath } from './fileTypes';
import { editorSettingsOptions, editorThemeFor, kDefaultEditorSettings, type EditorSettings } from './editorConfig';
import { usePageAppearance } from './pageAppearance';
import { kSelectionActions, runSelectionAction, type SelectionActionId } from './selectionActions';

export interface SavedSnapshot {
  path: string;
  text: string;
  counter: number;
}

export interface CodeEditorProps {
  filePath: string | null;
  text: string;
  savedText?: string | null;
  language?: string;
  theme?: string;
  readOnly?: boolean;
  active?: boolean;
  saved?: SavedSnapshot | null;
  // The Editor section's font size, tab size and wrap, applied live.
  settings?: EditorSettings;
  onChange?: (text: string) => void;
  onDirty?: (dirty: boolean) => void;
}

let gActionsRegistered = false;

function registerSelectionActions(): void {
  if (gActionsRegistered) return;
  gActionsRegistered = true;
  for (const action of kSelectionActions) {
    const letter = monaco.KeyCode[`Key${action.key}` as keyof typeof monaco.KeyCode] as number;
    monaco.editor.addEditorAction({
      id: action.id,
      label: action.label,
      keybindings: [monaco.KeyMod.CtrlCmd | (action.shift ? monaco.KeyMod.Shift : 0) | letter],
      contextMenuGroupId: 'navigation',
      contextMenuOrder: action.order,
      precondition: 'editorHasSelection',
      run: (editor) => {
        runSelectionAction(action.id as SelectionActionId, {
          getSelection: () => editor.getSelection(),
          getModel: () => editor.getModel(),
          editor,
        });
      },
    });
  }
}

function modelFor(path: string | null, text: string, language: string): { model: monaco.editor.ITextModel; owned: boolean } {
  if (path === null) return { model: monaco.editor.createModel(text, language), owned: true };
  const uri = monaco.Uri.file(path);
  const existing = monaco.editor.getModel(uri);
  if (existing !== null) {
    if (existing.getValue() !== text) existing.setValue(text);
    return { model: existing, owned: false };
  }
  return { model: monaco.editor.createModel(text, language, uri), owned: true };
}

export function CodeEditor(props: CodeEditorProps) {
  const container = useRef<HTMLDivElement>(null);
  const editorRef = useRef<monaco.editor.IStandaloneCodeEditor | null>(null);
  const owned = useRef(new Set<monaco.editor.ITextModel>());
  const baseline = useRef(props.savedText ?? props.text);
  const latest = useRef(props);
  latest.current = props;
  // Without a theme of its own the editor follows the page's appearance, live.
  const appearance = usePageAppearance();
  const theme = props.theme ?? editorThemeFor(appearance);
  const themeRef = useRef(theme);
  themeRef.current = theme;

  const emitDirty = (text: string) => latest.current.onDirty?.(text !== baseline.current);

  // Made once; the effects below feed it.
  useEffect(() => {
    const element = container.current;
    if (element === null) return;
    initMonaco();
    const { filePath, text, language, readOnly } = latest.current;
    const { model, owned: made } = modelFor(filePath, text, language ?? languageForPath(filePath));
    if (made) owned.current.add(model);
    const applied = editorSettingsOptions(latest.current.settings ?? kDefaultEditorSettings);
    model.updateOptions({ tabSize: applied.tabSize, insertSpaces: true });
    const editor = monaco.editor.create(element, {
      ...kEditorOptions,
      ...applied,
      model,
      theme: themeRef.current,
      readOnly: readOnly === true,
    });
    editorRef.current = editor;
    registerSelectionActions();
    const changes = editor.onDidChangeModelContent(() => {
      const value = editor.getValue();
      latest.current.onChange?.(value);
      emitDirty(value);
    });
    const models = owned.current;
    return () => {
      changes.dispose();
      editor.dispose();
      editorRef.current = null;
      for (const made of models) made.dispose();
      models.clear();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // A new path: its own model (found by URI or made) and its language.
  useEffect(() => {
    const editor = editorRef.current;
    if (editor === null) return;
    const language = props.language ?? languageForPath(props.filePath);
    const current = editor.getModel();
    const wanted = props.filePath === null ? null : monaco.Uri.file(props.filePath).toString();
    if (current === null || (wanted !== null && current.uri.toString() !== wanted)) {
      const { model, owned: made } = modelFor(props.filePath, props.text, language);
      if (made) owned.current.add(model);
      model.updateOptions({ tabSize: editorSettingsOptions(latest.current.settings ?? kDefaultEditorSettings).tabSize, insertSpaces: true });
      editor.setModel(model);
    } else {
      monaco.editor.setModelLanguage(current, language);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.filePath, props.language]);

  // The text and the saved text: the model takes the text when it differs, the baseline the saved text.
  useEffect(() => {
    const model = editorRef.current?.getModel();
    if (model === null || model === undefined) return;
    if (model.getValue() !== props.text) model.setValue(props.text);
    baseline.current = props.savedText ?? props.text;
    emitDirty(model.getValue());
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.text, props.savedText, props.filePath]);

  useEffect(() => {
    const saved = props.saved;
    const model = editorRef.current?.getModel();
    if (saved === null || saved === undefined || model === null || model === undefined) return;
    if (saved.path !== props.filePath || saved.text !== model.getValue()) return;
    baseline.current = saved.text;
    latest.current.onDirty?.(false);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.saved?.counter]);

  useEffect(() => {
    editorRef.current?.updateOptions({ readOnly: props.readOnly === true });
  }, [props.readOnly]);
  const { fontSize, tabSize, wordWrap } = editorSettingsOptions(props.settings ?? kDefaultEditorSettings);
  useEffect(() => {
    const editor = editorRef.current;
    if (editor === null) return;
    editor.updateOptions({ fontSize, wordWrap });
    editor.getModel()?.updateOptions({ tabSize, insertSpaces: true });
  }, [fontSize, tabSize, wordWrap]);
  useEffect(() => {
    monaco.editor.setTheme(theme);
  }, [theme]);
  useEffect(() => {
    if (props.active !== true || props.readOnly === true) return;
    const frame = requestAnimationFrame(() => editorRef.current?.focus());
    return () => cancelAnimationFrame(frame);
  }, [props.active, props.readOnly]);

  // Focus that lands on the frame itself goes on to the text. Focus that bubbles up from inside (the
  // context menu's own element, the find widget) stays where it is: taking it back would close them.
  return (
    <div
      className="code-editor"
      ref={container}
      tabIndex={-1}
      onFocus={(event) => {
        if (event.target === event.currentTarget) editorRef.current?.focus();
      }}
      data-testid="code-editor"
    />
  );
}

export function editorOf(value: unknown): monaco.editor.IStandaloneCodeEditor {
  return value as monaco.editor.IStandaloneCodeEditor;
}
