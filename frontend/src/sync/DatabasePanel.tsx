// The database panel: the user's hosted databases as a tree of projects, their branches and the
// databases on each branch, with project creation and deletion and the branch's connection string
// copied to the clipboard. Listing failures go to the console and show as empty lists.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent, type MouseEvent } from 'react';
import { Button, IconButton } from '../frame/components/Button';
import { Dialog } from '../frame/components/Dialog';
import { Icon } from '../frame/icons';
import { errorMessage, type TavroDbBranch, type TavroDbClient, type TavroDbDatabase, type TavroDbOrganization, type TavroDbProject } from '../api/tavroDb';
import './sync.css';

export const kCopiedNoticeMs = 2_000;

export interface DatabasePanelDeps {
  client: () => TavroDbClient;
  confirm: (text: string) => Promise<boolean>;
  alert: (text: string) => void;
  writeClipboard: (text: string) => Promise<void>;
  onSelectDatabase?: (databaseId: string, projectId: string, branchId: string) => void;
}

const messageOrUnknown = (error: unknown) => {
  const text = error instanceof Error ? error.message : '';
  return text !== '' ? text : 'Unknown error';
};

// Loads a list whenever `key` changes; a stale answer (the key moved on) is dropped.
function useList<T>(key: string | null, load: () => Promise<T[]>, failure: string): { items: T[]; loading: boolean } {
  const [state, setState] = useState<{ key: string | null; items: T[]; loading: boolean }>({ key: null, items: [], loading: false });
  useEffect(() => {
    if (key === null) return;
    let live = true;
    setState({ key, items: [], loading: true });
    load().then(
      (items) => live && setState({ key, items, loading: false }),
      (error: unknown) => {
        console.error(failure, errorMessage(error));
        if (live) setState({ key, items: [], loading: false });
      },
    );
    return () => {
      live = false;
    };
    // `load` is rebuilt each render; the key says when to load again.
  }, [key]);
  return state.key === key ? state : { items: [], loading: key !== null };
}

