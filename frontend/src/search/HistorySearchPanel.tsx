// What fills the shell's history-search frame: the overlay, or the full view once expanded.
// Opening the frame opens the search; closing the search closes the frame.
import { useEffect } from 'react';
import type { SearchStore } from './searchStore';
import { SearchFullView, SearchOverlay } from './SearchViews';

export interface HistorySearchPanelProps {
  search: SearchStore;
  projectRoots: () => string[];
  onClose: () => void;
}

export function HistorySearchPanel({ search, projectRoots, onClose }: HistorySearchPanelProps) {
  useEffect(() => {
    if (!search.state().open) search.openOverlay();
    const unsubscribe = search.store.subscribe((state, previous) => {
      if (previous.open && !state.open) onClose();
    });
    return () => {
      unsubscribe();
      if (search.state().open) search.close();
    };
  }, [search, onClose]);
  const roots = projectRoots();
  return (
    <>
      <SearchOverlay search={search} projectRoots={roots} />
      <SearchFullView search={search} projectRoots={roots} />
    </>
  );
}
