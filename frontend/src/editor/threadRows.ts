// The editor sessions as rows of the thread list, grouped under their folder.
import type { ThreadSummary } from '../core/threadStore';
import type { EditorSession } from './tabStore';

export function editorThreadRows(sessions: EditorSession[]): ThreadSummary[] {
  return sessions.map((session) => ({
    id: session.id,
    kind: 'editor',
    title: session.label,
    status: 'idle',
    projectRoot: session.cwd,
    cwd: session.cwd,
    timestamp: session.lastActiveAt,
  }));
}

// The question before an editor row with unsaved tabs is archived.
export function unsavedQuestion(session: EditorSession): string | null {
  const unsaved = session.tabs.filter((tab) => tab.isDirty).length;
  return unsaved === 0 ? null : `${session.label} has ${unsaved} unsaved file(s). Close anyway? Changes will be lost.`;
}
