// Blocks 2 and 3 of the Passwords section: a managed employee's workload-secret approval ("Cloud
// employee deployment") and its bring-your-own-key publisher credentials. Only ids and vault
// references pass through here.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { AlertDialog } from '../frame/components/Dialog';
import { Button } from '../frame/components/Button';
import { credentialFlows } from './credentialFlows';
import type { EmployeesArea } from './area';
import type { EmployeeDetail } from './employeeService';
import { isCancellable, kEndedStatuses, type Delegation, type SecretsEmployee } from './managedSecrets';
import {
  decideChange,
  grantedPublishers,
  operationLabel,
  storedCredentials,
  type CatalogEntry,
  type PublisherChange,
  type PublisherEmployee,
  type PublisherProposal,
} from './publisherCredentials';
import { isObject } from './records';

const blank = (text: string) => text.replaceAll('_', ' ');
const localTime = (iso: string | null) => (iso === null ? '' : new Date(iso).toLocaleString());

// The managed employees (hired ones carry their template's configuration and are left out).
function useManagedEmployees(area: EmployeesArea) {
  const [state, setState] = useState<{ loading: boolean; error: string | null; employees: SecretsEmployee[] }>({ loading: true, error: null, employees: [] });
  useEffect(() => {
    let live = true;
    area.service.list().then(
      (list) => {
        if (!live) return;
        const employees = list
          .filter((employee) => employee.runKinds === null)
          .map((employee) => ({ id: employee.id, name: employee.name || employee.id, organizationId: employee.organizationId ?? '' }));
        setState({ loading: false, error: null, employees });
      },
      () => live && setState({ loading: false, error: 'Cloud employees could not be loaded.', employees: [] }),
    );
    return () => {
      live = false;
    };
  }, [area]);
  return state;
}

function EmployeeChoice({ state, value, onChange, id }: { state: ReturnType<typeof useManagedEmployees>; value: string; onChange: (id: string) => void; id: string }) {
  if (state.loading) return <p className="muted">Loading managed Employees...</p>;
  if (state.error !== null) return <p className="vault-message">{state.error}</p>;
  if (state.employees.length === 0) return <p className="muted">No managed Employees found</p>;
  return (
    <label>
      Employee
      <select id={id} value={value} onChange={(event) => onChange(event.target.value)}>
        <option value="">Select a managed Employee</option>
        {state.employees.map((employee) => (
          <option key={employee.id} value={employee.id}>
            {employee.name}
          </option>
        ))}
      </select>
    </label>
  );
}

interface Requirements {
  requestedFields: Array<{ environment_name: string; source: string; description: string }>;
  roles: string[];
  ttlHours: number | null;
  lifecycle: string | null;
}

function requirementsOf(detail: EmployeeDetail): Requirements {
  const raw = detail.managed?.managed_agent_secret_requirements;
  const record = isObject(raw) ? raw : {};
  const fields = Array.isArray(record.requested_fields) ? record.requested_fields.filter(isObject) : [];
  const participants = Array.isArray(record.participants) ? record.participants.filter(isObject) : [];
  const ttl = typeof record.approval_request_ttl_seconds === 'number' ? record.approval_request_ttl_seconds / 3600 : null;
  return {
    requestedFields: fields.map((field) => ({
      environment_name: String(field.environment_name ?? ''),
      source: String(field.source ?? ''),
      description: String(field.description ?? ''),
    })),
    roles: participants.map((participant) => String(participant.role ?? '')).filter((role) => role !== ''),
    ttlHours: ttl,
    lifecycle: typeof record.applied_grant_lifecycle === 'string' ? record.applied_grant_lifecycle : null,
  };
}

