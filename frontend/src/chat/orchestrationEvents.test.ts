import { describe, expect, it } from 'vitest';
import fixtureText from '../../../tests/support/orchestration_events.json?raw';
import {
  kOrchestratorEvent,
  kTransitionEvent,
  readOrchestratorEvent,
  readTransitionEvent,
  readWorkerEvent,
} from './orchestrationEvents';

type Recorded = { event: string; payload: unknown };
const fixture = JSON.parse(fixtureText) as { turn: Recorded[]; plan: Recorded[] };

function read(recorded: Recorded) {
  if (recorded.event === kOrchestratorEvent) return readOrchestratorEvent(recorded.payload);
  if (recorded.event === kTransitionEvent) return readTransitionEvent(recorded.payload);
  throw new Error(`unknown event ${recorded.event}`);
}

describe("the backend's recorded events", () => {
  it('reads every event of the scripted turn, in the order the backend sent them', () => {
    const types = fixture.turn.map((recorded) => {
      const event = read(recorded);
      return 'worker_event' in event ? event.worker_event.type : 'transition';
    });
    expect(types).toEqual(['transition', 'content', 'tool_call', 'tool_result', 'complete']);
  });

  it('reads the plan with every event tagged by its sub-task', () => {
    const subtasks = new Set<string>();
    for (const recorded of fixture.plan) {
      const event = read(recorded);
      if ('worker_event' in event) {
        expect(event.subtask_id).toBeTypeOf('string');
        subtasks.add(event.subtask_id ?? '');
      }
    }
    expect(subtasks.size).toBe(2);
  });
});

describe('readWorkerEvent', () => {
  it.each([
    ['an unknown type', { type: 'telepathy' }, 'unknown type'],
    ['a missing member', { type: 'content' }, 'missing "text"'],
    ['a member of the wrong type', { type: 'tool_result', tool_call_id: 'a', content: 'b', is_error: 'no' }, 'is_error'],
    ['an unknown member', { type: 'error', message: 'm', code: 3 }, 'unknown member "code"'],
    ['complete without its null thinking', { type: 'complete', final_content: 'x' }, 'missing "thinking"'],
    ['a balance given as a number', { type: 'failure', message: 'm', retryable: false, available_balance_atomic: 45 }, 'available_balance_atomic'],
  ])('refuses %s', (_label, value, problem) => {
    expect(() => readWorkerEvent(value)).toThrow(problem);
  });

  it('keeps the balance of a refused payment', () => {
    const event = { type: 'failure', message: 'm', retryable: false, available_balance_atomic: '45' };
    expect(readWorkerEvent(event)).toEqual(event);
  });

  it('keeps the optional members of complete', () => {
    expect(readWorkerEvent({ type: 'complete', final_content: 'x', thinking: null, cost: 0.5 })).toEqual({
      type: 'complete',
      final_content: 'x',
      thinking: null,
      cost: 0.5,
    });
  });
});
