// Rewinding a Claude Code thread's files to the checkpoint of one of its user messages: the dry
// run's preview, then the confirmation. The conversation itself stays as it is.
import { useRef, useState } from 'react';
import { AlertDialog } from '../frame/components/Dialog';
import type { AgentStore } from './agentStore';

export interface RewindPreview {
  canRewind: boolean;
  filesChanged?: string[];
  insertions?: number | null;
  deletions?: number | null;
  error?: string | null;
}

const messageOf = (error: unknown) => (error instanceof Error && error.message ? error.message : String(error));

export function previewOf(answer: unknown): RewindPreview {
  const record = (typeof answer === 'object' && answer !== null ? answer : {}) as Record<string, unknown>;
  const count = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : null);
  return {
    canRewind: record.canRewind === true,
    filesChanged: Array.isArray(record.filesChanged) ? record.filesChanged.filter((f): f is string => typeof f === 'string') : [],
    insertions: count(record.insertions),
    deletions: count(record.deletions),
    error: typeof record.error === 'string' && record.error ? record.error : null,
  };
}

// The preview for one message: the thread's session, resumed first when none serves it.
export async function prepareRewindPreview(
  agents: Pick<AgentStore, 'getSessionForConversation' | 'resumeAgentConversation' | 'previewFileRewind'>,
  threadId: string,
  projectRoot: string | null,
  messageId: string,
): Promise<{ sessionId: string | null; preview: RewindPreview }> {
  let session = agents.getSessionForConversation(threadId);
  if (!session) {
    await agents.resumeAgentConversation(threadId, projectRoot, { initiatedByUser: true });
    session = agents.getSessionForConversation(threadId);
    if (session?.info.agentType !== 'claude-code') {
      return { sessionId: null, preview: { canRewind: false, error: 'The saved Claude session could not be resumed.' } };
    }
  }
  const sessionId = session.info.id;
  try {
    return { sessionId, preview: previewOf(await agents.previewFileRewind(sessionId, messageId)) };
  } catch (error) {
    return { sessionId, preview: { canRewind: false, error: messageOf(error) } };
  }
}

export function FileRewindDialog(props: { preview: RewindPreview; onCancel: () => void; onConfirm: () => Promise<void> }) {
  const { preview } = props;
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const cancelRef = useRef<HTMLButtonElement>(null);
  const confirmRef = useRef<HTMLButtonElement>(null);
  const runningRef = useRef(false);
  const cancel = () => {
    if (!runningRef.current) props.onCancel();
  };
  const confirm = async () => {
    if (runningRef.current || !preview.canRewind) return;
    runningRef.current = true;
    setRunning(true);
    setError(null);
    try {
      await props.onConfirm();
    } catch (failure) {
      setError(messageOf(failure));
      runningRef.current = false;
      setRunning(false);
    }
  };
  const files = preview.filesChanged ?? [];
  const known = typeof preview.insertions === 'number' || typeof preview.deletions === 'number';
  return (
    <AlertDialog
      title="Rewind Claude's file changes?"
      heading="h3"
      onClose={cancel}
      backdropCloses
      initialFocus={preview.canRewind ? confirmRef : cancelRef}
      overlayTestId="file-rewind-backdrop"
      testId="file-rewind-dialog"
    >
      <p>Files will return to their state at this message. The conversation stays exactly where it is.</p>
      {preview.canRewind ? (
        <>
          <p>{`${files.length} ${files.length === 1 ? 'file' : 'files'} will change`}</p>
          {known ? <p>{`+${preview.insertions ?? 0} / −${preview.deletions ?? 0}`}</p> : null}
          <ul className="file-rewind-files">
            {files.map((file) => (
              <li key={file}>{file}</li>
            ))}
          </ul>
          <p className="hint">
            Only edits made through Claude's Write, Edit, and NotebookEdit tools are tracked. Shell commands, directory moves, most subagent edits, and
            unsafe linked files may not be included.
          </p>
        </>
      ) : (
        <p role="alert">{preview.error || 'Claude cannot rewind this checkpoint.'}</p>
      )}
      {error ? <p role="alert">{error}</p> : null}
      <div className="modal-actions">
        <button type="button" ref={cancelRef} disabled={running} onClick={cancel}>
          Cancel
        </button>
        <button type="button" ref={confirmRef} disabled={!preview.canRewind || running} onClick={() => void confirm()}>
          {running ? 'Rewinding…' : 'Rewind files'}
        </button>
      </div>
    </AlertDialog>
  );
}