export function ManagedSecretsBlock({ area, vaultsUnlocked }: { area: EmployeesArea; vaultsUnlocked: boolean }) {
  const employees = useManagedEmployees(area);
  const [chosen, setChosen] = useState('');
  const [detail, setDetail] = useState<EmployeeDetail | null>(null);
  const [request, setRequest] = useState<Delegation | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [proposalId, setProposalId] = useState('');
  const [busy, setBusy] = useState(false);
  const [applying, setApplying] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const employee = employees.employees.find((candidate) => candidate.id === chosen) ?? null;
  const current = useRef(chosen);
  current.current = chosen;

  const load = useCallback(async () => {
    if (employee === null) return;
    const id = employee.id;
    try {
      const loaded = await area.service.get(id);
      if (current.current === id) setDetail(loaded);
    } catch {
      if (current.current === id) setNotice('Employee details could not be loaded.');
      return;
    }
    const restored = await credentialFlows(area).secrets.restore(employee);
    if (current.current !== id) return;
    setRequest(restored.request);
    if (restored.notice !== null) setNotice(restored.notice);
  }, [area, employee]);

  useEffect(() => {
    setDetail(null);
    setRequest(null);
    setNotice(null);
    void load();
  }, [load]);
  // Back from the Passwords tab: read the employee and its requests again.
  useEffect(() => {
    const onFocus = () => {
      if (!busy) void load();
    };
    window.addEventListener('focus', onFocus);
    return () => window.removeEventListener('focus', onFocus);
  }, [busy, load]);

  const run = async (work: () => Promise<void>) => {
    setBusy(true);
    try {
      await work();
    } finally {
      setBusy(false);
    }
  };
  const requirements = detail === null ? null : requirementsOf(detail);
  const hasFields = (requirements?.requestedFields.length ?? 0) > 0;
  const ended = request !== null && (kEndedStatuses.has(request.status) || request.status === 'applied');
  return (
    <div className="employee-secrets" data-testid="passwords-employee-secrets">
      <p>
        Vorn derives the exact read-only fields and approval policy from the active Employee revision. The custodian maps those fields in Passwords without exposing
        vault contents to Vorn or Desktop.
      </p>
      <EmployeeChoice state={employees} value={chosen} onChange={setChosen} id="employee-secrets-choice" />
      {employee === null ? <p className="muted">Choose an Employee to load its active revision.</p> : null}
      {notice !== null ? <p className="vault-message">{notice}</p> : null}
      {employee !== null && detail !== null && requirements !== null ? (
        <>
          <ul className="employee-secrets-facts">
            <li>Active revision: {detail.activeRevisionId ?? 'unavailable'}</li>
            <li>Current credential refs: {detail.credentials.length}</li>
            <li>Applied Passwords result: {typeof detail.managed?.secret_resolution_result_id === 'string' ? detail.managed.secret_resolution_result_id : 'none'}</li>
          </ul>
          <p className="muted">
            {vaultsUnlocked
              ? 'Your unlocked vaults remain local and are not used to create this request.'
              : 'Approval status and cancellation work while this vault is locked. Unlock the vault in Passwords to map credentials.'}
          </p>
          {hasFields ? (
            <ul>
              {requirements.requestedFields.map((field) => (
                <li key={field.environment_name}>
                  <code>{field.environment_name}</code> · {blank(field.source)} {field.description}
                </li>
              ))}
              {requirements.roles.length > 0 ? <li>Custodians: {requirements.roles.join(', ')}</li> : null}
              {requirements.ttlHours !== null ? <li>Approval window: {requirements.ttlHours} hours</li> : null}
              {requirements.lifecycle !== null ? <li>{blank(requirements.lifecycle)}</li> : null}
            </ul>
          ) : (
            <p>This Employee revision has no workload secrets to set up here. For model credentials, use the Employee editor.</p>
          )}
          <label>
            Reference-environment credential proposal ID
            <input value={proposalId} onChange={(event) => setProposalId(event.target.value)} />
            <small>
              Use a proposal to add or change direct API credential fields. Enter only its ID, never a secret value or vault reference. Leave blank to use this
              revision&apos;s existing fields.
            </small>
          </label>
          <Button
            variant="primary"
            disabled={busy}
            onClick={() =>
              void run(async () => {
                const started = await credentialFlows(area).secrets.start(employee, proposalId);
                setNotice(started.text);
                if (started.url !== null) area.openUrl(started.url);
                if (started.requestId !== null) await load();
              })
            }
          >
            Request multi-principal credential approval
          </Button>
          {request !== null ? (
            <div className="employee-secrets-request" data-testid="employee-secrets-request">
              <p>
                {blank(request.status)} · {request.request_id}
              </p>
              <p>
                {String(request.progress.approved_participants ?? 0)}/{String(request.progress.active_participants ?? 0)} participants ·{' '}
                {String(request.progress.mapped_fields ?? 0)}/{String(request.progress.requested_fields ?? 0)} fields mapped
              </p>
              {request.expires_at !== null ? <p>Approval expires {localTime(request.expires_at)}</p> : null}
              <p>
                {request.grant_expires_at !== null ? `Approved access expires ${localTime(request.grant_expires_at)}` : 'Approved read-only access has no calendar deadline'}
              </p>
              {request.participants.map((participant, index) => (
                <p key={index}>
                  Stage {String(participant.stage ?? '')} · {String(participant.role ?? '')}: {blank(String(participant.status ?? ''))}
                </p>
              ))}
              {request.effective_mapping.map((entry) => (
                <p key={String(entry.environment_name)}>
                  <code>{String(entry.environment_name)}</code> ← <code>{String(entry.ref_uri)}</code>
                </p>
              ))}
              <Button
                disabled={busy || ended}
                onClick={() =>
                  void run(async () => {
                    const refreshed = await credentialFlows(area).secrets.refresh(employee, request.request_id);
                    if (refreshed.request !== null) setRequest(refreshed.request);
                    setNotice(refreshed.text);
                  })
                }
              >
                {busy && !applying ? 'Refreshing…' : 'Refresh'}
              </Button>
              {request.status === 'applied' ? (
                <span>Applied to this Employee revision</span>
              ) : (
                <Button
                  variant="primary"
                  disabled={busy || request.status !== 'approved'}
                  onClick={() =>
                    void run(async () => {
                      setApplying(true);
                      try {
                        const outcome = await credentialFlows(area).secrets.apply(employee, request.request_id);
                        setNotice(outcome.text);
                        if (!outcome.applied) return;
                        // The card stays, now showing the applied request, beside the re-read employee.
                        const [loaded, refreshed] = await Promise.all([area.service.get(employee.id).catch(() => null), credentialFlows(area).secrets.refresh(employee, request.request_id)]);
                        if (loaded !== null) setDetail(loaded);
                        if (refreshed.request !== null) setRequest(refreshed.request);
                      } finally {
                        setApplying(false);
                      }
                    })
                  }
                >
                  {applying ? 'Applying…' : 'Apply approved mapping'}
                </Button>
              )}
              {isCancellable(request.status) ? (
                <Button variant="danger" disabled={busy} onClick={() => setConfirming(true)}>
                  Cancel approval
                </Button>
              ) : null}
            </div>
          ) : null}
          {confirming && request !== null ? (
            <AlertDialog title={`Cancel this approval for ${employee.name}?`} onClose={() => setConfirming(false)}>
              <p>This frees the approval slot so you can start a new setup. Credentials already bound to this Employee stay unchanged.</p>
              <Button onClick={() => setConfirming(false)}>Keep approval</Button>
              <Button
                variant="danger"
                onClick={() =>
                  void run(async () => {
                    setConfirming(false);
                    const result = await credentialFlows(area).secrets.cancel(employee, request, hasFields);
                    setNotice(result.text);
                    if (result.cancelled) setRequest(null);
                  })
                }
              >
                Cancel approval
              </Button>
            </AlertDialog>
          ) : null}
        </>
      ) : null}
    </div>
  );
}

