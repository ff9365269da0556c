// "Edit with AI": an instruction for the selected code, the model's answer streamed in as a line
// comparison, then accepted into the editor as one edit or rejected.
import { useEffect, useRef, useState } from 'react';
import type { editor as MonacoEditor } from 'monaco-editor/editor/editor.api';
import { monaco } from './monaco';
import { answerCode, inlineEditPrompt, lineDiff } from './inlineEdit';
import type { SelectionPayload } from './selectionActions';

export type InlineEditRequest = SelectionPayload<MonacoEditor.IStandaloneCodeEditor>;

// The chat's model layer: the active provider and model, streamed.
export type StreamEdit = (prompt: string) => AsyncIterable<string>;

export function InlineEditPopover({ request, stream, onDone }: { request: InlineEditRequest; stream: StreamEdit; onDone: () => void }) {
  const { editor, selection } = request;
  const root = useRef<HTMLDivElement>(null);
  const input = useRef<HTMLInputElement>(null);
  const reading = useRef<{ stopped: boolean } | null>(null);
  const [instruction, setInstruction] = useState('');
  const [result, setResult] = useState('');
  const [generating, setGenerating] = useState(false);
  const [ended, setEnded] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const position = (() => {
    const top = editor.getTopForLineNumber(selection.startLineNumber) - editor.getScrollTop() + editor.getOption(monaco.editor.EditorOption.lineHeight);
    const left = editor.getOffsetForColumn(selection.startLineNumber, selection.startColumn) - editor.getScrollLeft();
    return { top: top + 8, left: Math.max(20, left) };
  })();

  const close = (accepted: string | null) => {
    if (reading.current !== null) reading.current.stopped = true;
    if (accepted !== null) {
      editor.pushUndoStop();
      editor.executeEdits('tavro.inlineEdit', [{ range: selection, text: accepted, forceMoveMarkers: true }]);
      editor.pushUndoStop();
    }
    onDone();
    editor.focus();
  };

  useEffect(() => {
    input.current?.focus();
    let armed = false;
    const timer = setTimeout(() => (armed = true), 100);
    const onDown = (event: MouseEvent) => {
      if (armed && root.current !== null && !root.current.contains(event.target as Node)) close(null);
    };
    document.addEventListener('mousedown', onDown, true);
    return () => {
      clearTimeout(timer);
      document.removeEventListener('mousedown', onDown, true);
      if (reading.current !== null) reading.current.stopped = true;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const generate = async () => {
    if (generating || instruction.trim() === '') return;
    const token = { stopped: false };
    reading.current = token;
    setGenerating(true);
    setEnded(false);
    setError(null);
    setResult('');
    let answer = '';
    try {
      for await (const chunk of stream(inlineEditPrompt(request.language, request.text, instruction))) {
        if (token.stopped) return;
        answer += chunk;
        setResult(answerCode(answer));
      }
      setEnded(true);
    } catch (failure) {
      if (!token.stopped) setError(failure instanceof Error && failure.message !== '' ? failure.message : 'Failed to generate code');
    } finally {
      if (!token.stopped) setGenerating(false);
    }
  };

  return (
    <div
      ref={root}
      className="inline-edit"
      role="dialog"
      aria-label="Edit with AI"
      style={{ top: position.top, left: position.left }}
      onKeyDown={(event) => {
        if (event.key === 'Escape') {
          event.preventDefault();
          close(null);
        }
      }}
    >
      <div className="inline-edit-row">
        <input
          ref={input}
          value={instruction}
          placeholder="Describe the change (e.g., 'make this async')"
          onChange={(event) => setInstruction(event.target.value)}
          onKeyDown={(event) => {
            if (event.key === 'Enter' && !event.shiftKey) {
              event.preventDefault();
              void generate();
            }
          }}
        />
        <button type="button" disabled={generating || instruction.trim() === ''} onClick={() => void generate()}>
          {generating ? 'Generating...' : 'Generate'}
        </button>
        <button type="button" aria-label="Close" onClick={() => close(null)}>
          x
        </button>
      </div>
      <pre className="inline-edit-diff" data-testid="inline-edit-diff">
        {result === ''
          ? generating
            ? 'Generating...'
            : 'No changes yet'
          : lineDiff(request.text, result).map((line, index) => (
              <div key={index} className={`diff-${line.kind}`}>
                {line.kind === 'removed' ? '-' : line.kind === 'added' ? '+' : ' '}
                {line.text}
              </div>
            ))}
      </pre>
      {error !== null ? <p className="viewer-error">{error}</p> : null}
      <div className="inline-edit-row">
        {ended && result !== '' ? (
          <>
            <button type="button" onClick={() => close(result)}>
              Accept
            </button>
            <button type="button" onClick={() => close(null)}>
              Reject
            </button>
          </>
        ) : (
          <button type="button" onClick={() => close(null)}>
            Cancel
          </button>
        )}
      </div>
    </div>
  );
}
