// @vitest-environment happy-dom
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { render } from '../test/render';
import { ContextGauge, gaugeColour, SummaryCard } from './CompactionViews';

describe('compaction views', () => {
  it.each([
    [79, 'amber'],
    [80, 'red'],
    [50, 'amber'],
    [49, 'green'],
  ] as const)('%i%% is %s', (percent, colour) => {
    expect(gaugeColour(percent)).toBe(colour);
  });

  it('the gauge reads "Context", names its tokens and disables Compact while compacting', async () => {
    const onCompact = vi.fn();
    const { container } = await render(<ContextGauge percent={86} tokens={7000} compacting onCompact={onCompact} />);
    const meter = container.querySelector('.context-gauge [role="meter"]')!;
    expect(meter.getAttribute('aria-label')).toBe('Context: 86% (7000 tokens)');
    expect(meter.textContent).toBe('Context 86%');
    // No native tooltip: it would outlive the pointer.
    expect(container.querySelector('[title]')).toBeNull();
    const button = container.querySelector('button')!;
    expect(button.textContent).toBe('Compacting...');
    expect(button.disabled).toBe(true);
  });

  it('the card expands to the summary and the original messages', async () => {
    const { container } = await render(
      <SummaryCard
        summary={{
          content: 'ACTIVE_TASK: none',
          originalMessageCount: 4,
          compactedAt: 0,
          preCompactionMessages: [
            { id: 'a', type: 'user', content: 'question', timestamp: 0 },
            { id: 'b', type: 'assistant', content: 'answer', timestamp: 0 },
          ],
          lineage: { compactedMessageCount: 4, compactedAt: 0, iterative: false, generation: 1 },
        }}
      />,
    );
    const buttons = () => [...container.querySelectorAll('button')];
    expect(buttons()[0]!.textContent).toBe('4 messages compacted');
    await act(async () => buttons()[0]!.click());
    expect(container.textContent).toContain('Summary of previous conversation');
    const toggle = buttons().find((b) => b.textContent === 'Show 2 original message(s)')!;
    await act(async () => toggle.click());
    expect([...container.querySelectorAll('.compaction-originals strong')].map((s) => s.textContent)).toEqual(['You', 'Assistant']);
    expect(buttons().some((b) => b.textContent === 'Hide 2 original message(s)')).toBe(true);
  });
});