function publisherEmployeeOf(detail: EmployeeDetail, organizationId: string): PublisherEmployee {
  return {
    id: detail.id,
    organizationId,
    activeRevisionId: detail.activeRevisionId,
    resultId: typeof detail.managed?.secret_resolution_result_id === 'string' ? detail.managed.secret_resolution_result_id : null,
    credentials: storedCredentials(detail.credentials),
    toolRefs: detail.toolRefs,
  };
}

export function PublisherCredentialsBlock({ area, loadPublishers, onAddPublishers }: { area: EmployeesArea; loadPublishers: () => Promise<CatalogEntry[]>; onAddPublishers?: (employeeId: string) => void }) {
  const employees = useManagedEmployees(area);
  const [chosen, setChosen] = useState('');
  const [detail, setDetail] = useState<PublisherEmployee | null>(null);
  const [catalog, setCatalog] = useState<CatalogEntry[] | null>(null);
  const [proposal, setProposal] = useState<PublisherProposal | null>(null);
  const [publisher, setPublisher] = useState('');
  const [header, setHeader] = useState('');
  const [choice, setChoice] = useState<'rotate' | 'reaffirm'>('rotate');
  const [notice, setNotice] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [previewed, setPreviewed] = useState(false);
  const employee = employees.employees.find((candidate) => candidate.id === chosen) ?? null;
  const flow = useMemo(() => (employee === null ? null : credentialFlows(area).publisherCredentialFlow(employee)), [area, employee]);
  // The caller may hand a new loader each render; the catalog is read once per block.
  const loader = useRef(loadPublishers);
  loader.current = loadPublishers;
  const catalogRead = useRef<CatalogEntry[] | null>(null);

  useEffect(() => {
    setDetail(null);
    setProposal(null);
    setPublisher('');
    setNotice(null);
    setPreviewed(false);
    if (employee === null || flow === null) return;
    let live = true;
    void (async () => {
      try {
        const loaded = publisherEmployeeOf(await area.service.get(employee.id), employee.organizationId);
        const [current, publishers] = await Promise.all([flow.current(), catalogRead.current ?? loader.current()]);
        catalogRead.current = publishers;
        if (!live) return;
        setDetail(loaded);
        setProposal(current);
        setCatalog(publishers);
        if (current?.state === 'awaiting_review') flow.remember(loaded.toolRefs, loaded.activeRevisionId);
      } catch {
        if (live) setNotice('The Employee could not be loaded to inspect publisher credentials.');
      }
    })();
    return () => {
      live = false;
    };
  }, [area, employee, flow]);

  const granted = detail === null || catalog === null ? [] : grantedPublishers(detail.toolRefs, catalog, detail.credentials);
  const selected = granted.find((entry) => entry.slug === publisher) ?? null;
  const headerName = header !== '' ? header : (selected?.allowedPassthroughHeaders[0] ?? '');
  const decision = selected === null || headerName === '' || detail === null ? null : decideChange(selected, headerName, detail.credentials.map((credential) => credential.name), choice);
  const change: PublisherChange | null = decision !== null && 'change' in decision ? decision.change : null;
  const run = async (label: string, work: () => Promise<void>) => {
    setBusy(label);
    try {
      await work();
    } finally {
      setBusy(null);
    }
  };
  const awaiting = proposal !== null && proposal.state === 'awaiting_review' ? proposal : null;
  const previewLabel = change?.operation === 'rotate' ? 'Preview rotation' : change?.operation === 'reaffirm' ? 'Preview reaffirmation' : 'Preview binding';
  return (
    <div className="employee-publisher-credentials" data-testid="passwords-publisher-credentials">
      <h4>Bind a BYOK credential</h4>
      <p>Attach a Passwords field to a publisher already granted to this Employee. Its operations, approval rules, and execution surfaces stay unchanged.</p>
      <EmployeeChoice state={employees} value={chosen} onChange={setChosen} id="publisher-credentials-choice" />
      {employee === null ? <p className="muted">Choose an Employee to inspect its live publisher grants.</p> : null}
      {employee !== null && catalog === null && notice === null ? <p className="muted">Loading complete publisher catalog...</p> : null}
      {notice !== null ? <p className="vault-message">{notice}</p> : null}
      {employee !== null && detail !== null && catalog !== null ? (
        granted.length === 0 ? (
          <p>
            This Employee has no publisher grants. Add one from the Employee’s{' '}
            <Button variant="quiet" onClick={() => onAddPublishers?.(employee.id)}>
              Add publishers
            </Button>{' '}
            control, then return here to bind its credential.
          </p>
        ) : (
          <>
            {granted.every((entry) => entry.allowedPassthroughHeaders.length === 0) ? <p className="muted">No granted BYOK publishers</p> : null}
            <label>
              Publisher
              <select
                value={publisher}
                onChange={(event) => {
                  setPublisher(event.target.value);
                  setHeader('');
                  setPreviewed(false);
                }}
              >
                <option value="">Choose a publisher</option>
                {granted.map((entry) => (
                  <option key={entry.slug} value={entry.slug} disabled={entry.allowedPassthroughHeaders.length === 0}>
                    {entry.name}
                    {entry.allowedPassthroughHeaders.length === 0 ? ' · no BYOK header' : ''}
                  </option>
                ))}
              </select>
            </label>
            {selected !== null && selected.allowedPassthroughHeaders.length > 0 ? (
              <label>
                Header
                <select value={headerName} onChange={(event) => setHeader(event.target.value)}>
                  {selected.allowedPassthroughHeaders.map((name) => (
                    <option key={name} value={name}>
                      {name}
                    </option>
                  ))}
                </select>
              </label>
            ) : null}
            {decision !== null && 'blocked' in decision ? <p className="vault-message">{decision.blocked}</p> : null}
            {change !== null && decision !== null && 'choices' in decision && decision.choices.length > 1 ? (
              <fieldset>
                <label>
                  <input type="radio" checked={choice === 'rotate'} onChange={() => setChoice('rotate')} /> Replace the secret reference: Rotates the existing reference
                </label>
                <label>
                  <input type="radio" checked={choice === 'reaffirm'} onChange={() => setChoice('reaffirm')} /> Reapprove the unchanged reference: Reaffirms the existing
                  reference
                </label>
                {choice === 'reaffirm' ? <small>Reaffirm preserves the current binding while Passwords reviews it for a new managed revision.</small> : null}
              </fieldset>
            ) : null}
            {change !== null && change.operation === 'add' ? <p className="muted">Adds a scoped reference</p> : null}
            {change !== null ? (
              <div className="employee-editor-actions">
                <Button
                  disabled={busy !== null || detail.activeRevisionId === null}
                  onClick={() =>
                    void run('Previewing…', async () => {
                      const result = await flow!.preview(change, detail.activeRevisionId!, awaiting);
                      setNotice(result.text);
                      setPreviewed(result.preview !== null);
                    })
                  }
                >
                  {busy === 'Previewing…' ? busy : previewLabel}
                </Button>
                {previewed ? (
                  <Button
                    variant="primary"
                    disabled={busy !== null}
                    title={awaiting !== null ? 'Creating this previewed proposal supersedes the current in-progress proposal.' : undefined}
                    onClick={() =>
                      void run('Creating…', async () => {
                        const result = await flow!.create(change, detail.activeRevisionId!, awaiting);
                        setNotice(result.text);
                        if (result.proposal !== null) {
                          setProposal(result.proposal);
                          flow!.remember(detail.toolRefs, detail.activeRevisionId);
                        }
                      })
                    }
                  >
                    {busy === 'Creating…' ? busy : `${operationLabel(change.operation)}: create proposal`}
                  </Button>
                ) : null}
              </div>
            ) : null}
            {awaiting !== null ? (
              <div className="employee-publisher-proposal" data-testid="publisher-credential-proposal">
                <p>Publisher-credential proposal</p>
                <p>Revision: {awaiting.expectedActiveRevisionId ?? ''}</p>
                <p>Requested fields: {awaiting.requestedEnvironmentNames.join(', ')}</p>
                <p>Approval status: {awaiting.approvalRequestId === null ? 'not started' : 'attached'}</p>
                <Button
                  disabled={busy !== null}
                  onClick={() =>
                    void run('Preparing…', async () => {
                      try {
                        const link = await flow!.passwordsLink(awaiting);
                        area.openUrl(link.url);
                        setProposal((await flow!.current()) ?? awaiting);
                        setNotice(`Opened Passwords with ${link.fields} revision-bound field${link.fields === 1 ? '' : 's'}. Finish the review there, then return to refresh and apply.`);
                      } catch (error) {
                        setNotice(`Could not open Tavro Passwords: ${error instanceof Error ? error.message : String(error)}`);
                      }
                    })
                  }
                >
                  {busy === 'Preparing…' ? busy : 'Open Tavro Passwords'}
                </Button>
                <Button
                  disabled={busy !== null}
                  onClick={() =>
                    void run('Preparing fresh link…', async () => {
                      try {
                        const link = await flow!.passwordsLink(awaiting);
                        await navigator.clipboard.writeText(link.url);
                        setNotice(
                          `Copied a fresh Passwords link for ${link.fields} revision-bound field${link.fields === 1 ? '' : 's'}. Open it in the browser profile you intend to use, then return to refresh and apply.`,
                        );
                      } catch (error) {
                        setNotice(`Could not copy a fresh Passwords link: ${error instanceof Error ? error.message : String(error)}`);
                      }
                    })
                  }
                >
                  {busy === 'Preparing fresh link…' ? busy : 'Copy fresh Passwords link'}
                </Button>
                <Button
                  variant="primary"
                  disabled={busy !== null}
                  onClick={() =>
                    void run('Refreshing…', async () => {
                      const result = await flow!.refreshAndApply(awaiting);
                      setNotice(result.text);
                      if (result.proposal !== null) setProposal(result.proposal);
                    })
                  }
                >
                  {busy === 'Refreshing…' ? busy : 'Refresh and apply'}
                </Button>
              </div>
            ) : null}
          </>
        )
      ) : null}
    </div>
  );
}
