// The editor's tool access: presets, the Gmail connector choice, the publisher finder and each added
// publisher's grant. It edits one list of typed refs; refs of publishers missing from the catalog
// are kept as they are.
import { forwardRef, useState } from 'react';
import { Button } from '../frame/components/Button';
import {
  connectorAccessOf,
  grantLevel,
  grantRef,
  refsForAdded,
  searchPublishers,
  withConnectorAccess,
  writeWarning,
  type CatalogPublisher,
  type ConnectorAccess,
  type Operation,
  type ToolRef,
} from './toolAccess';

export type LiveCatalogEntry = CatalogPublisher & { requiresUserOauth: boolean; logoUrl: string | null };

const kPresets: Array<[string, string]> = [
  ['live_data', 'Live data'],
  ['publisher_actions', 'Publisher actions'],
  ['database', 'Database'],
];
const kAccess: Array<[ConnectorAccess, string, string]> = [
  ['none', 'None', 'No connector ref'],
  ['gmail_read', 'Gmail read', 'Read-only messaging'],
  ['gmail_send_approval', 'Gmail send', 'Send requires approval'],
];
const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? '' : 's'}`;
const slugOf = (ref: ToolRef) => (typeof ref.publisher_slug === 'string' ? ref.publisher_slug.trim().toLowerCase() : '');
const opOf = (ref: ToolRef) => (typeof ref.operation_id === 'string' ? ref.operation_id.trim().toLowerCase() : '');

// Re-grants one publisher's listed operations where its first such ref stood; refs of operations
// the catalog does not list stay as they are.
export function regrant(refs: ToolRef[], publisher: CatalogPublisher, level: 'all' | 'read_only'): ToolRef[] {
  const slug = publisher.slug.toLowerCase();
  const listed = new Set(publisher.operations.map((operation) => operation.operationId.toLowerCase()));
  const wanted = publisher.operations.filter((operation) => operation.grantable && (level === 'all' || !operation.mutating)).map(grantRef);
  const out: ToolRef[] = [];
  let placed = false;
  for (const ref of refs) {
    if (!(ref.kind === 'publisher' && slugOf(ref) === slug && listed.has(opOf(ref)))) {
      out.push(ref);
    } else if (!placed) {
      out.push(...wanted);
      placed = true;
    }
  }
  if (!placed) out.push(...wanted);
  return out;
}

// One publisher's operations with a checkbox each; protected and ambiguous ones cannot be granted.
function OperationList({
  entry,
  refs,
  onRefs,
  filter,
  onFilter,
  disabled,
}: {
  entry: CatalogPublisher;
  refs: ToolRef[];
  onRefs: (refs: ToolRef[]) => void;
  filter: string;
  onFilter: (text: string) => void;
  disabled: boolean;
}) {
  const slug = entry.slug.toLowerCase();
  const needle = filter.trim().toLowerCase();
  const shown = entry.operations.filter(
    (operation) => needle === '' || [operation.method, operation.path, operation.operationId, operation.description].some((text) => text.toLowerCase().includes(needle)),
  );
  const isGranted = (id: string) => refs.some((ref) => ref.kind === 'publisher' && slugOf(ref) === slug && opOf(ref) === id.toLowerCase());
  const without = (ids: string[]) => refs.filter((ref) => !(ref.kind === 'publisher' && slugOf(ref) === slug && ids.includes(opOf(ref))));
  const toggle = (operation: Operation) =>
    onRefs(isGranted(operation.operationId) ? without([operation.operationId.toLowerCase()]) : [...refs, grantRef(operation)]);
  const grantableShown = shown.filter((operation) => operation.grantable);
  const allShown = grantableShown.length > 0 && grantableShown.every((operation) => isGranted(operation.operationId));
  return (
    <div className="employee-operation-list">
      <label>
        Filter {entry.name} operations
        <input value={filter} onChange={(event) => onFilter(event.target.value)} />
      </label>
      <Button
        disabled={disabled || grantableShown.length === 0}
        onClick={() =>
          onRefs(
            allShown
              ? without(grantableShown.map((operation) => operation.operationId.toLowerCase()))
              : [...refs, ...grantableShown.filter((operation) => !isGranted(operation.operationId)).map(grantRef)],
          )
        }
      >
        {allShown ? 'Clear shown' : 'Select all shown'}
      </Button>
      {shown.length === 0 ? <p className="muted">No operations match this filter.</p> : null}
      <ul>
        {shown.map((operation) => (
          <li key={`${operation.method} ${operation.path}`}>
            <label>
              <input type="checkbox" disabled={disabled || !operation.grantable} checked={isGranted(operation.operationId)} onChange={() => toggle(operation)} />{' '}
              <code>{operation.method}</code> <code>{operation.path}</code> {operation.description}
              {operation.protectionReason !== null ? ` Protected — ${operation.protectionReason}` : ''}
              {operation.ambiguous ? ' Ambiguous id — cannot be granted' : ''}
              {operation.grantable && operation.mutating ? ' Requires approval' : ''} <small>{operation.operationId}</small>
            </label>
          </li>
        ))}
      </ul>
    </div>
  );
}

export const ToolAccessSection = forwardRef<
  HTMLElement,
  {
    presets: string[];
    onPresets: (presets: string[]) => void;
    refs: ToolRef[];
    onRefs: (refs: ToolRef[]) => void;
    approvalPolicy: string;
    catalog: LiveCatalogEntry[] | null;
    catalogError: string | null;
    onRetry: () => void;
    highlighted: boolean;
    disabled: boolean;
  }
>(function ToolAccessSection({ presets, onPresets, refs, onRefs, approvalPolicy, catalog, catalogError, onRetry, highlighted, disabled }, ref) {
  const [query, setQuery] = useState('');
  const [focused, setFocused] = useState(false);
  const [custom, setCustom] = useState<string | null>(null);
  const [filter, setFilter] = useState('');
  const added = [...new Set(refs.filter((item) => item.kind === 'publisher' && slugOf(item) !== '').map(slugOf))];
  const results = catalog === null ? [] : searchPublishers(catalog, query);
  const pickable = (publisher: CatalogPublisher) => !added.includes(publisher.slug.toLowerCase()) && publisher.operations.some((operation) => operation.grantable);
  const add = (publisher: CatalogPublisher) => {
    if (!pickable(publisher)) return;
    onRefs([...refs, ...refsForAdded(publisher.operations, approvalPolicy)]);
    setQuery('');
  };
  const publisherRefs = refs.filter((item) => item.kind === 'publisher');
  const requiring = publisherRefs.filter((item) => item.require_approval === true).length;
  const skipped = catalog === null ? 0 : catalog.filter((entry) => added.includes(entry.slug.toLowerCase())).flatMap((entry) => entry.operations).filter((operation) => !operation.grantable).length;
  const preserved = publisherRefs.filter((item) => catalog === null || !catalog.some((entry) => entry.slug.toLowerCase() === slugOf(item))).length;
  const warning = catalog === null ? null : writeWarning(approvalPolicy, catalog.flatMap((entry) => (added.includes(entry.slug.toLowerCase()) ? entry.operations : [])), publisherRefs);
  const placeholder = catalogError !== null ? 'Publisher catalog unavailable' : catalog === null ? 'Loading publisher catalog…' : 'Find a publisher by name, slug or category…';
  return (
    <section ref={ref} className="employee-tool-access" data-highlighted={highlighted ? 'true' : undefined} aria-label="Tool access" data-testid="employee-tool-access">
      <h3>Tool access</h3>
      <fieldset disabled={disabled}>
        <legend>Tool presets</legend>
        {kPresets.map(([value, label]) => (
          <Button
            key={value}
            aria-pressed={presets.includes(value)}
            onClick={() => onPresets(presets.includes(value) ? presets.filter((preset) => preset !== value) : [...presets, value])}
          >
            {label}
          </Button>
        ))}
      </fieldset>
      <fieldset disabled={disabled}>
        <legend>Connector access</legend>
        {kAccess.map(([value, label, hint]) => (
          <label key={value}>
            <input type="radio" name="connector-access" checked={connectorAccessOf(refs) === value} onChange={() => onRefs(withConnectorAccess(refs, value))} /> {label}: {hint}
          </label>
        ))}
      </fieldset>
      <label>
        Publishers
        <input
          value={query}
          disabled={disabled || catalog === null}
          placeholder={placeholder}
          onFocus={() => setFocused(true)}
          onBlur={() => setFocused(false)}
          onChange={(event) => setQuery(event.target.value)}
          onKeyDown={(event) => {
            if (event.key === 'Enter') {
              event.preventDefault();
              const first = results.find(pickable);
              if (first !== undefined) add(first);
            } else if (event.key === 'Escape' && query !== '') {
              event.stopPropagation();
              setQuery('');
            }
          }}
        />
      </label>
      {catalog !== null ? <small>{catalog.length} in catalog</small> : null}
      {catalogError !== null ? (
        <p className="employees-error">
          {catalogError} <Button onClick={onRetry}>Retry</Button>
        </p>
      ) : null}
      {catalog !== null && (focused || query.trim() !== '') ? (
        results.length === 0 && query.trim() !== '' ? (
          <p className="muted">No publisher in the live catalog matches &quot;{query.trim()}&quot;.</p>
        ) : (
          <ul className="employee-publisher-results">
            {results.map((publisher) => {
              const grantable = publisher.operations.filter((operation) => operation.grantable).length;
              return (
                <li key={publisher.slug}>
                  <Button disabled={disabled || !pickable(publisher)} onMouseDown={(event) => event.preventDefault()} onClick={() => add(publisher)}>
                    {publisher.name}
                  </Button>{' '}
                  <code>{publisher.slug}</code> {publisher.description ?? ''}
                  {added.includes(publisher.slug.toLowerCase()) ? ' · Added' : publisher.connected ? ' · Connected' : ''} ·{' '}
                  {grantable > 0 ? `${plural(grantable, 'operation')}${publisher.requiresUserOauth ? ' · OAuth' : ''}` : 'no operations declared'}
                </li>
              );
            })}
          </ul>
        )
      ) : null}
      <ul className="employee-publisher-grants">
        {added.map((slug) => {
          const entry = catalog?.find((publisher) => publisher.slug.toLowerCase() === slug) ?? null;
          const mine = publisherRefs.filter((item) => slugOf(item) === slug);
          const remove = () => onRefs(refs.filter((item) => !(item.kind === 'publisher' && slugOf(item) === slug)));
          if (entry === null) {
            return (
              <li key={slug}>
                <code>{slug}</code> {catalog === null ? 'Catalog not loaded' : 'Not in the live catalog'}; {plural(mine.length, 'operation ref')} preserved as-is.{' '}
                <Button disabled={disabled} onClick={remove}>
                  Remove
                </Button>
              </li>
            );
          }
          const grantable = entry.operations.filter((operation) => operation.grantable);
          const readable = grantable.filter((operation) => !operation.mutating).length;
          const level = grantLevel(entry.operations, mine);
          const granted = grantable.filter((operation) => mine.some((item) => opOf(item) === operation.operationId.toLowerCase())).length;
          return (
            <li key={slug}>
              {entry.name}{' '}
              <Button aria-pressed={level === 'read_only'} disabled={disabled || readable === 0} onClick={() => onRefs(regrant(refs, entry, 'read_only'))}>
                Read-only · {readable}
              </Button>
              <Button aria-pressed={level === 'all'} disabled={disabled} onClick={() => onRefs(regrant(refs, entry, 'all'))}>
                All operations · {grantable.length}
              </Button>
              <Button
                aria-pressed={level === 'custom'}
                aria-expanded={custom === slug}
                disabled={disabled}
                onClick={() => {
                  setCustom(custom === slug ? null : slug);
                  setFilter('');
                }}
              >
                Custom{level === 'custom' ? ` · ${granted} of ${grantable.length}` : ''}
              </Button>
              <Button disabled={disabled} onClick={remove}>
                Remove
              </Button>
              {custom === slug ? (
                <OperationList entry={entry} refs={refs} onRefs={onRefs} filter={filter} onFilter={setFilter} disabled={disabled} />
              ) : null}
            </li>
          );
        })}
      </ul>
      <p className="muted">
        {plural(publisherRefs.length, 'operation')} granted
        {requiring > 0 ? ` · ${requiring} require${requiring === 1 ? 's' : ''} approval` : ''}
        {skipped > 0 ? ` · ${skipped} protected or ambiguous skipped` : ''}
        {preserved > 0 && catalog !== null ? ` · ${plural(preserved, 'ref')} not in this catalog preserved` : ''}
      </p>
      {warning !== null ? <p className="employees-note">{warning}</p> : null}
    </section>
  );
});
