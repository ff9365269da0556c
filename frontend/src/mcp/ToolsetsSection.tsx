// Settings → "Toolsets": named groups of catalog publishers, their chips coloured by the
// profile's account connections, and the dialog that creates one.
import { useEffect, useMemo, useState } from 'react';
import { useStore } from 'zustand';
import { connectionState, matchesQuery, type CatalogPublisher, type ConnectionState, type OAuthConnection } from './catalog';
import type { Confirm } from './McpServersSection';
import type { Toolset, ToolsetStore } from './toolsets';
import { publisherCount } from './toolsetWords';
import { Icon } from '../frame/icons';
import { Dialog } from '../frame/components/Dialog';
import './mcp.css';

// What the screens need of the catalog: the publishers and the profile's connections.
export interface ToolsetCatalog {
  list: () => Promise<CatalogPublisher[]>;
  connections: () => Promise<OAuthConnection[]>;
}

const kChipText: Record<ConnectionState, string> = {
  connected: 'Connected',
  expired: 'Token expired',
  none: 'Not connected',
};

export { publisherCount };

type Loaded<T> = { state: 'loading' } | { state: 'failed' } | { state: 'ready'; value: T };

function useCatalog(catalog: ToolsetCatalog) {
  const [publishers, setPublishers] = useState<Loaded<CatalogPublisher[]>>({ state: 'loading' });
  const [connections, setConnections] = useState<OAuthConnection[]>([]);
  const [attempt, setAttempt] = useState(0);
  useEffect(() => {
    let live = true;
    setPublishers({ state: 'loading' });
    catalog.list().then(
      (value) => live && setPublishers({ state: 'ready', value }),
      () => live && setPublishers({ state: 'failed' }),
    );
    catalog.connections().then(
      (value) => live && setConnections(value),
      () => live && setConnections([]),
    );
    return () => {
      live = false;
    };
  }, [catalog, attempt]);
  return { publishers, connections, retry: () => setAttempt((n) => n + 1) };
}

function McpIssue({ publisher }: { publisher: CatalogPublisher | undefined }) {
  const error = publisher?.mcp_discovery?.error;
  if (!error) return null;
  return (
    <span className="mcp-issue" title={`MCP discovery failed: ${error}`}>
      MCP issue
    </span>
  );
}

