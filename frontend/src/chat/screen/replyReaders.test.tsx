// @vitest-environment happy-dom
// The readers of what a stored reply carries beside its text (its memory record, its sections):
// any value, as a stored row or an older build may hold it, shows what it can and never throws.
import { describe, expect, it } from 'vitest';
import { render } from '../../test/render';
import type { ChatMessage, MessageMemory } from '../../conversations/messages';
import { MemoryRow, memoryView } from './MemoryPanel';
import { sectionSteps } from './MessageList';

let seed = 0x1157;
const random = () => (seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff;
const pick = <T,>(list: readonly T[]): T => list[Math.floor(random() * list.length)]!;
const kKeys = ['used', 'captured', 'summary', 'type', 'id', 'index', 'total', 'notice', 'captureStatus', 'confidence', '__proto__', 'constructor'];

// A random JSON-like value, shallow enough to stay quick.
function value(depth = 0): unknown {
  const kind = Math.floor(random() * (depth > 3 ? 5 : 7));
  switch (kind) {
    case 0:
      return null;
    case 1:
      return pick([0, -1, 1.5, 2, Number.NaN, 1e308, 3]);
    case 2:
      return pick(['', 'x', '<img src=x onerror=alert(1)>', 'undone', 'remembered', 'Sequential']);
    case 3:
      return random() < 0.5;
    case 4:
      return undefined;
    case 5:
      return Array.from({ length: Math.floor(random() * 4) }, () => value(depth + 1));
    default: {
      const record: Record<string, unknown> = {};
      for (let index = Math.floor(random() * 5); index > 0; index -= 1) record[pick(kKeys)] = value(depth + 1);
      return record;
    }
  }
}

describe('the reply readers (seeded random values)', () => {
  it('read any memory record or section list as something to show, or nothing', () => {
    for (let round = 0; round < 3000; round += 1) {
      const view = memoryView(value());
      if (view !== null) {
        for (const entry of [...view.used, ...view.captured]) expect(typeof entry.summary).toBe('string');
        expect(view.notice === null || typeof view.notice === 'string').toBe(true);
      }
      const steps = sectionSteps(value());
      if (steps !== null) {
        expect(steps.length).toBeGreaterThan(0);
        for (const step of steps) {
          expect(Number.isInteger(step.index) && step.index >= 0 && Number.isInteger(step.total) && step.total >= 1).toBe(true);
          expect(typeof step.summary).toBe('string');
        }
      }
    }
  });

  it('draws a row for any memory record without throwing or running its text', async () => {
    for (let round = 0; round < 200; round += 1) {
      const message: ChatMessage = {
        id: `r${round}`,
        type: 'assistant',
        role: 'assistant',
        content: 'ok',
        timestamp: round,
        status: 'complete',
        memory: value() as MessageMemory,
      };
      const view = await render(<MemoryRow message={message} />);
      expect(view.container.querySelector('img, script')).toBeNull();
      await view.unmount();
    }
  });
});
