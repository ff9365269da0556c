// The chat run's events as the backend sends them on "orchestrator://event" and
// "orchestrator://transition". Readers check the shape and keep only what the page knows, so a
// changed wire fails loudly here instead of showing half a reply.

export const kOrchestratorEvent = 'orchestrator://event';
export const kTransitionEvent = 'orchestrator://transition';

export type WorkerEvent =
  | { type: 'content'; text: string }
  | { type: 'thinking'; text: string }
  | { type: 'tool_call'; tool_call_id: string; name: string; arguments: string; title: string }
  | { type: 'tool_result'; tool_call_id: string; content: string; is_error: boolean }
  | { type: 'diff'; path: string; old_text: string; new_text: string; tool_call_id: string | null }
  | {
      type: 'complete';
      final_content: string;
      thinking: string | null;
      cost?: number;
      rlm_steps?: string;
    }
  | { type: 'error'; message: string }
  | { type: 'failure'; message: string; retryable: boolean; cost?: number; available_balance_atomic?: string }
  | { type: 'reroute'; from_model: string; to_model: string; reason: string }
  | { type: 'rlm_start'; chunk_count: number }
  | { type: 'rlm_chunk_complete'; index: number; total: number; summary: string };

export type OrchestratorEvent = {
  conversation_id: string;
  worker_event: WorkerEvent;
  subtask_id?: string;
};

export type TransitionEvent = {
  conversation_id: string;
  model_name: string;
  task_description: string;
};

type Field = 'string' | 'number' | 'boolean' | 'string|null';
type Shape = Record<string, { kind: Field; optional?: boolean }>;

const kWorkerShapes: Record<WorkerEvent['type'], Shape> = {
  content: { text: { kind: 'string' } },
  thinking: { text: { kind: 'string' } },
  tool_call: {
    tool_call_id: { kind: 'string' },
    name: { kind: 'string' },
    arguments: { kind: 'string' },
    title: { kind: 'string' },
  },
  tool_result: { tool_call_id: { kind: 'string' }, content: { kind: 'string' }, is_error: { kind: 'boolean' } },
  diff: {
    path: { kind: 'string' },
    old_text: { kind: 'string' },
    new_text: { kind: 'string' },
    tool_call_id: { kind: 'string|null' },
  },
  complete: {
    final_content: { kind: 'string' },
    thinking: { kind: 'string|null' },
    cost: { kind: 'number', optional: true },
    rlm_steps: { kind: 'string', optional: true },
  },
  error: { message: { kind: 'string' } },
  failure: {
    message: { kind: 'string' },
    retryable: { kind: 'boolean' },
    cost: { kind: 'number', optional: true },
    available_balance_atomic: { kind: 'string', optional: true },
  },
  reroute: { from_model: { kind: 'string' }, to_model: { kind: 'string' }, reason: { kind: 'string' } },
  rlm_start: { chunk_count: { kind: 'number' } },
  rlm_chunk_complete: { index: { kind: 'number' }, total: { kind: 'number' }, summary: { kind: 'string' } },
};

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function fits(value: unknown, kind: Field): boolean {
  if (kind === 'string|null') return value === null || typeof value === 'string';
  return typeof value === kind;
}

// Every member the shape names with its type, and no member it does not name.
function checkShape(value: Record<string, unknown>, shape: Shape, what: string, skip: string[] = []): void {
  for (const [key, field] of Object.entries(shape)) {
    if (!(key in value)) {
      if (field.optional) continue;
      throw new Error(`${what}: missing "${key}"`);
    }
    if (!fits(value[key], field.kind)) throw new Error(`${what}: "${key}" is not ${field.kind}`);
  }
  for (const key of Object.keys(value)) {
    if (!(key in shape) && !skip.includes(key)) throw new Error(`${what}: unknown member "${key}"`);
  }
}

export function readWorkerEvent(value: unknown): WorkerEvent {
  if (!isRecord(value) || typeof value.type !== 'string') throw new Error('worker event: no type');
  const shape = kWorkerShapes[value.type as WorkerEvent['type']];
  if (!shape) throw new Error(`worker event: unknown type "${value.type}"`);
  checkShape(value, shape, `worker event ${value.type}`, ['type']);
  return value as WorkerEvent;
}

export function readOrchestratorEvent(value: unknown): OrchestratorEvent {
  if (!isRecord(value)) throw new Error('orchestrator event: not an object');
  checkShape(
    value,
    { conversation_id: { kind: 'string' }, subtask_id: { kind: 'string', optional: true } },
    'orchestrator event',
    ['worker_event'],
  );
  const event: OrchestratorEvent = {
    conversation_id: value.conversation_id as string,
    worker_event: readWorkerEvent(value.worker_event),
  };
  if (typeof value.subtask_id === 'string') event.subtask_id = value.subtask_id;
  return event;
}

export function readTransitionEvent(value: unknown): TransitionEvent {
  if (!isRecord(value)) throw new Error('transition event: not an object');
  checkShape(
    value,
    { conversation_id: { kind: 'string' }, model_name: { kind: 'string' }, task_description: { kind: 'string' } },
    'transition event',
  );
  return value as TransitionEvent;
}
