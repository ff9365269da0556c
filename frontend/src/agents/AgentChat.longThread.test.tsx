// @vitest-environment happy-dom
// A long thread in a page with layout (stubbed here: every row 100 px high in a 600 px box) draws
// only the rows near its view; a spacer after them keeps the rest's room. Scrolling through a
// long list is covered in the real window (tests/e2e/long_chat.test.mjs).
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { render } from '../test/render';
import type { WorkerLike } from '../conversations/views/useMarkdownWorker';
import { AgentThreadView } from './AgentChat';
import type { AgentMessage } from './types';

const kRowPx = 100;
const kViewPx = 600;
const idleWorker = (): WorkerLike => ({ postMessage: () => {}, terminate: () => {}, onmessage: null, onerror: null });

// Boxes measure as a laid-out page would: the scroller by its view, a drawn row by its index.
const restores: Array<() => void> = [];
function stub<K extends keyof HTMLElement>(key: K, get: (element: HTMLElement) => unknown) {
  const before = Object.getOwnPropertyDescriptor(HTMLElement.prototype, key) ?? Object.getOwnPropertyDescriptor(Element.prototype, key);
  Object.defineProperty(HTMLElement.prototype, key, { configurable: true, get() { return get(this as HTMLElement); } });
  restores.push(() => (before ? Object.defineProperty(HTMLElement.prototype, key, before) : delete (HTMLElement.prototype as never)[key]));
}
beforeEach(() => {
  const isScroller = (element: HTMLElement) => element.classList.contains('agent-messages');
  stub('clientHeight', (element) => (isScroller(element) ? kViewPx : 0));
  stub('clientWidth', () => 800);
  stub('scrollHeight', (element) => (isScroller(element) ? 500 * kRowPx : 0));
  stub('offsetHeight', (element) => (element.dataset.index !== undefined ? kRowPx : 0));
  stub('offsetWidth', () => 800);
  const rect = Element.prototype.getBoundingClientRect;
  Element.prototype.getBoundingClientRect = function (this: Element) {
    if (this === document.documentElement) return { top: 0, bottom: kViewPx, height: kViewPx, left: 0, right: 800, width: 800, x: 0, y: 0, toJSON: () => ({}) };
    return rect.call(this);
  };
  restores.push(() => (Element.prototype.getBoundingClientRect = rect));
});
afterEach(() => {
  for (const restore of restores.splice(0).reverse()) restore();
});

const messages: AgentMessage[] = Array.from({ length: 500 }, (_, i) => ({
  id: `m${i}`,
  type: i % 2 === 0 ? 'user' : 'assistant',
  content: `message ${i}`,
  timestamp: i,
}));

describe('a long agent thread', () => {
  it('draws only the rows near its view, and keeps the room of the others', async () => {
    const view = await render(
      <AgentThreadView
        messages={messages}
        streamingContent=""
        streamingThinking=""
        turnInFlight={false}
        promptStartTime={null}
        plan={[]}
        subagents={[]}
        descendantsActive={false}
        agentType="claude-code"
        startWorker={idleWorker}
      />,
    );
    const drawn = () => [...view.container.querySelectorAll<HTMLElement>('[data-message-id]')].map((row) => row.dataset.messageId);
    expect(drawn()).toContain('m0');
    expect(drawn().length).toBeLessThan(30);
    expect(drawn()).not.toContain('m499');

    // The rows not drawn keep room (their estimated height until one is drawn) after the drawn ones.
    const rows = view.container.querySelector<HTMLElement>('.agent-rows')!;
    expect(rows.firstElementChild?.getAttribute('data-index')).toBe('0');
    const spacer = rows.lastElementChild as HTMLElement;
    expect(spacer.getAttribute('aria-hidden')).toBe('true');
    expect(Number.parseFloat(spacer.style.height)).toBeGreaterThan((messages.length - drawn().length) * 40);
  });
});
