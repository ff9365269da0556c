// The sidebar's "Employees" section: the roster's rows with health and approval badges, the
// health notices, and the archived employees whose chats stay readable.
import { lazy, Suspense, useEffect, useState } from 'react';
import { useStore, type StoreApi } from 'zustand';
import type { ThreadSummary } from '../core/threadStore';
import type { EmployeesArea } from './area';
import type { ArchivedEmployee } from './archivedEmployees';
import { problemText } from './employeeHealth';
import { avatarGradient, avatarLetter, healthLook, kHealthLabels, modeLabel, relativeTime, runsWord } from './presentation';
import type { Employee } from './records';
import './employees.css';

// The editor, with its model, credential and import code, loads the first time "New employee" is pressed.
const EmployeeEditor = lazy(() => import('./EmployeeEditor').then((module) => ({ default: module.EmployeeEditor })));

export const kOpenEmployeeDetail = 'tavro:open-employee-detail';
export const kCloseEmployeeDetail = 'tavro:close-employee-detail';
export const kOpenCatalog = 'tavro:open-catalog';

function Avatar({ seed, name, size = 22, dimmed = false }: { seed: string; name: string; size?: number; dimmed?: boolean }) {
  return (
    <span
      className="employee-avatar"
      aria-hidden="true"
      data-dimmed={dimmed ? 'true' : undefined}
      style={{ width: size, height: size, fontSize: Math.max(10, Math.floor(size * 0.45)), backgroundImage: dimmed ? undefined : avatarGradient(seed) }}
    >
      {avatarLetter(name)}
    </span>
  );
}

function EmployeeRow({ area, employee, active, onOpen }: { area: EmployeesArea; employee: Employee; active: boolean; onOpen: () => void }) {
  useStore(area.health.view);
  const counts = useStore(area.approvals, (state) => state.counts[employee.id]);
  const pending = (counts ?? []).length;
  const look = healthLook(employee, area.health.authoritativeFor(employee.id));
  const mode = modeLabel(employee);
  const health = kHealthLabels[look];
  const label = `Open ${employee.name}, ${mode}, ${health}${pending > 0 ? `, ${pending} ${runsWord(pending)} need approval` : ''}`;
  // The labels sit beside the button, so its visible text (the name) is part of its accessible name.
  return (
    <div className="employee-entry" data-active={active ? 'true' : undefined}>
      <Avatar seed={employee.avatarSeed} name={employee.name} />
      <button type="button" className="employee-row" aria-label={label} title={`${employee.name} (${mode})`} aria-current={active ? 'true' : undefined} onClick={onOpen}>
        <span className="employee-name">{employee.name}</span>
      </button>
      <small aria-hidden="true">{mode}</small>
      <small className="employee-health" aria-hidden="true">
        {health}
      </small>
      <span className="employee-dot" data-look={look} aria-hidden="true" />
      {pending > 0 ? (
        <span className="employee-badge" title={`${pending} ${runsWord(pending)} awaiting approval`}>
          {pending}
        </span>
      ) : null}
    </div>
  );
}

// The head of an employee's chat: whose it is, in which state, and the way to the profile. An
// archived employee keeps its name; one not known yet reads as "This employee".
export function EmployeeChatHeader({ area, employeeId, openProfile }: { area: EmployeesArea; employeeId: string; openProfile: () => void }) {
  const roster = useStore(area.roster.view);
  useStore(area.health.view);
  const employee = roster.employees.find((entry) => entry.id === employeeId) ?? null;
  const archived = employee === null ? (roster.archived.find((entry) => entry.id === employeeId) ?? null) : null;
  const name = employee?.name ?? archived?.name ?? 'This employee';
  const state =
    employee !== null
      ? `${modeLabel(employee)} · ${kHealthLabels[healthLook(employee, area.health.authoritativeFor(employee.id))]}`
      : archived !== null
        ? `Archived ${relativeTime(archived.archivedAt)}`
        : null;
  return (
    <div className="employee-chat-header">
      <Avatar seed={employee?.avatarSeed ?? archived?.avatarSeed ?? employeeId} name={name} size={28} dimmed={employee === null} />
      <div className="employee-chat-header-text">
        <h2 className="employee-chat-header-name">{name}</h2>
        {state !== null ? <small>{state}</small> : null}
      </div>
      <button type="button" className="employee-chat-header-open" onClick={openProfile}>
        Open profile
      </button>
    </div>
  );
}

function ArchivedRow({ employee, onOpen }: { employee: ArchivedEmployee; onOpen: () => void }) {
  const when = relativeTime(employee.archivedAt);
  return (
    <div className="employee-entry" data-archived="true">
      <Avatar seed={employee.avatarSeed} name={employee.name} dimmed />
      <button
        type="button"
        className="employee-row"
        title={`${employee.name} (archived ${when})`}
        aria-label={`Open archived employee ${employee.name}, deleted ${when}`}
        onClick={onOpen}
      >
        <span className="employee-name">{employee.name}</span>
      </button>
      <small aria-hidden="true">{when}</small>
    </div>
  );
}

