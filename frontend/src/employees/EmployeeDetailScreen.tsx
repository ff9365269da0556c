// The main area's screen of one employee: identity and health, the primary action (open its chat
// or run it once), pause and resume, revisions with rollback, the eval gate and the summary rows.
// Loaded on first use (AppShell), so the workspace never pays for it.
import { useCallback, useEffect, useState } from 'react';
import { useStore } from 'zustand';
import { AlertDialog, Dialog } from '../frame/components/Dialog';
import { Button } from '../frame/components/Button';
import { Menu, MenuItem } from '../frame/components/Menu';
import { ChatsKeptDialog, DeleteEmployeeDialog } from './DeleteEmployeeDialog';
import type { EmployeesArea } from './area';
import { kAgentBase, envelopeData } from './client';
import { CheckpointsPanel } from './CheckpointsPanel';
import { CostStrip } from './CostStrip';
import { ChannelsPanel } from './ChannelsPanel';
import { EmployeeEditor } from './EmployeeEditor';
import { EvalDriftPanel } from './EvalDriftPanel';
import { cancelManualRun, dismissManualRun, manualRuns, startManualRun, type ManualRun } from './manualRun';
import { RunDetailDialog } from './RunDetailDialog';
import { RunsPanel } from './RunsPanel';
import { SchedulesSection } from './SchedulesSection';
import { WebhookSection } from './WebhookSection';
import { PublicProfileSection } from './PublicProfileSection';
import { lookupTemplate, type TemplateLookup } from './publicProfile';
import { DetailAlerts, FurtherRows, GovernanceRows, PublishersBlock } from './DetailSummary';
import { providerLabel } from './detailRows';
import { prefixedError } from './errorText';
import {
  gateFailureText,
  gateFormProblem,
  gateSaveBody,
  gateSummary,
  initialGateForm,
  readEvalGate,
  type EvalGate,
  type EvalGateForm,
} from './evalGate';
import { avatarGradient, avatarLetter, healthLook, isStarting, kHealthLabels, modeLabel } from './presentation';
import type { Employee } from './records';
import './employees.css';

const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));

export interface EmployeeRevision {
  id: string;
  version: number;
  changeKind: string;
  changeSummary: string[];
  restoredFrom: string | null;
}

const kChangeLabels: Record<string, string> = {
  create: 'Created',
  rollback: 'Rolled back',
  template_rollout: 'Template update',
  template_rollback: 'Template rolled back',
};
export const changeLabel = (kind: string) => kChangeLabels[kind] ?? 'Updated';

export function mapRevisions(data: unknown): EmployeeRevision[] {
  const rows = Array.isArray(data) ? data : [];
  return rows
    .filter((row): row is Record<string, unknown> => row !== null && typeof row === 'object')
    .map((row) => ({
      id: typeof row.revision_id === 'string' ? row.revision_id : '',
      version: typeof row.version === 'number' ? row.version : 0,
      changeKind: typeof row.change_kind === 'string' ? row.change_kind : '',
      changeSummary: Array.isArray(row.change_summary)
        ? row.change_summary.filter((line): line is string => typeof line === 'string')
        : typeof row.change_summary === 'string'
          ? [row.change_summary]
          : [],
      restoredFrom: typeof row.restored_from_revision_id === 'string' ? row.restored_from_revision_id : null,
    }))
    .sort((a, b) => b.version - a.version);
}

/** Whether the employee opens a chat (always-on or hired) rather than running once. */
export const opensChat = (employee: Pick<Employee, 'mode' | 'runKinds'>) => employee.mode === 'always_on' || employee.runKinds !== null;

type Action = 'suspend' | 'wake' | 'delete' | null;

export interface EmployeeDetailProps {
  area: EmployeesArea;
  employeeId: string;
  onClose: () => void;
  // Opens or focuses the employee's chat (the screen closes after it).
  // `provider` is "tavro-private" for an employee on Tavro Private Models, else absent.
  onOpenChat?: (employee: Employee, provider?: string) => void;
  activeProfileId?: () => string | null;
  // The active profile's organization, once known.
  activeOrganization?: () => { id: string; name: string | null } | null;
}

