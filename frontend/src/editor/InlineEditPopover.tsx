// "Edit with AI": an instruction for the selected code, the model's answer streamed in as a line
// comparison, then accepted into the editor as one edit or rejected.
import { useEffect, useRef, useState } from 'react';
import type { editor as MonacoEditor } from 'monaco-editor/editor/editor.api';
import { AnchoredPopover } from '../frame/components/Popover';
import { answerCode, inlineEditPrompt, lineDiff } from './inlineEdit';
import type { SelectionPayload } from './selectionActions';

export type InlineEditRequest = SelectionPayload<MonacoEditor.IStandaloneCodeEditor>;

// The chat's model layer: the active provider and model, streamed.
export type StreamEdit = (prompt: string) => AsyncIterable<string>;

export function InlineEditPopover({ request, stream, onDone }: { request: InlineEditRequest; stream: StreamEdit; onDone: () => void }) {
  const { editor, selection } = request;
  // A mark under the selection's first line: the popover sits 8 px below it.
  const [anchor, setAnchor] = useState<HTMLSpanElement | null>(null);
  const armed = useRef(false);
  const input = useRef<HTMLInputElement>(null);
  const reading = useRef<{ stopped: boolean; iterator: AsyncIterator<string> | null } | null>(null);
  const [instruction, setInstruction] = useState('');
  const [result, setResult] = useState('');
  const [generating, setGenerating] = useState(false);
  const [ended, setEnded] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const position = (() => {
    // The bottom of the selection's first line is the top of the line after it.
    const top = editor.getTopForLineNumber(selection.startLineNumber + 1) - editor.getScrollTop();
    const left = editor.getOffsetForColumn(selection.startLineNumber, selection.startColumn) - editor.getScrollLeft();
    return { top, left: Math.max(20, left) };
  })();

  // Stops reading the stream, so the model's answer is not read past the close.
  const stopReading = () => {
    const current = reading.current;
    if (current === null) return;
    current.stopped = true;
    void current.iterator?.return?.()?.catch(() => undefined);
  };
  const close = (accepted: string | null) => {
    stopReading();
    if (accepted !== null) {
      editor.pushUndoStop();
      editor.executeEdits('tavro.inlineEdit', [{ range: selection, text: accepted, forceMoveMarkers: true }]);
      editor.pushUndoStop();
    }
    onDone();
    editor.focus();
  };

  // A press outside closes it only from 100 ms after it opened, so the press that opened it does not.
  useEffect(() => {
    const timer = setTimeout(() => (armed.current = true), 100);
    return () => {
      clearTimeout(timer);
      stopReading();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  useEffect(() => {
    if (anchor !== null) input.current?.focus();
  }, [anchor]);

  const generate = async () => {
    if (generating || instruction.trim() === '') return;
    const token: { stopped: boolean; iterator: AsyncIterator<string> | null } = { stopped: false, iterator: null };
    reading.current = token;
    setGenerating(true);
    setEnded(false);
    setError(null);
    setResult('');
    let answer = '';
    try {
      const iterator = stream(inlineEditPrompt(request.language, request.text, instruction))[Symbol.asyncIterator]();
      token.iterator = iterator;
      for (;;) {
        const next = await iterator.next();
        if (token.stopped) return;
        if (next.done === true) break;
        answer += next.value;
        setResult(answerCode(answer));
      }
      setEnded(true);
    } catch (failure) {
      if (!token.stopped) setError(failure instanceof Error && failure.message !== '' ? failure.message : 'Failed to generate code');
    } finally {
      if (!token.stopped) setGenerating(false);
    }
  };

  // Escape and a press outside come from the frame's popover; the focus stays in the surface.
  return (
    <>
      <span ref={setAnchor} className="inline-edit-anchor" data-testid="inline-edit-anchor" style={{ top: position.top, left: position.left }} />
      {anchor !== null ? (
        <AnchoredPopover
          anchor={anchor}
          side="bottom"
          align="start"
          sideOffset={8}
          closeOnFocusOutside={false}
          onOutsidePress={(event) => {
            if (!armed.current) event.preventDefault();
          }}
          onClose={() => close(null)}
        >
          <div className="inline-edit" role="dialog" aria-label="Edit with AI">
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
        </AnchoredPopover>
      ) : null}
    </>
  );
}