function EmployeeThreads({ area, employee, onSelect, onNewChat }: { area: EmployeesArea; employee: Employee; onSelect: (thread: ThreadSummary) => void; onNewChat: () => void }) {
  const groups = area.threads?.threadsByEmployeeFolder(employee.id) ?? [];
  const filed = groups.some((group) => group.folderId !== null);
  const ids = groups.flatMap((group) => group.threads.map((thread) => thread.id)).join('\n');
  // The rows' chats are loaded, so "New chat" knows which of them is still empty.
  useEffect(() => {
    for (const id of ids === '' ? [] : ids.split('\n')) void area.history?.store.ensureMessagesLoaded(id);
  }, [area, ids]);
  return (
    <ul className="employee-threads" aria-label={`Chats with ${employee.name}`}>
      {groups.map((group) => (
        <li key={group.folderId ?? 'unfiled'}>
          {filed ? (
            <small className="employee-folder">
              {group.name} <span>{group.threads.length}</span>
            </small>
          ) : null}
          <ul>
            {group.threads.map((thread) => (
              <li key={thread.id}>
                <button type="button" className="employee-thread" data-running={thread.status === 'running' ? 'true' : undefined} onClick={() => onSelect(thread)}>
                  {thread.title}
                </button>
              </li>
            ))}
          </ul>
        </li>
      ))}
      {area.threads !== null ? (
        <li>
          <button type="button" className="employee-thread" onClick={onNewChat}>
            New chat
          </button>
        </li>
      ) : null}
    </ul>
  );
}

export function EmployeesSection({
  area,
  onOpenEmployee,
  events,
  threadStore,
}: {
  area: EmployeesArea;
  onOpenEmployee?: (id: string) => void;
  events?: EventTarget;
  // Re-renders the section when threads change.
  threadStore?: StoreApi<unknown>;
}) {
  const roster = useStore(area.roster.view);
  useStore(threadStore ?? area.approvals);
  useStore(area.health.view);
  const [authenticated, setAuthenticated] = useState(area.isAuthenticated());
  const [collapsed, setCollapsed] = useState(false);
  const [activeId, setActiveId] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);
  useEffect(() => area.onAuthChange(setAuthenticated), [area]);
  useEffect(() => area.startRefreshing(), [area]);
  const target = events ?? window;
  const open = (id: string) => {
    setActiveId(id);
    onOpenEmployee?.(id);
    target.dispatchEvent(new CustomEvent(kOpenEmployeeDetail, { detail: { employeeId: id } }));
  };
  const closeDetail = () => target.dispatchEvent(new CustomEvent(kCloseEmployeeDetail));
  const selectThread = (thread: ThreadSummary) => {
    setActiveId(null);
    void area.history?.threads.selectThread(thread.id, 'chat', { initiatedByUser: true });
    closeDetail();
  };
  const newChat = (employee: Employee) => {
    setActiveId(null);
    void area.threads?.startEmployeeThread({ employeeId: employee.id, ...(employee.modelId === null ? {} : { model: employee.modelId }) }).catch((error: unknown) =>
      console.warn('[employees] Starting a chat failed:', error),
    );
    closeDetail();
  };
  const onRoster = new Set(roster.employees.map((employee) => employee.id));
  const archivedOnly = roster.archived.filter((employee) => !onRoster.has(employee.id));
  const count = roster.employees.length + archivedOnly.length;
  return (
    <section className="employees-section" aria-labelledby="employees-heading">
      <h3 id="employees-heading">
        <button type="button" aria-expanded={!collapsed} onClick={() => setCollapsed((value) => !value)}>
          Employees <span>{count}</span>
        </button>
      </h3>
      {collapsed ? null : !authenticated ? (
        <p className="employees-note">Sign in to see employees</p>
      ) : (
        <>
          {roster.error !== null ? (
            <p className="employees-error" role="alert">
              {roster.error}
            </p>
          ) : null}
          {area.health.visibleOrgCriticalFindings().map((finding) => (
            <div key={`${finding.title}\n${finding.recommendation}`} className="employees-notice" role="status">
              <strong>{finding.title}</strong> {finding.recommendation}
              <button type="button" aria-label={`Dismiss ${finding.title}`} onClick={() => area.health.dismissOrgCriticalFinding(finding)}>
                Dismiss
              </button>
            </div>
          ))}
          {area.health.visibleCriticalDeployments().map((health) => (
            <div key={health.deploymentId} className="employees-notice" role="status">
              {problemText(health.name)}
              <button type="button" aria-label={`Dismiss employee alert for ${health.name}`} onClick={() => area.health.dismissCriticalDeployment(health.deploymentId)}>
                Dismiss
              </button>
            </div>
          ))}
          <ul className="employees-list">
            {roster.employees.map((employee) => (
              <li key={employee.id}>
                <EmployeeRow area={area} employee={employee} active={activeId === employee.id} onOpen={() => open(employee.id)} />
                <EmployeeThreads area={area} employee={employee} onSelect={selectThread} onNewChat={() => newChat(employee)} />
              </li>
            ))}
          </ul>
          {archivedOnly.length > 0 ? (
            <ul className="employees-list" data-archived="true" data-divided={roster.employees.length > 0 ? 'true' : undefined} aria-label="Archived employees">
              {archivedOnly.map((employee) => (
                <li key={employee.id}>
                  <ArchivedRow employee={employee} onOpen={() => open(employee.id)} />
                </li>
              ))}
            </ul>
          ) : null}
          <button type="button" className="sidebar-entry new-employee" onClick={() => setCreating(true)}>
            <span>New employee</span>
            <small>Persistent cloud worker</small>
          </button>
          {creating ? (
            <Suspense fallback={null}>
              <EmployeeEditor area={area} onClose={() => setCreating(false)} />
            </Suspense>
          ) : null}
          <button type="button" className="employees-catalog" onClick={() => target.dispatchEvent(new CustomEvent(kOpenCatalog))}>
            Browse the agent catalog
          </button>
        </>
      )}
    </section>
  );
}