export function EmployeeDetailScreen({ area, employeeId, onClose, onOpenChat, activeProfileId, activeOrganization }: EmployeeDetailProps) {
  useStore(area.roster.view);
  const employee = area.roster.byId(employeeId);
  const detail = area.roster.detail(employeeId);
  const detailError = area.roster.detailError(employeeId);
  const [action, setAction] = useState<Action>(null);
  const [actionError, setActionError] = useState<string | null>(null);
  const manualRun = useStore(manualRuns, (runs) => runs[employeeId] ?? null);
  const running = manualRun?.kind === 'running';
  // Moves when a manual run ends, so the summaries read again.
  const [refreshes, setRefreshes] = useState(0);
  const [revisionsOpen, setRevisionsOpen] = useState(false);
  const [gateOpen, setGateOpen] = useState(false);
  const [openRun, setOpenRun] = useState<string | null>(null);
  // Open with an optional field to focus (the publishers block opens it on the publishers).
  const [editing, setEditing] = useState<false | 'all' | 'publishers'>(false);
  const [menuOpen, setMenuOpen] = useState(false);
  const [deleteOpen, setDeleteOpen] = useState(false);
  // The name of an employee deleted here whose chats could not be wiped, until the notice is closed.
  const [chatsKeptOf, setChatsKeptOf] = useState<string | null>(null);

  useEffect(() => {
    void area.roster.refresh({ background: true });
    void area.roster.loadDetail(employeeId);
    void area.health.refreshDeployment(employeeId);
  }, [area, employeeId]);

  // The template this deployment is published as, for the public profile and the editor.
  const organizationId = activeOrganization?.()?.id ?? '';
  const managed = employee !== undefined && employee.runKinds === null;
  const [template, setTemplate] = useState<TemplateLookup | null>(null);
  useEffect(() => {
    setTemplate(null);
    if (!managed || organizationId === '') return;
    const controller = new AbortController();
    void lookupTemplate(area.client, organizationId, employeeId, controller.signal).then((result) => {
      if (!controller.signal.aborted) setTemplate(result);
    });
    return () => controller.abort();
  }, [area.client, organizationId, employeeId, managed]);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape' || deleteOpen) return;
      // An Escape from inside the open menu closes only the menu.
      if (menuOpen || (event.target instanceof Element && event.target.closest('[role="menu"]') !== null)) {
        setMenuOpen(false);
        return;
      }
      if (!revisionsOpen && !gateOpen && openRun === null && editing === false) onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose, revisionsOpen, gateOpen, openRun, editing, menuOpen, deleteOpen]);

  const pauseOrResume = useCallback(async () => {
    const current = area.roster.byId(employeeId);
    if (current === undefined || action !== null) return;
    setActionError(null);
    const pausing = current.status === 'running' || isStarting(current);
    setAction(pausing ? 'suspend' : 'wake');
    // The roster shows the new state at once; the refresh after the call restores the truth. A failed
    // call whose refresh fails too puts back the state held before the press.
    const before = current.status;
    area.roster.setStatus(employeeId, pausing ? 'stopped' : 'pending');
    let failed = false;
    try {
      if (pausing) await area.service.suspend(employeeId);
      else await area.service.wake(employeeId);
    } catch (error) {
      failed = true;
      setActionError(errorText(error));
    } finally {
      const refreshed = await area.roster.refresh({ background: true }).catch(() => false);
      if (failed && !refreshed) area.roster.setStatus(employeeId, before);
      setAction(null);
    }
  }, [area, employeeId, action]);

  if (chatsKeptOf !== null) {
    return (
      <section className="employee-detail" aria-label="Employee">
        <ChatsKeptDialog name={chatsKeptOf} onClose={onClose} />
      </section>
    );
  }
  if (employee === undefined) {
    return (
      <section className="employee-detail" aria-label="Employee">
        <p>{detailError ?? (area.roster.view.getState().loading ? 'Loading employee...' : 'Employee not found')}</p>
        <Button onClick={onClose}>Close</Button>
      </section>
    );
  }

  const chat = opensChat(employee);
  const look = healthLook(employee, area.health.authoritativeFor(employee.id));
  const health = kHealthLabels[look];
  const startable = employee.status === 'running' && action === null && !running;
  const starting = isStarting(employee);
  const paused = employee.status === 'stopped' || employee.status === 'failed';
  const pauseLabel = action === 'suspend' ? 'Pausing...' : action === 'wake' ? 'Resuming...' : paused ? 'Resume' : 'Pause';
  const canToggle = action === null && (employee.status === 'running' || starting || paused);
  const gate = readEvalGate(detail?.managed);
  const profileOrganizationId = activeOrganization?.()?.id || null;

  const primary = async () => {
    if (!startable) return;
    if (chat) {
      onOpenChat?.(employee, detail?.model.provider === 'tavro_private_models' ? 'tavro-private' : undefined);
      onClose();
      return;
    }
    await startManualRun(await area.runtimeFor(activeProfileId?.() ?? null), employee.id, () => setRefreshes((count) => count + 1));
  };

  return (
    <section className="employee-detail" aria-labelledby="employee-detail-name">
      <header className="employee-detail-header">
        <span className="employee-detail-avatar">
          <span className="employee-avatar" aria-hidden="true" style={{ width: 44, height: 44, background: avatarGradient(employee.avatarSeed) }}>
            {avatarLetter(employee.name)}
          </span>
          <span className="employee-dot" data-look={look} aria-hidden="true" />
        </span>
        <div>
          <h2 id="employee-detail-name">{employee.name}</h2>
          <p className="employee-detail-meta">
            <span className={`employee-health employee-health-${look}`} data-look={look}>
              <span className="employee-dot" data-look={look} aria-hidden="true" />
              {health}
            </span>{' '}
            · {modeLabel(employee)} ·{' '}
            <span title={`Employee model via ${providerLabel(detail?.model.provider ?? 'tavro')}`}>{employee.modelId ?? 'Tavro default model'}</span> ·{' '}
            {employee.modelPolicy ?? 'balanced'}
            {employee.mode === 'cron' && employee.cronSchedule !== null ? ` · ${employee.cronSchedule}` : ''}
          </p>
        </div>
        <Button onClick={onClose}>Close</Button>
      </header>

      {actionError !== null ? (
        <p role="alert" className="employee-detail-error">
          {actionError}
        </p>
      ) : null}
      <DetailAlerts area={area} employee={employee} detail={detail} />

      <div className="employee-detail-actions">
        <Button
          variant="primary"
          disabled={!startable}
          title={chat ? `Open the chat with ${employee.name}` : `Run ${employee.name} once, outside its schedule`}
          onClick={() => void primary()}
        >
          {chat ? 'Open chat' : running ? 'Running...' : 'Run now'}
        </Button>
        <Button
          disabled={!canToggle}
          title={paused ? 'Resume: wake for messages and schedules again.' : 'Pause: no messages or schedules until you resume.'}
          onClick={() => void pauseOrResume()}
        >
          {pauseLabel}
        </Button>
        <Menu open={menuOpen} onOpenChange={setMenuOpen} label="More actions" trigger={<Button aria-label="More actions">More actions</Button>}>
          <MenuItem
            disabled={detail?.managed == null}
            title={detail == null ? 'Loading employee detail...' : 'Edit this employee'}
            onSelect={() => setEditing('all')}
          >
            Edit
          </MenuItem>
          <MenuItem disabled={detail?.managed == null} onSelect={() => setRevisionsOpen(true)}>
            View revisions
          </MenuItem>
          <MenuItem disabled={action !== null} onSelect={() => setDeleteOpen(true)}>
            Delete
          </MenuItem>
        </Menu>
      </div>
      {employee.status !== 'running' ? (
        <p className="employee-detail-hint">
          {starting
            ? `Starting. ${chat && employee.mode === 'always_on' ? 'The chat opens' : 'Runs can start'} once it is ready.`
            : `Resume this employee before starting ${chat ? 'a chat' : 'a run'}.`}
        </p>
      ) : null}
      {manualRun !== null && !chat ? (
        <ManualRunPanel
          run={manualRun}
          onCancel={() => void Promise.resolve(area.runtimeFor(activeProfileId?.() ?? null)).then((runtime) => cancelManualRun(runtime, employee.id))}
          onDismiss={() => dismissManualRun(employee.id)}
          onOpenRun={setOpenRun}
        />
      ) : null}
      <CostStrip area={area} employee={employee} refreshes={refreshes} />
      {employee.mode !== 'always_on' ? <RunsPanel key={`runs-${refreshes}`} area={area} employee={employee} onOpenRun={setOpenRun} /> : null}

      {detail != null ? <PublishersBlock area={area} detail={detail} onEdit={detail.managed != null ? () => setEditing('publishers') : null} /> : null}
      {detail != null ? <GovernanceRows detail={detail} /> : null}
      {detail?.managed != null ? (
        <section aria-label="Eval gate" className="employee-detail-gate">
          <h3>Eval gate</h3>
          {gate === null ? <p>No gate attached.</p> : <p>{gateSummary(gate)}</p>}
          {gate?.schedule != null ? (
            <p>
              Eval schedule {gate.schedule.cron}
              {gate.schedule.timezone !== undefined ? ` (${gate.schedule.timezone})` : ''}
            </p>
          ) : null}
          <Button onClick={() => setGateOpen((open) => !open)}>{gateOpen ? 'Close editor' : gate === null ? 'Attach gate' : 'Edit gate'}</Button>
          {gateOpen ? (
            <EvalGateEditor
              stored={gate}
              save={(body) => area.service.update(employeeId, body)}
              onSaved={() => {
                setGateOpen(false);
                void area.roster.loadDetail(employeeId);
              }}
            />
          ) : null}
        </section>
      ) : null}

      {gate !== null && profileOrganizationId !== null ? (
        <EvalDriftPanel area={area} organizationId={profileOrganizationId} deploymentId={employee.id} />
      ) : null}

      <PublicProfileSection
        client={area.client}
        deploymentId={employee.id}
        hired={employee.runKinds !== null}
        organization={activeOrganization?.() ?? null}
        profileId={() => activeProfileId?.() ?? null}
        lookup={template}
      />

      {(detail?.organizationId ?? employee.organizationId) ? (
        <CheckpointsPanel client={area.client} deploymentId={employee.id} organizationId={(detail?.organizationId ?? employee.organizationId) as string} />
      ) : null}

      <FurtherRows employee={employee} detail={detail} />

      {employee.runKinds !== null ? (
        <>
          <ChannelsPanel
            key={`channels-${employee.id}-${activeProfileId?.() ?? ''}`}
            area={area}
            employeeId={employee.id}
            profileId={activeProfileId?.() ?? null}
            activeProfileId={activeProfileId ?? (() => null)}
          />
          <SchedulesSection area={area} employeeId={employee.id} />
          <WebhookSection area={area} employeeId={employee.id} />
        </>
      ) : null}

      {openRun !== null ? <RunDetailDialog area={area} deploymentId={employee.id} runId={openRun} onClose={() => setOpenRun(null)} /> : null}
      {editing !== false && detail !== undefined && detail !== null ? (
        <EmployeeEditor
          area={area}
          employee={detail}
          {...(editing === 'publishers' ? { initialFocus: 'publishers' as const } : {})}
          publishedForHires={template?.found != null}
          onClose={() => setEditing(false)}
          onLeftPending={(text) => {
            setActionError(text);
            void area.roster.loadDetail(employeeId);
          }}
          onSaved={() => {
            void area.roster.refresh({ background: true });
            void area.roster.loadDetail(employeeId);
          }}
        />
      ) : null}
      {deleteOpen ? (
        <DeleteEmployeeDialog
          area={area}
          employee={employee}
          blocked={action !== null && action !== 'delete'}
          onPending={(pending) => {
            if (pending) setActionError(null);
            setAction(pending ? 'delete' : null);
          }}
          onClose={() => setDeleteOpen(false)}
          onDeleted={() => {
            setDeleteOpen(false);
            onClose();
          }}
          onChatsKept={() => {
            setDeleteOpen(false);
            setChatsKeptOf(employee.name);
          }}
        />
      ) : null}
      {revisionsOpen ? (
        <RevisionsDialog
          area={area}
          employee={employee}
          onClose={() => setRevisionsOpen(false)}
          onRolledBack={() => {
            void area.roster.refresh({ background: true });
            void area.roster.loadDetail(employeeId);
          }}
        />
      ) : null}
    </section>
  );
}