export function DatabasePanel({ deps }: { deps: DatabasePanelDeps }) {
  const client = useRef(deps.client()).current;
  const [generation, setGeneration] = useState(0);
  const [expandedProjects, setExpandedProjects] = useState<ReadonlySet<string>>(new Set());
  const [expandedBranches, setExpandedBranches] = useState<ReadonlySet<string>>(new Set());
  const [selectedProject, setSelectedProject] = useState<string | null>(null);
  const [selectedBranch, setSelectedBranch] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);
  const noticeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (noticeTimer.current && clearTimeout(noticeTimer.current)), []);

  const projects = useList(`projects:${generation}`, () => client.listProjects(), '[DatabasePanel] Failed to fetch projects:');
  const branches = useList(
    selectedProject === null ? null : `branches:${selectedProject}`,
    () => client.listBranches(selectedProject!),
    '[DatabasePanel] Failed to fetch branches:',
  );
  const databases = useList(
    selectedProject === null || selectedBranch === null ? null : `databases:${selectedProject}:${selectedBranch}`,
    () => client.listDatabases(selectedProject!, selectedBranch!),
    '[DatabasePanel] Failed to fetch databases:',
  );
  const reload = useCallback(() => setGeneration((value) => value + 1), []);

  const toggleProject = (project: TavroDbProject) => {
    const next = new Set(expandedProjects);
    if (next.has(project.id)) {
      next.delete(project.id);
      if (selectedProject === project.id) {
        setSelectedProject(null);
        setSelectedBranch(null);
      }
    } else {
      next.add(project.id);
      setSelectedProject(project.id);
    }
    setExpandedProjects(next);
  };

  const toggleBranch = (project: TavroDbProject, branch: TavroDbBranch) => {
    const next = new Set(expandedBranches);
    if (next.has(branch.id)) {
      next.delete(branch.id);
      if (selectedBranch === branch.id) setSelectedBranch(null);
    } else {
      next.add(branch.id);
      setSelectedBranch(branch.id);
      setSelectedProject(project.id);
    }
    setExpandedBranches(next);
  };

  const removeProject = async (event: MouseEvent, project: TavroDbProject) => {
    event.stopPropagation();
    if (!(await deps.confirm(`Delete project "${project.name}"? This cannot be undone.`))) return;
    try {
      await client.deleteProject(project.id);
      reload();
    } catch (error) {
      deps.alert(`Failed to delete project: ${messageOrUnknown(error)}`);
    }
  };

  const copy = async (event: MouseEvent, project: TavroDbProject, branch: TavroDbBranch) => {
    event.stopPropagation();
    try {
      // The string carries the database password: it goes to the clipboard and nowhere else.
      await deps.writeClipboard(await client.getConnectionString(project.id, branch.id));
      setNotice('Copied!');
      if (noticeTimer.current) clearTimeout(noticeTimer.current);
      noticeTimer.current = setTimeout(() => setNotice(null), kCopiedNoticeMs);
    } catch (error) {
      deps.alert(`Failed to copy connection string: ${messageOrUnknown(error)}`);
    }
  };

  const pickDatabase = (database: TavroDbDatabase) => {
    if (deps.onSelectDatabase === undefined || selectedProject === null) return;
    deps.onSelectDatabase(database.id, selectedProject, selectedBranch ?? database.branch_id);
  };

  const onKey = (action: () => void) => (event: KeyboardEvent) => {
    if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      action();
    }
  };

  return (
    <div className="database-panel" data-testid="database-panel">
      <div className="database-panel-header">
        <span className="database-panel-title">Databases</span>
        <IconButton label="Create project" icon="plus" onClick={() => setCreating(true)} />
        <IconButton label="Refresh projects" icon="refresh" onClick={reload} />
      </div>
      {notice !== null ? (
        <div className="database-panel-notice" role="status">
          {notice}
        </div>
      ) : null}
      {projects.loading ? (
        <div className="database-panel-empty">Loading projects...</div>
      ) : projects.items.length === 0 ? (
        <div className="database-panel-empty">
          <p>No projects found</p>
          <p>Click + to create your first project.</p>
        </div>
      ) : (
        <ul className="database-tree" role="tree">
          {projects.items.map((project) => {
            const open = expandedProjects.has(project.id);
            const showChildren = open && selectedProject === project.id;
            return (
              <li key={project.id} role="none" data-project-id={project.id}>
                <div className="database-row" role="treeitem" aria-expanded={open} tabIndex={0} onClick={() => toggleProject(project)} onKeyDown={onKey(() => toggleProject(project))}>
                  <span className="database-row-mark" data-open={open} aria-hidden>
                    <Icon name="folder" size={14} />
                  </span>
                  <span className="database-row-name">{project.name}</span>
                  <IconButton label="Delete project" title="Delete project" icon="close" onClick={(event) => void removeProject(event, project)} />
                  <Icon name={open ? 'chevronDown' : 'chevronRight'} size={12} />
                </div>
                {showChildren ? (
                  branches.loading ? (
                    <div className="database-panel-empty database-level-1">Loading branches...</div>
                  ) : branches.items.length === 0 ? (
                    <div className="database-panel-empty database-level-1">No branches</div>
                  ) : (
                    <ul role="group">
                      {branches.items.map((branch) => {
                        const branchOpen = expandedBranches.has(branch.id);
                        return (
                          <li key={branch.id} role="none" data-branch-id={branch.id}>
                            <div
                              className={`database-row database-level-1${branch.is_default ? ' database-row-default' : ''}`}
                              role="treeitem"
                              aria-expanded={branchOpen}
                              tabIndex={0}
                              onClick={() => toggleBranch(project, branch)}
                              onKeyDown={onKey(() => toggleBranch(project, branch))}
                            >
                              <span className="database-row-mark" data-open={branchOpen} aria-hidden>
                                <Icon name="lock" size={14} />
                              </span>
                              <span className="database-row-name">{branch.name}</span>
                              {branch.is_default ? <span className="database-tag">default</span> : null}
                              <IconButton
                                label="Copy connection string"
                                title="Copy connection string"
                                icon="copy"
                                onClick={(event) => void copy(event, project, branch)}
                              />
                              <Icon name={branchOpen ? 'chevronDown' : 'chevronRight'} size={12} />
                            </div>
                            {branchOpen && selectedBranch === branch.id ? (
                              databases.loading ? (
                                <div className="database-panel-empty database-level-2">Loading databases...</div>
                              ) : databases.items.length === 0 ? (
                                <div className="database-panel-empty database-level-2">No databases</div>
                              ) : (
                                <ul role="group">
                                  {databases.items.map((database) => (
                                    <li key={database.id || database.name} role="none" data-database-name={database.name}>
                                      <div className="database-row database-level-2" role="treeitem" tabIndex={0} onClick={() => pickDatabase(database)} onKeyDown={onKey(() => pickDatabase(database))}>
                                        <span className="database-row-mark" aria-hidden>
                                          <Icon name="archive" size={14} />
                                        </span>
                                        <span className="database-row-name">{database.name}</span>
                                      </div>
                                    </li>
                                  ))}
                                </ul>
                              )
                            ) : null}
                          </li>
                        );
                      })}
                    </ul>
                  )
                ) : null}
              </li>
            );
          })}
        </ul>
      )}
      {creating ? <CreateProjectModal client={client} onClose={() => setCreating(false)} onCreated={reload} /> : null}
    </div>
  );
}

