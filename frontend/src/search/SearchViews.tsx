// The history search views: the overlay (field, filters, the first results, keys) and the full
// view grouped by conversation. Both search 150 ms after the last change.
import { useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useStore } from 'zustand';
import type { SearchHit } from './historySearch';
import type { SearchStore } from './searchStore';
import { Listbox, ListboxGroup, ListboxOption, useListbox, type ListboxState } from '../frame/components/Listbox';
import { Icon } from '../frame/icons';
import './search.css';

export const kSearchDebounceMs = 150;
const kOverlayRows = 8;
const kMonth = new Intl.DateTimeFormat(undefined, { month: 'short', day: 'numeric' });

const lastSegment = (path: string | null) => (path ? (path.replace(/[\\/]+$/, '').split(/[\\/]/).pop() ?? path) : null);

export function hitAge(timestamp: number, now: number): string {
  const minutes = Math.floor((now - timestamp) / 60_000);
  if (minutes < 60) return `${Math.max(1, minutes)}m ago`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours}h ago`;
  const days = Math.floor(hours / 24);
  if (days < 14) return `${days}d ago`;
  return kMonth.format(new Date(timestamp));
}

function groupAge(timestamp: number, now: number): string {
  const days = Math.floor((now - timestamp) / 86_400_000);
  if (days < 1) return 'today';
  if (days < 14) return `${days}d ago`;
  return kMonth.format(new Date(timestamp));
}

// Every occurrence of each distinct query word, overlapping ranges merged.
export function highlightRanges(text: string, query: string): [number, number][] {
  const words = [...new Set(query.toLowerCase().split(/\s+/).filter((w) => w !== ''))];
  const lower = text.toLowerCase();
  const ranges: [number, number][] = [];
  for (const word of words) {
    for (let at = lower.indexOf(word); at >= 0; at = lower.indexOf(word, at + 1)) ranges.push([at, at + word.length]);
  }
  ranges.sort((a, b) => a[0] - b[0]);
  const merged: [number, number][] = [];
  for (const range of ranges) {
    const last = merged.at(-1);
    if (last && range[0] <= last[1]) last[1] = Math.max(last[1], range[1]);
    else merged.push([...range]);
  }
  return merged;
}

function Highlighted({ text, query }: { text: string; query: string }) {
  const parts: ReactNode[] = [];
  let at = 0;
  for (const [start, end] of highlightRanges(text, query)) {
    if (start > at) parts.push(text.slice(at, start));
    parts.push(<mark key={start}>{text.slice(start, end)}</mark>);
    at = end;
  }
  parts.push(text.slice(at));
  return <span className="search-hit-text">{parts}</span>;
}

const hitKey = (hit: SearchHit) => `${hit.messageId}:${hit.seq}`;
const kAllResults = 'all-results';

function HitRow({ hit, query, now, selected }: { hit: SearchHit; query: string; now: number; selected: boolean }) {
  const speaker = hit.role === 'user' ? 'You' : hit.agentType || 'Assistant';
  return (
    <ListboxOption value={hitKey(hit)} className="search-hit" selected={selected} data={{ 'data-selected': String(selected) }}>
      <span className="search-hit-kind" aria-hidden="true">
        <Icon name={hit.kind === 'agent' ? 'settings' : 'chat'} />
      </span>
      <span className="search-hit-title">
        {hit.isArchived === true ? (
          <span className="search-hit-archived" data-testid="search-hit-archived">
            Archived
          </span>
        ) : null}
        {hit.title || 'Untitled conversation'}
      </span>
      <span className="search-hit-age">{hitAge(hit.timestamp, now)}</span>
      <span className="search-hit-meta">
        {hit.kind === 'agent' ? 'Agent' : 'Chat'}
        {hit.agentType ? ` · ${hit.agentType}` : ''} · {lastSegment(hit.projectRoot) ?? 'No project'}
        {hit.matchType === 'semantic' ? ' · semantic' : ''}
      </span>
      <span className="search-hit-speaker">{speaker}</span>
      <Highlighted text={hit.text} query={query} />
    </ListboxOption>
  );
}

function useDebouncedSearch(search: SearchStore, active: boolean) {
  const query = useStore(search.store, (s) => s.query);
  const filters = useStore(search.store, (s) => s.filters);
  useEffect(() => {
    if (!active) return;
    const timer = setTimeout(() => void search.runSearch(80), kSearchDebounceMs);
    return () => clearTimeout(timer);
  }, [search, active, query, filters]);
}

function Filters({ search, projectRoots }: { search: SearchStore; projectRoots: string[] }) {
  const filters = useStore(search.store, (s) => s.filters);
  const roots = useMemo(() => [...projectRoots].sort(), [projectRoots]);
  return (
    <div className="search-filters">
      {(['all', 'chat', 'agent'] as const).map((kind) => (
        <button key={kind} type="button" aria-pressed={filters.kind === kind} onClick={() => search.setKind(kind)}>
          {kind}
        </button>
      ))}
      <select
        aria-label="Project"
        value={filters.projectRoot ?? ''}
        onChange={(event) => search.setProjectRoot(event.target.value === '' ? null : event.target.value)}
      >
        <option value="">All projects</option>
        {roots.map((root) => (
          <option key={root} value={root}>
            {lastSegment(root)}
          </option>
        ))}
      </select>
      <input type="date" aria-label="From date" value={filters.fromDate} onChange={(e) => search.setFromDate(e.target.value)} />
      <input type="date" aria-label="To date" value={filters.toDate} onChange={(e) => search.setToDate(e.target.value)} />
      <label>
        <input type="checkbox" checked={filters.includeArchived} onChange={(e) => search.setIncludeArchived(e.target.checked)} />
        include archived
      </label>
    </div>
  );
}

function SearchField({ search, listbox }: { search: SearchStore; listbox?: ListboxState }) {
  const query = useStore(search.store, (s) => s.query);
  const mode = useStore(search.store, (s) => s.mode);
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (search.consumeFocusRequest()) field.current?.focus();
  }, [search, mode]);
  return (
    <input
      ref={field}
      type="search"
      className="search-field"
      aria-label="Search history"
      placeholder="Search history"
      {...(listbox === undefined ? {} : { role: 'combobox', 'aria-expanded': true, 'aria-autocomplete': 'list' as const, ...listbox.controllerProps })}
      value={query}
      onChange={(event) => search.setQuery(event.target.value)}
    />
  );
}

export interface SearchViewProps {
  search: SearchStore;
  projectRoots: string[];
  now?: () => number;
}

export function SearchOverlay({ search, projectRoots, now = Date.now }: SearchViewProps) {
  const state = useStore(search.store);
  useDebouncedSearch(search, state.open && state.mode === 'overlay');
  const exact = state.results.filter((h) => h.matchType === 'exact');
  const semantic = state.results.filter((h) => h.matchType === 'semantic');
  const shown = [...exact, ...semantic].slice(0, kOverlayRows);
  const shownExact = shown.filter((h) => h.matchType === 'exact');
  const shownSemantic = shown.filter((h) => h.matchType === 'semantic');
  // The rows the keys move over, round and round: the shown hits, then the row that opens the full
  // view; the selection starts on the first and goes back there with new results.
  const listbox = useListbox({
    entries: [...shown.map((hit) => ({ value: hitKey(hit) })), ...(state.results.length > 0 ? [{ value: kAllResults }] : [])],
    wrap: true,
    activeFirst: true,
    onChoose: (value) => {
      const hit = shown.find((each) => hitKey(each) === value);
      if (hit !== undefined) void search.openHit(hit);
      else search.expandToFull();
    },
  });
  const { setActive } = listbox;
  useEffect(() => setActive(null), [state.results, setActive]);
  if (!state.open || state.mode !== 'overlay') return null;

  const onKeyDown = (event: React.KeyboardEvent) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      search.close();
    }
  };
  const notice = state.semanticUnavailable
    ? state.semanticUnavailableReason
      ? `Semantic search unavailable: ${state.semanticUnavailableReason}. Showing exact matches.`
      : 'Semantic search unavailable. Showing exact matches.'
    : null;
  const at = now();
  // The shell's overlay frame is the backdrop: a click on it closes the search.
  return (
    <div className="search-overlay" onKeyDown={onKeyDown}>
      <div className="search-overlay-head">
        <SearchField search={search} listbox={listbox} />
        <button type="button" aria-label="Close search" onClick={() => search.close()}>
          <Icon name="close" />
        </button>
      </div>
      <Filters search={search} projectRoots={projectRoots} />
      <div className="search-mode">{state.semanticUnavailable ? 'Exact only' : 'Exact + semantic'}</div>
      {notice !== null && <div className="search-notice">{notice}</div>}
      <Listbox state={listbox} label="Search results" className="search-results">
        {shownExact.map((hit) => (
          <HitRow key={hitKey(hit)} hit={hit} query={state.query} now={at} selected={listbox.active === hitKey(hit)} />
        ))}
        {shownSemantic.length > 0 && (
          <ListboxGroup label="semantic match" headingClassName="search-section">
            {shownSemantic.map((hit) => (
              <HitRow key={hitKey(hit)} hit={hit} query={state.query} now={at} selected={listbox.active === hitKey(hit)} />
            ))}
          </ListboxGroup>
        )}
        {state.results.length > 0 && (
          <ListboxOption
            value={kAllResults}
            className="search-all"
            selected={listbox.active === kAllResults}
            data={{ 'data-selected': String(listbox.active === kAllResults) }}
          >
            {`${state.results.length} results`}
          </ListboxOption>
        )}
      </Listbox>
      {state.results.length === 0 && !state.loading && (
        <div className="search-empty">{state.searched ? 'No matches.' : 'Type to search history.'}</div>
      )}
    </div>
  );
}

export function SearchFullView({ search, projectRoots, now = Date.now }: SearchViewProps) {
  const state = useStore(search.store);
  useDebouncedSearch(search, state.open && state.mode === 'full');
  if (!state.open || state.mode !== 'full') return null;
  const groups = new Map<string, SearchHit[]>();
  for (const hit of state.results) groups.set(hit.conversationId, [...(groups.get(hit.conversationId) ?? []), hit]);
  const ordered = [...groups.values()]
    .map((hits) => [...hits].sort((a, b) => b.timestamp - a.timestamp))
    .sort((a, b) => b[0]!.timestamp - a[0]!.timestamp);
  const notice = state.semanticUnavailable
    ? state.semanticUnavailableReason
      ? `Semantic search is unavailable: ${state.semanticUnavailableReason}. Showing exact matches only.`
      : 'Semantic search is unavailable. Showing exact matches only.'
    : null;
  const at = now();
  return (
    <div
      className="search-full"
      onKeyDown={(event) => {
        if (event.key === 'Escape') search.close();
      }}
    >
      <SearchField search={search} />
      <Filters search={search} projectRoots={projectRoots} />
      {notice !== null && <div className="search-notice">{notice}</div>}
      {state.results.length > 0 ? (
        <>
          <div className="search-count">{`${state.results.length} matches · ${ordered.length} conversations`}</div>
          {ordered.map((hits) => (
            <button key={hits[0]!.conversationId} type="button" className="search-group" onClick={() => void search.openHit(hits[0]!)}>
              <span>{hits[0]!.title || 'Untitled conversation'}</span>
              <span>{groupAge(hits[0]!.timestamp, at)}</span>
              <span>{`${hits.length} ${hits.length === 1 ? 'match' : 'matches'}`}</span>
              <Highlighted text={hits[0]!.text} query={state.query} />
            </button>
          ))}
        </>
      ) : (
        !state.loading && (
          <div className="search-empty">{state.searched ? 'No matches.' : 'Search titles, prompts, assistant replies, and agent output.'}</div>
        )
      )}
    </div>
  );
}