function EvalGateEditor({
  stored,
  save,
  onSaved,
}: {
  stored: EvalGate | null;
  save: (body: Record<string, unknown>) => Promise<unknown>;
  onSaved: () => void;
}) {
  const [form, setForm] = useState<EvalGateForm>(() => initialGateForm(stored));
  const [saving, setSaving] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const problem = gateFormProblem(form);
  const set = (patch: Partial<EvalGateForm>) => setForm((current) => ({ ...current, ...patch }));
  const run = async (kind: 'update' | 'clear') => {
    setSaving(true);
    setFailure(null);
    try {
      await save(kind === 'update' ? gateSaveBody(form, stored) : { clear_eval_gate: true });
      onSaved();
    } catch (error) {
      setFailure(gateFailureText(kind, errorText(error)));
    } finally {
      setSaving(false);
    }
  };
  return (
    <form
      className="employee-gate-editor"
      onSubmit={(event) => {
        event.preventDefault();
        if (problem === null) void run('update');
      }}
    >
      <label>
        Eval set id
        <input value={form.setId} placeholder="eval-set-slug" disabled={saving} onChange={(event) => set({ setId: event.target.value })} />
      </label>
      <label>
        Freshness window (seconds)
        <input type="number" value={form.maxAge} disabled={saving} onChange={(event) => set({ maxAge: event.target.value })} />
      </label>
      <label>
        <input type="checkbox" checked={form.blockOnFailure} disabled={saving} onChange={(event) => set({ blockOnFailure: event.target.checked })} />
        Block apply when the eval run fails
      </label>
      <label>
        <input type="checkbox" checked={form.scheduled} disabled={saving} onChange={(event) => set({ scheduled: event.target.checked })} />
        Run eval on a schedule
      </label>
      {form.scheduled ? (
        <>
          <label>
            Cron expression
            <input value={form.cron} disabled={saving} onChange={(event) => set({ cron: event.target.value })} />
          </label>
          <label>
            Timezone (optional)
            <input value={form.timezone} disabled={saving} onChange={(event) => set({ timezone: event.target.value })} />
          </label>
        </>
      ) : null}
      {problem !== null ? <p className="employee-detail-hint">{problem}</p> : null}
      {failure !== null ? <p role="alert">{failure}</p> : null}
      <Button type="submit" variant="primary" disabled={saving || problem !== null}>
        {saving ? 'Saving...' : 'Save eval gate'}
      </Button>
      {stored !== null ? (
        <Button disabled={saving} onClick={() => void run('clear')}>
          Remove gate
        </Button>
      ) : null}
    </form>
  );
}

