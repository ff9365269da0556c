// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { render } from '../test/render';
import { draggedThread, kThreadDragType, setDraggedThread } from '../workspaces/threadDrag';
import { conv, dropThreadFixtures, setup } from './testThreads';
import { createThreadListView } from './ThreadList';

afterEach(() => {
  dropThreadFixtures();
  setDraggedThread(null);
  vi.restoreAllMocks();
});

describe('the sidebar thread list', () => {
  it('draws the project groups, "No project" last, selects on click and drags in the pane form', async () => {
    const { list, view, conversations } = setup([
      conv('a', { project_root: '/w/alpha', created_at: 3 }),
      conv('b', { created_at: 2 }),
    ]);
    await list.refresh();
    const ThreadListView = createThreadListView(list, view);
    const { container, unmount } = await render(<ThreadListView />);
    const names = [...container.querySelectorAll('.thread-group-name')].map((node) => node.textContent);
    expect(names).toEqual(['alpha', 'No project']);

    const row = container.querySelector<HTMLElement>('.thread-row[data-thread-id="b"]')!;
    await act(async () => row.querySelector<HTMLButtonElement>('.thread-title')!.click());
    expect(conversations.activeConversationId()).toBe('b');
    expect(row.getAttribute('aria-current')).toBe('true');

    // The test DOM's drag events carry no data transfer: hand one over as WebKit would.
    const data = new DataTransfer();
    const drag = new Event('dragstart', { bubbles: true });
    Object.defineProperty(drag, 'dataTransfer', { value: data });
    await act(async () => row.dispatchEvent(drag));
    expect(draggedThread()).toEqual({ id: 'b', kind: 'chat' });
    expect(JSON.parse(data.getData(kThreadDragType))).toEqual({ id: 'b', kind: 'chat' });
    await unmount();
  });
});
