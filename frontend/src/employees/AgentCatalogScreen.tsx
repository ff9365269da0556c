// The "Agent catalog" screen in the shell's catalog frame: the organization's entries grouped by
// kind, the kind and deprecated filters, the entry editor and the delete confirmation. Loaded the
// first time the catalog opens.
import { useEffect, useMemo, useState } from 'react';
import { AlertDialog, Dialog } from '../frame/components/Dialog';
import { Button } from '../frame/components/Button';
import {
  catalogOrganization,
  createAgentCatalog,
  createBody,
  formProblem,
  groupEntries,
  initialForm,
  kCatalogKinds,
  kKindLabels,
  localTime,
  updateBody,
  type AgentCatalog,
  type CatalogEntry,
  type CatalogKind,
  type EntryForm,
} from './agentCatalog';
import type { EmployeesClient } from './client';
import './catalog.css';

const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));

export interface AgentCatalogScreenProps {
  client: EmployeesClient;
  // The active profile's organization id, when it has one.
  activeOrganizationId: () => string | null;
  // The stored default organization of the sign-in settings; read once per reader.
  readDefaultOrganization: () => Promise<unknown>;
  onClose?: () => void;
}

type Editing = { entry: CatalogEntry | null } | null;


// One option per kind, in kind order, for the filter and the editor.
const kKindOptions = kCatalogKinds.map((option) => (
  <option key={option} value={option}>
    {kKindLabels[option]}
  </option>
));
export function AgentCatalogScreen({ client, activeOrganizationId, readDefaultOrganization, onClose }: AgentCatalogScreenProps) {
  const catalog = useMemo(() => createAgentCatalog({ client }), [client]);
  // undefined while the organization is being found.
  const [organization, setOrganization] = useState<string | null | undefined>(undefined);
  const [kind, setKind] = useState<CatalogKind | ''>('');
  const [showDeprecated, setShowDeprecated] = useState(false);
  const [entries, setEntries] = useState<CatalogEntry[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [reloads, setReloads] = useState(0);
  const [editing, setEditing] = useState<Editing>(null);
  const [confirmDelete, setConfirmDelete] = useState<CatalogEntry | null>(null);
  const [deleting, setDeleting] = useState(false);
  const [deleteError, setDeleteError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    void catalogOrganization(activeOrganizationId(), readDefaultOrganization).then((found) => {
      if (live) setOrganization(found);
    });
    return () => {
      live = false;
    };
  }, [activeOrganizationId, readDefaultOrganization]);

  useEffect(() => {
    if (organization === undefined) return;
    if (organization === null) {
      setEntries([]);
      return;
    }
    let live = true;
    setEntries(null);
    setLoadError(null);
    catalog
      .list(organization, { ...(kind === '' ? {} : { kind }), includeDeprecated: showDeprecated })
      .then((listed) => {
        if (live) setEntries(listed);
      })
      .catch((error: unknown) => {
        if (live) setLoadError(errorText(error));
      });
    return () => {
      live = false;
    };
  }, [catalog, organization, kind, showDeprecated, reloads]);

  const reload = () => setReloads((count) => count + 1);

  const remove = async (entry: CatalogEntry) => {
    if (organization == null || deleting) return;
    setDeleting(true);
    setDeleteError(null);
    try {
      await catalog.delete(organization, entry.id);
      reload();
    } catch (error) {
      setDeleteError(errorText(error));
    } finally {
      setDeleting(false);
      setConfirmDelete(null);
    }
  };

  const groups = entries === null ? [] : groupEntries(entries);
  return (
    <section className="agent-catalog" aria-labelledby="agent-catalog-title">
      <header className="agent-catalog-header">
        <div>
          <h2 id="agent-catalog-title">Agent catalog</h2>
          <p className="agent-catalog-hint">Versioned, tagged artifacts available to your organization.</p>
        </div>
        <Button variant="primary" disabled={organization == null} onClick={() => setEditing({ entry: null })}>
          New entry
        </Button>
        {onClose !== undefined ? <Button onClick={onClose}>Close</Button> : null}
      </header>
      <div className="agent-catalog-filters">
        <label>
          Kind
          <select value={kind} onChange={(event) => setKind(event.target.value as CatalogKind | '')}>
            <option value="">All kinds</option>
            {kKindOptions}
          </select>
        </label>
        <label>
          <input type="checkbox" checked={showDeprecated} onChange={(event) => setShowDeprecated(event.target.checked)} />
          Show deprecated
        </label>
      </div>
      {deleteError !== null ? (
        <p role="alert" className="agent-catalog-error">
          {deleteError}
        </p>
      ) : null}
      {loadError !== null ? (
        <p role="alert" className="agent-catalog-error">
          Failed to load catalog: {loadError}
        </p>
      ) : entries === null ? (
        <p>Loading catalog...</p>
      ) : groups.length === 0 ? (
        <p>No catalog entries yet.</p>
      ) : (
        groups.map((group) => (
          <section key={group.kind} className="agent-catalog-group" aria-label={group.heading}>
            <h3>{group.heading}</h3>
            <ul>
              {group.entries.map((entry) => (
                <li key={entry.id} className="agent-catalog-row" data-entry-id={entry.id}>
                  <strong>
                    {entry.namespace}/{entry.name}
                  </strong>
                  <span className="agent-catalog-version">{entry.version}</span>
                  {entry.tag !== null ? <span className="agent-catalog-tag">{entry.tag}</span> : null}
                  {entry.deprecated ? <span className="agent-catalog-tag">deprecated</span> : null}
                  {entry.description !== '' ? <p>{entry.description}</p> : null}
                  {entry.updatedAt !== null ? <span className="agent-catalog-hint">{localTime(entry.updatedAt)}</span> : null}
                  <Button onClick={() => setEditing({ entry })}>Edit</Button>
                  <Button variant="danger" onClick={() => setConfirmDelete(entry)}>
                    Delete
                  </Button>
                </li>
              ))}
            </ul>
          </section>
        ))
      )}
      {confirmDelete !== null ? (
        <AlertDialog title="Delete catalog entry" onClose={() => setConfirmDelete(null)} dismissible={!deleting}>
          <p>
            Delete {confirmDelete.namespace}/{confirmDelete.name}@{confirmDelete.version}? This cannot be undone.
          </p>
          <Button disabled={deleting} onClick={() => setConfirmDelete(null)}>
            Cancel
          </Button>
          <Button variant="danger" disabled={deleting} onClick={() => void remove(confirmDelete)}>
            {deleting ? 'Working...' : 'Delete'}
          </Button>
        </AlertDialog>
      ) : null}
      {editing !== null && organization != null ? (
        <EntryEditor
          catalog={catalog}
          organization={organization}
          entry={editing.entry}
          onClose={() => setEditing(null)}
          onSaved={() => {
            setEditing(null);
            reload();
          }}
        />
      ) : null}
    </section>
  );
}