function RevisionsDialog({
  area,
  employee,
  onClose,
  onRolledBack,
}: {
  area: EmployeesArea;
  employee: Employee;
  onClose: () => void;
  onRolledBack: () => void;
}) {
  const [revisions, setRevisions] = useState<EmployeeRevision[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [confirm, setConfirm] = useState<EmployeeRevision | null>(null);
  const [rolling, setRolling] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);

  const load = useCallback(async () => {
    const result = await area.client.request({
      method: 'GET',
      base: kAgentBase,
      path: '/deployments/{id}/managed/revisions',
      pathParams: { id: employee.id },
    });
    if (result.error !== undefined) {
      setLoadError(prefixedError('Failed to list employee revisions', result.error, result.response).message);
      return;
    }
    setRevisions(mapRevisions(envelopeData(result.data)));
  }, [area, employee.id]);

  useEffect(() => {
    void load();
  }, [load]);

  const rollBack = async (revision: EmployeeRevision) => {
    if (rolling) return;
    setRolling(true);
    setFailure(null);
    try {
      const updated = await area.service.rollback(employee.id, revision.id);
      area.roster.upsert(updated);
      await area.roster.loadDetail(employee.id);
      await load();
      setConfirm(null);
      onRolledBack();
    } catch (error) {
      setFailure(errorText(error));
    } finally {
      setRolling(false);
    }
  };

  return (
    <Dialog title="Revisions" onClose={onClose} dismissible={!rolling}>
      {loadError !== null ? <p role="alert">{loadError}</p> : null}
      {revisions === null && loadError === null ? <p>Loading revisions...</p> : null}
      {revisions !== null && revisions.length === 0 ? <p>No revisions yet.</p> : null}
      {revisions !== null && revisions.length > 0 ? (
        <ol className="employee-revisions">
          {revisions.map((revision) => {
            const active = revision.id === employee.activeRevisionId;
            return (
              <li key={revision.id}>
                <strong>{changeLabel(revision.changeKind)}</strong> v{revision.version}
                {active ? <span className="employee-revision-active"> Active</span> : null}
                {revision.changeSummary.map((line) => (
                  <div key={line}>{line}</div>
                ))}
                {revision.restoredFrom !== null ? <div>Restored from {revision.restoredFrom}</div> : null}
                <code>{revision.id}</code>
                {!active ? (
                  <Button disabled={rolling} onClick={() => setConfirm(revision)}>
                    Roll back
                  </Button>
                ) : null}
              </li>
            );
          })}
        </ol>
      ) : null}
      {confirm !== null ? (
        <AlertDialog title={`Roll back to v${confirm.version}?`} onClose={() => setConfirm(null)} dismissible={!rolling}>
          <p>The current configuration becomes a new revision; you can roll forward by selecting it from this list.</p>
          {failure !== null ? <p role="alert">{failure}</p> : null}
          <Button disabled={rolling} onClick={() => setConfirm(null)}>
            Cancel
          </Button>
          <Button variant="primary" disabled={rolling} onClick={() => void rollBack(confirm)}>
            {rolling ? 'Rolling back...' : 'Roll back'}
          </Button>
        </AlertDialog>
      ) : null}
    </Dialog>
  );
}