function AddPublisher({
  toolset,
  publishers,
  onAdd,
}: {
  toolset: Toolset;
  publishers: CatalogPublisher[];
  onAdd: (slug: string) => void;
}) {
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState('');
  const available = publishers.filter((publisher) => !toolset.publisherSlugs.includes(publisher.slug));
  const shown = available.filter((publisher) => matchesQuery(publisher, query)).slice(0, 10);
  if (!open) {
    return (
      <button type="button" className="toolset-add" title="Add publisher" aria-label="Add publisher" onClick={() => setOpen(true)}>
        <Icon name="plus" />
      </button>
    );
  }
  return (
    <div className="toolset-add-search">
      <input autoFocus placeholder="Search publishers..." value={query} onChange={(event) => setQuery(event.target.value)} />
      {available.length === 0 ? (
        <p>All publishers added</p>
      ) : shown.length === 0 ? (
        <p>No matches</p>
      ) : (
        <ul>
          {shown.map((publisher) => (
            <li key={publisher.slug}>
              <button
                type="button"
                onClick={() => {
                  onAdd(publisher.slug);
                  setOpen(false);
                  setQuery('');
                }}
              >
                {publisher.name || publisher.slug}
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

function ToolsetCard({
  toolset,
  toolsets,
  publishers,
  connections,
  confirm,
}: {
  toolset: Toolset;
  toolsets: ToolsetStore;
  publishers: CatalogPublisher[];
  connections: OAuthConnection[];
  confirm: Confirm;
}) {
  const [failure, setFailure] = useState<string | null>(null);
  const bySlug = useMemo(() => new Map(publishers.map((publisher) => [publisher.slug, publisher])), [publishers]);
  const remove = async () => {
    if (!(await confirm(`Delete "${toolset.name}"? This cannot be undone.`))) return;
    try {
      await toolsets.deleteToolset(toolset.id);
    } catch {
      setFailure('Failed to delete toolset');
    }
  };
  return (
    <li className="toolset-card" data-toolset={toolset.name}>
      <div className="toolset-head">
        <strong>{toolset.name}</strong>
        <span>{publisherCount(toolset.publisherSlugs.length)}</span>
        <button type="button" onClick={() => void remove()}>
          Delete
        </button>
      </div>
      {toolset.description ? <p>{toolset.description}</p> : null}
      <div className="toolset-chips">
        {toolset.publisherSlugs.map((slug) => {
          const publisher = bySlug.get(slug);
          const state = connectionState(publisher?.oauth_provider_id ?? null, connections);
          return (
            <span key={slug} className={`toolset-chip ${state}`} title={kChipText[state]} data-publisher={slug}>
              {publisher?.name || slug}
              <McpIssue publisher={publisher} />
              <button
                type="button"
                title="Remove publisher"
                aria-label="Remove publisher"
                onClick={() => void toolsets.removePublisherFromToolset(toolset.id, slug).catch(() => {})}
              >
                <Icon name="close" />
              </button>
            </span>
          );
        })}
        <AddPublisher
          toolset={toolset}
          publishers={publishers}
          onAdd={(slug) => void toolsets.addPublisherToToolset(toolset.id, slug).catch(() => {})}
        />
      </div>
      {failure ? <p className="settings-error">{failure}</p> : null}
    </li>
  );
}

export function CreateToolsetDialog({
  toolsets,
  catalog,
  onClose,
}: {
  toolsets: ToolsetStore;
  catalog: ToolsetCatalog;
  onClose: () => void;
}) {
  const { publishers, connections, retry } = useCatalog(catalog);
  const [name, setName] = useState('');
  const [description, setDescription] = useState('');
  const [query, setQuery] = useState('');
  const [selected, setSelected] = useState<string[]>([]);
  const [failure, setFailure] = useState<string | null>(null);
  const all = publishers.state === 'ready' ? publishers.value : [];
  const shown = all.filter((publisher) => matchesQuery(publisher, query));
  const create = async () => {
    if (name.trim() === '') {
      setFailure('Name is required');
      return;
    }
    try {
      await toolsets.createToolset(name.trim(), description.trim(), selected);
      onClose();
    } catch (error) {
      setFailure(error instanceof Error && error.message ? error.message : 'Failed to save toolset');
    }
  };
  const toggle = (slug: string) =>
    setSelected((current) => (current.includes(slug) ? current.filter((kept) => kept !== slug) : [...current, slug]));
  return (
    <Dialog title="Create Toolset" heading="h3" onClose={onClose} className="modal create-toolset" overlayTestId="create-toolset-backdrop">
      <label>
        Name
        <input placeholder="e.g., Sales Research" value={name} onChange={(event) => setName(event.target.value)} />
      </label>
      <label>
        Description (optional)
        <input
          placeholder="What is this toolset for?"
          value={description}
          onChange={(event) => setDescription(event.target.value)}
        />
      </label>
      <div className="create-toolset-publishers">
        <span>Publishers ({selected.length} selected)</span>
        <input placeholder="Search publishers..." value={query} onChange={(event) => setQuery(event.target.value)} />
        {query.trim() !== '' && publishers.state === 'ready' ? (
          <span>
            {shown.length} of {all.length} shown
          </span>
        ) : null}
        {publishers.state === 'loading' ? (
          <p>Loading publishers...</p>
        ) : publishers.state === 'failed' ? (
          <p>
            Publisher catalog unavailable.{' '}
            <button type="button" onClick={retry}>
              Retry
            </button>
          </p>
        ) : all.length === 0 ? (
          <p>No publishers available</p>
        ) : shown.length === 0 ? (
          <p>No publishers match "{query}"</p>
        ) : (
          <ul>
            {shown.map((publisher) => {
              const state = connectionState(publisher.oauth_provider_id, connections);
              return (
                <li key={publisher.slug}>
                  <label>
                    <input
                      type="checkbox"
                      checked={selected.includes(publisher.slug)}
                      onChange={() => toggle(publisher.slug)}
                    />
                    {publisher.name || publisher.slug}
                    {state === 'connected' ? <span className="connected">Connected</span> : null}
                    {state === 'expired' ? <span className="expired">Expired</span> : null}
                    <McpIssue publisher={publisher} />
                    <span className="publisher-description">{publisher.description}</span>
                  </label>
                </li>
              );
            })}
          </ul>
        )}
      </div>
      {failure ? <p className="settings-error">{failure}</p> : null}
      <div className="dialog-actions">
        <button type="button" onClick={onClose}>
          Cancel
        </button>
        <button type="button" disabled={name.trim() === ''} onClick={() => void create()}>
          Create Toolset
        </button>
      </div>
    </Dialog>
  );
}

export function ToolsetsSection({
  toolsets,
  catalog,
  confirm,
}: {
  toolsets: ToolsetStore;
  catalog: ToolsetCatalog;
  confirm: Confirm;
}) {
  const list = useStore(toolsets.store, (state) => state.toolsets);
  const { publishers, connections } = useCatalog(catalog);
  const [creating, setCreating] = useState(false);
  return (
    <section className="settings-section toolsets" data-testid="toolsets">
      <div className="settings-section-head">
        <h3>Toolsets</h3>
        <button type="button" onClick={() => setCreating(true)}>
          + New Toolset
        </button>
      </div>
      <p className="settings-hint">
        Group publishers into collections for common workflows. Toolsets help you organize which publishers you use
        together.
      </p>
      {list.length === 0 ? (
        <div className="settings-empty">
          <p>No toolsets yet</p>
          <p>Create a toolset to group publishers for your workflows.</p>
        </div>
      ) : (
        <ul className="toolset-list">
          {list.map((toolset) => (
            <ToolsetCard
              key={toolset.id}
              toolset={toolset}
              toolsets={toolsets}
              publishers={publishers.state === 'ready' ? publishers.value : []}
              connections={connections}
              confirm={confirm}
            />
          ))}
        </ul>
      )}
      {creating ? <CreateToolsetDialog toolsets={toolsets} catalog={catalog} onClose={() => setCreating(false)} /> : null}
    </section>
  );
}