function EntryEditor({
  catalog,
  organization,
  entry,
  onClose,
  onSaved,
}: {
  catalog: AgentCatalog;
  organization: string;
  entry: CatalogEntry | null;
  onClose: () => void;
  onSaved: () => void;
}) {
  const creating = entry === null;
  const [form, setForm] = useState<EntryForm>(() => initialForm(entry));
  const [saving, setSaving] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const problem = formProblem(form, creating);
  const set = (patch: Partial<EntryForm>) => setForm((current) => ({ ...current, ...patch }));

  const save = async () => {
    if (problem !== null || saving) return;
    setSaving(true);
    setFailure(null);
    try {
      if (entry === null) await catalog.create(organization, createBody(form));
      else await catalog.update(organization, entry.id, updateBody(entry, form));
      onSaved();
    } catch (error) {
      setFailure(errorText(error));
      setSaving(false);
    }
  };

  return (
    <Dialog title={creating ? 'New catalog entry' : 'Edit catalog entry'} onClose={onClose} dismissible={!saving} className="modal agent-catalog-editor">
      <form
        onSubmit={(event) => {
          event.preventDefault();
          void save();
        }}
      >
        <label>
          Namespace
          <input value={form.namespace} readOnly={!creating} disabled={saving} onChange={(event) => set({ namespace: event.target.value })} />
        </label>
        <label>
          Kind
          <select value={form.kind} disabled={!creating || saving} onChange={(event) => set({ kind: event.target.value as CatalogKind })}>
            {kKindOptions}
          </select>
        </label>
        <label>
          Name
          <input value={form.name} readOnly={!creating} disabled={saving} onChange={(event) => set({ name: event.target.value })} />
        </label>
        <label>
          Version
          <input value={form.version} readOnly={!creating} disabled={saving} onChange={(event) => set({ version: event.target.value })} />
        </label>
        <label>
          Tag (mutable pointer, optional)
          <input value={form.tag} disabled={saving} onChange={(event) => set({ tag: event.target.value })} />
        </label>
        <label>
          Description
          <textarea value={form.description} disabled={saving} onChange={(event) => set({ description: event.target.value })} />
        </label>
        <label>
          Category (optional)
          <input value={form.category} disabled={saving} onChange={(event) => set({ category: event.target.value })} />
        </label>
        <label>
          <input type="checkbox" checked={form.deprecated} disabled={saving} onChange={(event) => set({ deprecated: event.target.checked })} />
          Mark deprecated
        </label>
        <label>
          Labels (JSON object)
          <textarea className="agent-catalog-json" value={form.labels} disabled={saving} onChange={(event) => set({ labels: event.target.value })} />
        </label>
        <label>
          Source (JSON)
          <textarea className="agent-catalog-json" value={form.source} disabled={saving} onChange={(event) => set({ source: event.target.value })} />
        </label>
        {problem !== null ? <p className="agent-catalog-hint">{problem}</p> : null}
        {failure !== null ? (
          <p role="alert" className="agent-catalog-error">
            {failure}
          </p>
        ) : null}
        <div className="agent-catalog-buttons">
          <Button disabled={saving} onClick={onClose}>
            Cancel
          </Button>
          <Button type="submit" variant="primary" disabled={saving || problem !== null} title={problem ?? undefined}>
            {saving ? 'Saving...' : creating ? 'Create' : 'Save changes'}
          </Button>
        </div>
      </form>
    </Dialog>
  );
}
