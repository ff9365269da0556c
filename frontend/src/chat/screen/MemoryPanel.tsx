// What a reply remembered: the row under it, and the panel that says which memories were offered to
// it and lets the user forget one, keep one out of this answer, correct it, or undo what the turn
// captured. Every change goes through the chat's memory port, and the message's record changes only
// once the service took it.
import { createContext, useContext, useState } from 'react';
import type { ChatMessage, MemoryEntry, MessageMemory } from '../../conversations/messages';
import type { MessageMemoryPort } from '../sources';

export interface MessageMemoryTarget {
  // Null while the memory area is not bound: the row shows, its actions say why they cannot run.
  port: () => MessageMemoryPort | null;
  // Puts the changed message in the store and stores it.
  save: (message: ChatMessage) => Promise<void>;
}

export const MessageMemoryContext = createContext<MessageMemoryTarget | null>(null);

export const kMemoryUnavailable = 'Memory is not available yet: sign in to Tavro and turn memory on in Settings → Memory.';
const kExplanation =
  'These memories were retrieved and made available (injected into context) for this answer. The model may or may not have drawn on them.';

const isRecord = (value: unknown): value is Record<string, unknown> => typeof value === 'object' && value !== null && !Array.isArray(value);

// The entries a stored record holds that can be shown; anything else in it is kept, never shown.
function entries(value: unknown): MemoryEntry[] {
  if (!Array.isArray(value)) return [];
  return (value as unknown[]).filter((entry): entry is MemoryEntry => isRecord(entry) && typeof entry.summary === 'string');
}

export interface MemoryView {
  used: MemoryEntry[];
  captured: MemoryEntry[];
  undone: boolean;
  notice: string | null;
}

export function memoryView(record: unknown): MemoryView | null {
  if (!isRecord(record)) return null;
  const used = entries(record.used);
  const captured = entries(record.captured);
  const notice = typeof record.notice === 'string' && record.notice !== '' ? record.notice : null;
  return { used, captured, undone: record.captureStatus === 'undone', notice };
}

function confidenceText(value: unknown): string | null {
  if (typeof value !== 'number' || !Number.isFinite(value) || value < 0) return null;
  return `confidence ${Math.round(value <= 1 ? value * 100 : value)}%`;
}

function recencyText(value: unknown): string | null {
  if (typeof value !== 'string' && typeof value !== 'number') return null;
  const date = new Date(value);
  return Number.isNaN(date.getTime()) ? String(value) : date.toLocaleDateString();
}

const sourceText = (value: unknown) => (typeof value === 'string' && value !== '' ? `source ${value}` : null);

// The record with the memories a change dropped and its notice; whatever else it held stays.
function changedRecord(message: ChatMessage, change: { drop?: string; notice: string; undone?: boolean; suppressed?: unknown }): MessageMemory {
  const record = (isRecord(message.memory) ? message.memory : {}) as MessageMemory & Record<string, unknown>;
  const used = Array.isArray(record.used) ? record.used : [];
  const next: MessageMemory & Record<string, unknown> = {
    ...record,
    used: change.drop === undefined ? used : used.filter((entry) => !(isRecord(entry) && entry.id === change.drop)),
    notice: change.notice,
  };
  if (change.undone) next.captureStatus = 'undone';
  if (change.suppressed !== undefined) next.suppressed = [...(Array.isArray(record.suppressed) ? record.suppressed : []), change.suppressed];
  return next;
}

type Outcome = { drop?: string; notice: string; undone?: boolean; suppressed?: unknown };

function useMemoryChange(message: ChatMessage) {
  const target = useContext(MessageMemoryContext);
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const run = async (work: (port: MessageMemoryPort) => Promise<Outcome>): Promise<boolean> => {
    const port = target?.port() ?? null;
    if (target === null || port === null) {
      setFailure(kMemoryUnavailable);
      return false;
    }
    setBusy(true);
    setFailure(null);
    try {
      // A failed write leaves the record as it was: only the service's yes changes it.
      const outcome = await work(port);
      await target.save({ ...message, memory: changedRecord(message, outcome) });
      return true;
    } catch (error) {
      setFailure(error instanceof Error && error.message !== '' ? error.message : 'The memory change did not go through. Try again.');
      return false;
    } finally {
      setBusy(false);
    }
  };
  return { run, busy, failure };
}

function CorrectionBox(props: { busy: boolean; onCancel: () => void; onSave: (text: string) => void }) {
  const [text, setText] = useState('');
  return (
    <div className="memory-correction">
      <label>
        Plain-language correction
        <textarea value={text} onChange={(event) => setText(event.target.value)} />
      </label>
      <button type="button" onClick={props.onCancel}>
        Cancel
      </button>
      <button type="button" disabled={props.busy || text.trim() === ''} onClick={() => props.onSave(text)}>
        Save correction
      </button>
    </div>
  );
}

