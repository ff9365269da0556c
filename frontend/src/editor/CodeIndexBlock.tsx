// The editor's code index block: the open project's index status, "Start Indexing" with the
// estimate before anything is sent, the progress of a run and the files it could not index.
import { useStore } from 'zustand';
import type { StoreApi } from 'zustand/vanilla';

// What the block reads of the search area's code index.
export interface CodeIndexView {
  projectPath: string | null;
  status: { total_chunks: number; total_files: number; last_indexed: number | null } | 'absent' | null;
  progress: {
    phase: 'idle' | 'discovering' | 'estimating' | 'estimated' | 'indexing' | 'complete' | 'cancelled';
    totalFiles: number;
    processedFiles: number;
    totalChunks: number;
    processedChunks: number;
    currentFile: string | null;
    estimatedTokens: number;
  };
  estimate: { files: number; chunks: number; tokens: number; costUsd: number } | null;
  failures: { file: string; message: string }[];
  error: string | null;
}

export interface CodeIndexPort {
  store: StoreApi<CodeIndexView>;
  prepare: () => Promise<void>;
  proceed: () => Promise<void>;
  cancel: () => void;
}

const count = (n: number) => n.toLocaleString('en-US');

function statusText(status: CodeIndexView['status']): string {
  if (status === null) return 'Reading the index…';
  if (status === 'absent') return 'Not indexed yet.';
  const when = status.last_indexed === null ? '' : ` · last indexed ${new Date(status.last_indexed).toLocaleString()}`;
  return `${count(status.total_files)} files · ${count(status.total_chunks)} chunks${when}`;
}

export function CodeIndexBlock({ index }: { index: CodeIndexPort }) {
  const state = useStore(index.store);
  if (state.projectPath === null) return null;
  const { progress, estimate } = state;
  const busy = progress.phase === 'discovering' || progress.phase === 'estimating' || progress.phase === 'indexing';
  return (
    <aside className="code-index-block" data-testid="code-index" aria-label="Code index">
      <div className="code-index-row">
        <span className="code-index-title">Code index</span>
        <span className="code-index-status" data-testid="code-index-status">
          {statusText(state.status)}
        </span>
        {!busy && estimate === null ? (
          <button type="button" className="button" data-testid="code-index-start" onClick={() => void index.prepare()}>
            Start Indexing
          </button>
        ) : null}
      </div>
      {progress.phase === 'discovering' || progress.phase === 'estimating' ? (
        <p className="code-index-progress" role="status">
          {progress.phase === 'discovering' ? 'Finding the project’s source files…' : `Estimating ${count(progress.totalFiles)} files…`}
        </p>
      ) : null}
      {estimate !== null ? (
        <div className="code-index-estimate" data-testid="code-index-estimate">
          <p>
            {count(estimate.files)} files in {count(estimate.chunks)} chunks, about {count(estimate.tokens)} tokens: about $
            {estimate.costUsd.toFixed(3)} of embeddings from your VezarEvezu.
          </p>
          <button type="button" className="button primary" data-testid="code-index-proceed" onClick={() => void index.proceed()}>
            Index
          </button>
          <button type="button" className="button" onClick={() => index.cancel()}>
            Cancel
          </button>
        </div>
      ) : null}
      {progress.phase === 'indexing' ? (
        <div className="code-index-progress" role="status" data-testid="code-index-progress">
          <progress max={Math.max(1, progress.totalFiles)} value={progress.processedFiles} aria-label="Files indexed" />
          <span>
            {count(progress.processedFiles)} of {count(progress.totalFiles)} files, {count(progress.processedChunks)} chunks
            {progress.currentFile ? ` · ${progress.currentFile}` : ''}
          </span>
          <button type="button" className="button" onClick={() => index.cancel()}>
            Cancel
          </button>
        </div>
      ) : null}
      {progress.phase === 'cancelled' ? <p className="code-index-progress">Indexing stopped; the files done so far stay indexed.</p> : null}
      {state.error !== null ? (
        <p className="code-index-error" role="alert">
          {state.error}
        </p>
      ) : null}
      {state.failures.length > 0 ? (
        <details className="code-index-failures">
          <summary>
            {count(state.failures.length)} {state.failures.length === 1 ? 'file was' : 'files were'} not indexed
          </summary>
          <ul>
            {state.failures.map((failure) => (
              <li key={failure.file}>
                {failure.file}: {failure.message}
              </li>
            ))}
          </ul>
        </details>
      ) : null}
    </aside>
  );
}
