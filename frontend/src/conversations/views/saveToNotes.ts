// Save to Notes: the transcript goes to the vendor's notes publisher; a timed-out save is tried twice
// more, later, because the notes service answers 408 while it is cold.
import type { FetchFunction } from '../../api/apiFetch';
import { noteIdOf } from './messageList';

// The notes web application, fixed at build time like the API base.
export const kNotesWebBase: string = import.meta.env.VITE_TAVRO_NOTES_URL || 'https://notes.tavro.ai';

export const kNotesRetryDelaysMs = [10_000, 20_000] as const;

export interface SaveToNotesDeps {
  fetch: FetchFunction;
  apiBase: string;
  notesWebBase: string;
  openUrl: (url: string) => Promise<void>;
  alert: (text: string) => void;
  sleep?: (ms: number) => Promise<void>;
  log?: (message: string, error: unknown) => void;
}

const pause = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

function timedOut(status: number, reply: unknown): boolean {
  if (status === 408) return true;
  return typeof reply === 'object' && reply !== null && (reply as { status?: unknown }).status === 408;
}

function localDate(now: Date): string {
  const pad = (value: number) => String(value).padStart(2, '0');
  return `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
}

async function postNote(deps: SaveToNotesDeps, body: string): Promise<unknown> {
  const sleep = deps.sleep ?? pause;
  for (let attempt = 0; ; attempt += 1) {
    const response = await deps.fetch(`${deps.apiBase}/publishers/tavro-notes/notes`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body,
    });
    const reply: unknown = await response.json().catch(() => null);
    if (timedOut(response.status, reply)) {
      const delay = kNotesRetryDelaysMs[attempt];
      if (delay === undefined) throw new Error('Tavro Notes timed out');
      await sleep(delay);
      continue;
    }
    if (!response.ok) throw new Error(`Notes API returned ${response.status}`);
    return reply;
  }
}

// `transcript` already carries its heading, export line and rule.
// `title` names the note, before its date.
export async function saveToNotes(deps: SaveToNotesDeps, transcript: string, now = new Date(), title = 'Chat History'): Promise<void> {
  try {
    const reply = await postNote(
      deps,
      JSON.stringify({ title: `${title} - ${localDate(now)}`, content: transcript, format: 'markdown' }),
    );
    const id = noteIdOf(reply);
    if (id === null) {
      deps.alert('Note saved to Tavro Notes but the URL could not be opened.');
      return;
    }
    await deps.openUrl(`${deps.notesWebBase}/notes/${encodeURIComponent(id)}`);
  } catch (error) {
    (deps.log ?? console.error)('[ChatHeader] Failed to save to Tavro Notes:', error);
    deps.alert('Failed to save to Tavro Notes. Are you logged in?');
  }
}