function ManualRunPanel({
  run,
  onCancel,
  onDismiss,
  onOpenRun,
}: {
  run: ManualRun;
  onCancel: () => void;
  onDismiss: () => void;
  onOpenRun: (runId: string) => void;
}) {
  const dismiss = <Button onClick={onDismiss}>Dismiss</Button>;
  return (
    <section aria-label="Manual run" className="employee-manual-run">
      {run.kind === 'running' ? (
        <>
          <p>Run in progress...</p>
          <Button aria-label="Cancel run" onClick={onCancel}>
            Cancel
          </Button>
          {run.partial !== '' ? <pre>{run.partial}</pre> : null}
        </>
      ) : null}
      {run.kind === 'completed' ? (
        <>
          <p>Completed</p>
          {run.runId !== null ? <Button onClick={() => onOpenRun(run.runId as string)}>Open run details</Button> : null}
          {dismiss}
          <pre>{run.output === '' ? '(no output)' : run.output}</pre>
        </>
      ) : null}
      {run.kind === 'awaitingApproval' ? (
        <>
          <p>Awaiting approval</p>
          {run.runId !== null ? <Button onClick={() => onOpenRun(run.runId as string)}>Review approvals</Button> : null}
          {dismiss}
          <p>The run is paused waiting on approval. Open the run to approve or reject the pending tool calls.</p>
          {run.output !== '' ? <pre>{run.output}</pre> : null}
        </>
      ) : null}
      {run.kind === 'failed' ? (
        <>
          <p>Failed</p>
          {dismiss}
          <p role="alert">{run.message}</p>
        </>
      ) : null}
      {run.kind === 'cancelled' ? (
        <>
          <p>Run cancelled.</p>
          {dismiss}
        </>
      ) : null}
    </section>
  );
}