export function CreateProjectModal({ client, onClose, onCreated }: { client: TavroDbClient; onClose: () => void; onCreated: () => void }) {
  const [organizations, setOrganizations] = useState<TavroDbOrganization[] | null>(null);
  const [loadFailed, setLoadFailed] = useState(false);
  const [organization, setOrganization] = useState('');
  const [name, setName] = useState('');
  const [working, setWorking] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    client.listOrganizations().then(
      (list) => {
        if (!live) return;
        setOrganizations(list);
        setOrganization(list[0]?.id ?? '');
      },
      (failure: unknown) => {
        console.error('[CreateProjectModal] Failed to fetch organizations:', errorMessage(failure));
        if (!live) return;
        setOrganizations([]);
        setLoadFailed(true);
      },
    );
    return () => {
      live = false;
    };
  }, [client]);

  const submit = async () => {
    if (working) return;
    if (name.trim() === '') return setError('Project name is required');
    if (organization === '') return setError('Please select an organization');
    setWorking(true);
    setError(null);
    try {
      // The vendor takes the name and the region only; the organization is not sent.
      await client.createProject(name.trim());
      onCreated();
      onClose();
    } catch (failure) {
      setError(`Failed to create project: ${messageOrUnknown(failure)}`);
      setWorking(false);
    }
  };

  return (
    <Dialog
      title="Create Project"
      heading={false}
      onClose={onClose}
      className="database-modal"
      overlayClassName="database-modal-backdrop"
      overlayTestId="create-project-backdrop"
    >
      <div className="database-modal-header">
        <h3>Create Project</h3>
        <IconButton label="Close" icon="close" onClick={onClose} />
      </div>
      <label className="database-modal-field">
        <span>Organization</span>
        {organizations === null ? (
          <span>Loading organizations...</span>
        ) : (
          <select aria-label="Organization" value={organization} disabled={working} onChange={(event) => setOrganization(event.target.value)}>
            {organizations.length === 0 ? <option value="">No organizations available</option> : null}
            {organizations.map((entry) => (
              <option key={entry.id} value={entry.id}>
                {entry.name}
              </option>
            ))}
          </select>
        )}
        {loadFailed ? <span className="database-modal-error">Failed to load organizations</span> : null}
      </label>
      <label className="database-modal-field">
        <span>Project Name</span>
        <input
          type="text"
          aria-label="Project Name"
          placeholder="Enter project name"
          value={name}
          disabled={working}
          onChange={(event) => setName(event.target.value)}
          onKeyDown={(event) => {
            if (event.key === 'Enter') void submit();
          }}
        />
      </label>
      {error !== null ? (
        <p className="database-modal-error" role="alert">
          {error}
        </p>
      ) : null}
      <div className="database-modal-actions">
        <Button onClick={onClose}>Cancel</Button>
        <Button variant="primary" disabled={working || name.trim() === '' || organization === ''} onClick={() => void submit()}>
          {working ? 'Creating...' : 'Create'}
        </Button>
      </div>
    </Dialog>
  );
}
