// The editor's selection above the chat composer, until it is sent or cleared.
import { useStore } from 'zustand';
import { selectionTitle, type ChatSelectionStore } from './chatSelection';
import { Icon } from '../frame/icons';

export function EditorSelectionCard({ store }: { store: ChatSelectionStore }) {
  const selection = useStore(store, (state) => state.selection);
  if (selection === null) return null;
  return (
    <div className="editor-selection-card" data-testid="editor-selection-card">
      <span>{selectionTitle(selection)}</span>
      <button type="button" aria-label="Remove the editor selection" onClick={() => store.getState().clear()}>
        <Icon name="close" />
      </button>
    </div>
  );
}
