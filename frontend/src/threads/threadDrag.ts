// Threads dragged from the sidebar onto a pane. Some drag events (dragover in WebKit among
// them) hide their data, so the dragged thread is also remembered in page memory.
export const kThreadDragType = 'application/x-tavro-thread';
export const kThreadTextPrefix = 'tavro-thread:';

export type DraggableThreadKind = 'chat' | 'agent' | 'terminal';
export interface DraggedThread {
  id: string;
  kind: DraggableThreadKind;
}

const kDraggableKinds = new Set<string>(['chat', 'agent', 'terminal']);

let current: DraggedThread | null = null;

export function setDraggedThread(thread: DraggedThread | null): void {
  current = thread;
}

export function draggedThread(): DraggedThread | null {
  return current;
}

function parseThread(text: string | undefined | null): DraggedThread | null {
  if (!text) return null;
  const json = text.startsWith(kThreadTextPrefix) ? text.slice(kThreadTextPrefix.length) : text;
  try {
    const value = JSON.parse(json) as { id?: unknown; kind?: unknown };
    if (typeof value?.id !== 'string' || value.id === '' || !kDraggableKinds.has(value.kind as string)) return null;
    return { id: value.id, kind: value.kind as DraggableThreadKind };
  } catch {
    return null;
  }
}

export function writeThreadDrag(data: DataTransfer, thread: DraggedThread): void {
  const json = JSON.stringify(thread);
  data.setData(kThreadDragType, json);
  data.setData('text/plain', `${kThreadTextPrefix}${json}`);
  setDraggedThread(thread);
}

export function readThreadDrag(data: Pick<DataTransfer, 'getData'> | null): DraggedThread | null {
  if (data !== null) {
    const thread = parseThread(data.getData(kThreadDragType)) ?? parseThread(data.getData('text/plain'));
    if (thread !== null) return thread;
  }
  return current;
}