function MemoryItem(props: { memory: MemoryEntry; busy: boolean; correcting: boolean; onCorrect: () => void; onCancel: () => void; act: Actions }) {
  const { memory, act } = props;
  const facts = [confidenceText(memory.confidence), recencyText(memory.recency), sourceText(memory.source)].filter((fact) => fact !== null);
  const id = typeof memory.id === 'string' && memory.id !== '' ? memory.id : null;
  return (
    <li className="memory-item">
      <span className="memory-type">{typeof memory.type === 'string' ? memory.type : 'memory'}</span>
      <p className="memory-summary">{memory.summary}</p>
      {facts.length > 0 ? <p className="memory-facts">{facts.join(' · ')}</p> : null}
      <div className="memory-actions">
        <button type="button" disabled={props.busy} onClick={props.onCorrect}>
          This is wrong
        </button>
        <button type="button" disabled={props.busy || id === null} onClick={() => id !== null && act.suppress(id)}>
          Do not use here
        </button>
        <button type="button" disabled={props.busy || id === null} onClick={() => id !== null && act.forget(id)}>
          Forget
        </button>
      </div>
      {props.correcting ? <CorrectionBox busy={props.busy} onCancel={props.onCancel} onSave={(text) => act.correct(text, [memory])} /> : null}
    </li>
  );
}

interface Actions {
  forget: (id: string) => void;
  suppress: (id: string) => void;
  correct: (text: string, used: MemoryEntry[]) => void;
}

export function MemoryRow({ message }: { message: ChatMessage }) {
  const view = memoryView(message.memory);
  const [open, setOpen] = useState(false);
  // The memory whose correction is being written; "" for the whole answer.
  const [correcting, setCorrecting] = useState<number | '' | null>(null);
  const { run, busy, failure } = useMemoryChange(message);
  if (view === null) return null;
  const act: Actions = {
    forget: (id) => void run(async (port) => (await port.forget(id), { drop: id, notice: 'Forgot that remembered detail.' })),
    suppress: (id) =>
      void run(async () => ({
        drop: id,
        notice: 'This answer will not use that detail.',
        suppressed: { memoryId: id, answerId: message.id, reason: 'operator requested contextual suppression' },
      })),
    correct: (text, used) =>
      void run(async (port) => {
        const outcome = await port.correct({ correction: text, used, answerId: message.id });
        return {
          notice: outcome.notice,
          ...(outcome.droppedMemoryId !== undefined ? { drop: outcome.droppedMemoryId } : {}),
          ...(outcome.suppression !== undefined ? { suppressed: outcome.suppression } : {}),
        };
      }).then((done) => done && setCorrecting(null)),
  };
  const undo = () =>
    void run(async (port) => {
      for (const memory of view.captured) if (typeof memory.id === 'string' && memory.id !== '') await port.forget(memory.id);
      return { notice: 'Removed the memory captured from this turn.', undone: true };
    });
  const count = view.used.length;
  return (
    <div className="memory-row" data-testid="memory-row">
      <div className="memory-row-line">
        <span>{`${count} remembered ${count === 1 ? 'detail' : 'details'} available`}</span>
        <button type="button" aria-expanded={open} onClick={() => setOpen((value) => !value)}>
          Why?
        </button>
        <button
          type="button"
          onClick={() => {
            setOpen(true);
            setCorrecting('');
          }}
        >
          Something is wrong
        </button>
        {view.captured.length > 0 && !view.undone ? (
          <>
            <span className="memory-captured">Remembered for this project</span>
            <button type="button" disabled={busy} onClick={undo}>
              Undo remember
            </button>
          </>
        ) : null}
      </div>
      {view.notice !== null ? (
        <p className="memory-notice" role="status">
          {view.notice}
        </p>
      ) : null}
      {failure !== null ? (
        <p className="memory-failure" role="alert">
          {failure}
        </p>
      ) : null}
      {open ? (
        <section className="memory-panel" aria-label="Memory available to this answer">
          <h4>Memory available to this answer</h4>
          <p>{kExplanation}</p>
          {correcting === '' ? <CorrectionBox busy={busy} onCancel={() => setCorrecting(null)} onSave={(text) => act.correct(text, view.used)} /> : null}
          {view.used.length === 0 ? (
            <p>No remembered details are available for this answer.</p>
          ) : (
            <ul>
              {view.used.map((memory, index) => (
                <MemoryItem
                  key={memory.id ?? index}
                  memory={memory}
                  busy={busy}
                  correcting={correcting === index}
                  onCorrect={() => setCorrecting(index)}
                  onCancel={() => setCorrecting(null)}
                  act={act}
                />
              ))}
            </ul>
          )}
        </section>
      ) : null}
    </div>
  );
}
