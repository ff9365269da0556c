// The "Connectors" block of the connectors settings section: messaging channels for a cloud
// employee, managed or hired. It renders the setup state machine's state; typed values live only in
// that state until the store clears them.
import { useEffect, useMemo, useRef, useState } from 'react';
import { Button } from '../frame/components/Button';
import type { EmployeesArea } from './area';
import {
  attach,
  back,
  canVerify,
  createConnectorOps,
  initialConnectorState,
  isAttached,
  kEndedApprovals,
  kLiveVerify,
  lookUpProposal,
  parseConnectors,
  proposalLabel,
  refreshAndApply,
  selectConnector,
  verify,
  type Connector,
  type ConnectorEmployee,
  type ConnectorState,
} from './connectorFlow';
import { createBindingOps } from './connectorBinding';
import { createConnectorSetupService, type StoreCredential } from './connectorSetup';
import { idList, slackPolicyFor, withChannels, withIngress, type SlackChannelPolicy } from './credentialRules';
import { envelopeData, kCloudBase } from './client';
import type { Employee } from './records';

interface OfferedEmployee {
  id: string;
  name: string;
  organizationId: string;
  hired: boolean;
}

// Platform-managed hired employees and managed ones; other deployments are not offered.
export function offeredEmployees(list: Employee[]): OfferedEmployee[] {
  return list
    .filter((item) => item.runKinds === null || item.platformManaged)
    .map((item) => ({ id: item.id, name: item.name || item.id, organizationId: item.organizationId ?? '', hired: item.runKinds !== null }));
}

const kHiredNote = 'Tavro runs this hired Employee, so it lists only the connectors you can add to it. You approve each one in Tavro Passwords before it applies.';
const kConnectorsFailed = 'Connectors could not be loaded. Try opening this section again.';

const kSlackHelp = [
  'Create a Slack app from scratch in your workspace.',
  'Under OAuth & Permissions, add the bot scopes chat:write and app_mentions:read, install the app, and copy the Bot User OAuth Token (xoxb-…).',
  'For Socket Mode, enable it and create an app-level token with the connections:write scope (xapp-…).',
  "Do not use Slack's configuration tokens.",
];

// An expiry not known yet (a proposal found on load) is not an expired one; the next refresh reads it.
const setupExpired = (iso: string | null) => {
  if (iso === null) return false;
  const at = Date.parse(iso);
  return !Number.isFinite(at) || at <= Date.now();
};

export function EmployeeConnectors({ area, storeCredential }: { area: EmployeesArea; storeCredential: StoreCredential }) {
  const ops = useMemo(
    () =>
      createConnectorOps({
        client: area.client,
        service: createConnectorSetupService({ client: area.client, storeCredential }),
        getDelegation: (requestId) => area.getDelegation(requestId),
        redirectOrigin: typeof window === 'undefined' ? '' : window.location.origin,
      }),
    [area, storeCredential],
  );
  const binding = useMemo(() => createBindingOps({ client: area.client }), [area]);
  const [employees, setEmployees] = useState<OfferedEmployee[] | null>(null);
  const [orgConnectors, setOrgConnectors] = useState<Connector[] | null>(null);
  const [hiredConnectors, setHiredConnectors] = useState<Connector[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [chosen, setChosen] = useState('');
  const [employee, setEmployee] = useState<ConnectorEmployee | null>(null);
  const [state, setState] = useState<ConnectorState>(initialConnectorState);
  const current = useRef(chosen);
  current.current = chosen;
  const lookedUp = useRef<string | null>(null);

  // The organization's connectors, or those a hired employee can take.
  const readConnectors = async (hiredId: string | null): Promise<Connector[]> => {
    const result = await area.client.request({ method: 'GET', base: kCloudBase, path: '/connectors', ...(hiredId === null ? {} : { query: { deployment_id: hiredId } }) });
    if (result.error !== undefined) throw new Error(kConnectorsFailed);
    const list = parseConnectors(envelopeData(result.data));
    return hiredId === null ? list : list.filter((item) => item.availableOnThisEmployee);
  };

  useEffect(() => {
    let live = true;
    area.service.list().then(
      (list) => live && setEmployees(offeredEmployees(list)),
      () => live && setLoadError('Cloud employees could not be loaded. Try opening this section again.'),
    );
    readConnectors(null).then(
      (list) => live && setOrgConnectors(list),
      () => live && setLoadError(kConnectorsFailed),
    );
    return () => {
      live = false;
    };
  }, [area]);

  const loadEmployee = async (id: string) => {
    setEmployee(null);
    setHiredConnectors(null);
    setState(initialConnectorState());
    lookedUp.current = null;
    if (id === '') return;
    const summary = employees?.find((item) => item.id === id);
    try {
      if (summary?.hired === true) {
        const [health, list] = await Promise.all([binding.readHiredEmployee(id), readConnectors(id)]);
        if (current.current !== id) return;
        setHiredConnectors(list);
        setEmployee({ deploymentId: id, name: summary.name, organizationId: summary.organizationId, activeRevisionId: health.activeRevisionId, toolRefs: [], credentials: [], hired: true });
        return;
      }
      const detail = await area.service.get(id);
      if (current.current !== id) return;
      setEmployee({
        deploymentId: id,
        name: summary?.name ?? detail.name,
        organizationId: summary?.organizationId ?? detail.organizationId ?? '',
        activeRevisionId: detail.activeRevisionId,
        toolRefs: detail.toolRefs,
        credentials: detail.credentials,
        hired: false,
      });
    } catch (error) {
      if (current.current !== id) return;
      const text = error instanceof Error && error.message === kConnectorsFailed ? kConnectorsFailed : 'Employee details could not be loaded.';
      setState({ ...initialConnectorState(), error: text });
    }
  };

  const connectors = employee?.hired === true ? hiredConnectors : orgConnectors;

  // Once both lists are in, and once per employee: a binding proposal already under way.
  useEffect(() => {
    if (employee === null || connectors === null || state.step !== 'choose' || lookedUp.current === employee.deploymentId) return;
    const id = employee.deploymentId;
    lookedUp.current = id;
    lookUpProposal(ops, connectors, employee).then(
      (found) => {
        if (found !== null && current.current === id) setState((prior) => (prior.step === 'choose' ? found : prior));
      },
      (error: unknown) => current.current === id && setState((prior) => ({ ...prior, error: error instanceof Error ? error.message : String(error) })),
    );
  }, [employee, connectors, state.step, ops]);

  // After an attach: the lists again, the setup state left as it is.
  const refreshLists = (target: ConnectorEmployee) => {
    readConnectors(target.hired ? target.deploymentId : null).then(
      (list) => {
        if (current.current !== target.deploymentId) return;
        if (target.hired) setHiredConnectors(list);
        else setOrgConnectors(list);
      },
      () => {},
    );
    if (!target.hired) {
      area.service.get(target.deploymentId).then(
        (detail) => current.current === target.deploymentId && setEmployee((prior) => (prior === null ? prior : { ...prior, toolRefs: detail.toolRefs, credentials: detail.credentials })),
        () => {},
      );
    }
  };

  // Each step's result is dropped when another employee was chosen meanwhile.
  const step = async (work: (from: ConnectorState) => Promise<ConnectorState>) => {
    const id = chosen;
    const from = { ...state, busy: true, error: null };
    setState(from);
    const next = await work(from);
    if (current.current === id) setState(next);
  };
  const connector = connectors?.find((item) => item.connectorRef === state.selectedRef) ?? null;
  const setValue = (name: string, value: string) => setState((prior) => ({ ...prior, values: { ...prior.values, [name]: value } }));
  const setPolicy = (policy: SlackChannelPolicy | null) => setState((prior) => ({ ...prior, channelPolicy: policy }));
  const socketMode = connector?.connectorRef === 'slack' && state.channelPolicy?.ingress_mode === 'socket_mode';

  return (
    <section className="employee-connectors" data-testid="employee-connectors">
      <h3>Connectors</h3>
      <p>Connect messaging channels such as Slack and Telegram to a cloud employee. Tavro verifies credentials when the provider supports a live check.</p>
      {loadError !== null ? <p className="employees-error">{loadError}</p> : null}
      {employees === null || orgConnectors === null ? (
        loadError === null ? (
          <p className="muted">Loading connectors...</p>
        ) : null
      ) : (
        <label>
          Cloud employee
          <select
            value={chosen}
            onChange={(event) => {
              setChosen(event.target.value);
              current.current = event.target.value;
              void loadEmployee(event.target.value);
            }}
          >
            <option value="">Choose the employee that should receive this channel.</option>
            {employees.map((item) => (
              <option key={item.id} value={item.id}>
                {item.name}
              </option>
            ))}
          </select>
        </label>
      )}
      {state.error !== null ? (
        <p className="employees-error" role="alert">
          {state.error}{' '}
          {employee === null && chosen !== '' ? (
            <Button variant="quiet" onClick={() => void loadEmployee(chosen)}>
              Retry
            </Button>
          ) : null}
        </p>
      ) : null}
      {employee !== null && connectors !== null && state.step === 'choose' ? (
        <div>
          <h4>Choose a channel</h4>
          <small>Existing attachments are shown for the selected employee.</small>
          {employee.hired ? <p className="muted">{connectors.length === 0 ? 'No connectors can be added to this hired Employee yet.' : kHiredNote}</p> : null}
          <ul className="employee-connector-list">
            {connectors.map((item) => (
              <li key={item.connectorRef}>
                <Button onClick={() => setState(selectConnector(item, state))}>{item.displayName}</Button> {item.description}
                {isAttached(employee, item) ? ' · Attached' : item.connected ? ' · Connected to organization' : ''}
                {state.selectedRef === item.connectorRef && state.connectorBindingProposalState !== null
                  ? ` · ${proposalLabel(item, employee)} ${state.connectorBindingProposalState === 'ingress_ready' ? 'connected' : state.connectorBindingProposalState}`
                  : ''}
              </li>
            ))}
          </ul>
        </div>
      ) : null}
      {employee !== null && connector !== null && state.step === 'credentials' ? (
        <div>
          <h4>Channel credentials</h4>
          <p>Connect {connector.displayName}</p>
          <small>Enter a new credential value, or reuse an existing Passwords field with its tavro-secrets:// reference.</small>
          {connector.setupUrl !== null ? (
            <Button onClick={() => area.openUrl(connector.setupUrl!)}>{connector.connectorRef === 'slack' ? 'Open Slack Your Apps' : 'Open the provider console to create credentials'}</Button>
          ) : null}
          {connector.connectorRef === 'slack' ? (
            <ol>
              {kSlackHelp.map((line) => (
                <li key={line}>{line}</li>
              ))}
            </ol>
          ) : null}
          {connector.credentials.map((field) => (
            <label key={field.name}>
              {field.label}
              {socketMode && field.name === 'SLACK_APP_TOKEN' ? ' (required for Socket Mode)' : field.required ? '' : ' (optional)'}
              <input
                type={field.secret ? 'password' : 'text'}
                autoComplete="off"
                placeholder={field.formatHint}
                value={state.values[field.name] ?? ''}
                onChange={(event) => setValue(field.name, event.target.value)}
              />
            </label>
          ))}
          {connector.connectorRef === 'slack' && isAttached(employee, connector) ? (
            <>
              <label>
                <input
                  type="checkbox"
                  checked={socketMode}
                  onChange={(event) => setPolicy(withIngress(state.channelPolicy ?? slackPolicyFor('allowlist'), event.target.checked ? 'socket_mode' : 'outbound_only'))}
                />{' '}
                Receive Slack app mentions with Socket Mode. This creates a reviewed binding change and requires the app token below.
              </label>
              <label>
                <input type="checkbox" checked={state.channelPolicy === null} onChange={(event) => setPolicy(event.target.checked ? null : slackPolicyFor('allowlist'))} /> Keep
                the current Slack channel policy for this credential update.
              </label>
            </>
          ) : null}
          {connector.connectorRef === 'slack' && !(isAttached(employee, connector) && state.channelPolicy === null) ? (
            <fieldset>
              <legend>Slack channel access</legend>
              <small>Choose the Slack channels this employee may send to. A new Slack attachment requires either a bounded channel list or explicit unrestricted access.</small>
              <label>
                <input type="radio" name="slack-mode" checked={state.channelPolicy?.mode === 'allowlist'} onChange={() => setPolicy(slackPolicyFor('allowlist'))} /> Allow only
                selected channels.
              </label>
              <label>
                <input type="radio" name="slack-mode" checked={state.channelPolicy?.mode === 'unrestricted'} onChange={() => setPolicy(slackPolicyFor('unrestricted'))} /> Allow
                all Slack channels for this connector.
              </label>
              {state.channelPolicy?.mode === 'allowlist' ? (
                <>
                  <label>
                    Allowed Slack channel IDs
                    <textarea
                      rows={2}
                      defaultValue={state.channelPolicy.allowed_conversation_ids.join('\n')}
                      onChange={(event) => setPolicy(withChannels(state.channelPolicy!, event.target.value))}
                    />
                  </label>
                  <label>
                    Default channel (optional)
                    <select
                      value={state.channelPolicy.default_conversation_id ?? ''}
                      onChange={(event) => {
                        const policy = { ...state.channelPolicy! };
                        if (event.target.value === '') delete policy.default_conversation_id;
                        else policy.default_conversation_id = event.target.value;
                        setPolicy(policy);
                      }}
                    >
                      <option value="">No default channel</option>
                      {state.channelPolicy.allowed_conversation_ids.map((id) => (
                        <option key={id} value={id}>
                          {id}
                        </option>
                      ))}
                    </select>
                  </label>
                </>
              ) : null}
              {socketMode ? (
                <label>
                  Allowed Slack workspace IDs
                  <textarea
                    rows={2}
                    defaultValue={state.channelPolicy!.allowed_team_ids.join('\n')}
                    onChange={(event) => setPolicy({ ...state.channelPolicy!, allowed_team_ids: idList(event.target.value) })}
                  />
                </label>
              ) : null}
            </fieldset>
          ) : null}
          <div className="employee-editor-actions">
            <Button onClick={() => setState(back(state))}>Back</Button>
            <Button variant="primary" disabled={state.busy || !canVerify(state, connector, employee)} onClick={() => void step((from) => verify(ops, from, connector))}>
              {kLiveVerify.has(connector.connectorRef) ? 'Verify and continue' : 'Continue'}
            </Button>
          </div>
        </div>
      ) : null}
      {employee !== null && connector !== null && state.step === 'attach' ? (
        <div>
          <h4>Confirm attachment</h4>
          <p>Attach {connector.displayName}</p>
          {state.verifiedIdentity !== null ? <p>Verified as {state.verifiedIdentity}.</p> : null}
          {socketMode ? (
            <p>
              Vorn will preview and create a Socket Mode binding proposal before the approval request. The current outbound connector remains active until the approved proposal is
              applied.
            </p>
          ) : null}
          <p>
            {Object.entries(state.values)
              .filter(([, value]) => value.trim() !== '')
              .map(([name]) => name)
              .join(', ')}
          </p>
          <p>
            The provided values will be encrypted in a dedicated Tavro Passwords vault for this employee. A Passwords approval must map every required field before Vorn can
            attach the connector. The employee receives only opaque references.
          </p>
          <div className="employee-editor-actions">
            <Button onClick={() => setState(back(state))}>Back</Button>
            <Button
              variant="primary"
              disabled={state.busy}
              onClick={() =>
                void step(async (from) => {
                  const next = await attach(ops, from, connector, employee);
                  if (next.step === 'approval' && next.setupLaunchUrl !== null) {
                    area.openUrl(next.setupLaunchUrl);
                    refreshLists(employee);
                  }
                  return next;
                })
              }
            >
              {state.busy ? 'Creating request...' : 'Request approval'}
            </Button>
          </div>
        </div>
      ) : null}
      {employee !== null && connector !== null && state.step === 'approval' ? (
        <div>
          <h4>Passwords approval</h4>
          <p>Approve {connector.displayName} credentials</p>
          {state.connectorBindingProposalState !== null ? (
            <p>
              {proposalLabel(connector, employee)} proposal: {state.connectorBindingProposalState}
            </p>
          ) : null}
          {state.connectorBindingPreview !== null ? (
            <dl className="employee-connector-preview">
              <dt>Reviewed revision:</dt>
              <dd>{state.connectorBindingPreview.expectedActiveRevisionId ?? ''}</dd>
              <dt>Credential fields:</dt>
              <dd>{state.connectorBindingPreview.requestedEnvironmentNames.join(', ')}</dd>
              <dt>Opaque credential references:</dt>
              <dd>{state.connectorBindingPreview.secretRefCount}</dd>
            </dl>
          ) : null}
          {state.setupExpiresAt !== null ? <p>Setup access expires {new Date(state.setupExpiresAt).toLocaleString()}.</p> : null}
          <p>
            Continue in Tavro Passwords. The custodian maps the Vorn-derived connector fields and signs locally. This dialog can then refresh and apply the approved result.
          </p>
          <p>Status: {state.approvalStatus ?? 'pending'}</p>
          <div className="employee-editor-actions">
            {!kEndedApprovals.has(state.approvalStatus ?? '') && !setupExpired(state.setupExpiresAt) ? (
              <>
                {state.setupLaunchUrl !== null ? <Button onClick={() => area.openUrl(state.setupLaunchUrl!)}>Continue in Tavro Passwords</Button> : null}
                <Button variant="primary" disabled={state.busy} onClick={() => void step((from) => refreshAndApply(ops, from, employee, connector))}>
                  {state.busy ? 'Refreshing...' : 'Refresh and apply'}
                </Button>
              </>
            ) : (
              <Button onClick={() => setState(selectConnector(connector, state))}>Start a new setup</Button>
            )}
            <Button onClick={() => setState(back(state))}>Back to connectors</Button>
          </div>
        </div>
      ) : null}
      {employee !== null && connector !== null && state.step === 'done' ? (
        <div>
          <p>
            {connector.connectorRef === 'slack' && state.connectorBindingProposalState === 'ingress_ready'
              ? 'Slack Socket Mode is connected and ready to receive authorized app mentions.'
              : `${connector.displayName} is attached. Tavro provisions the inbound webhook route automatically.`}
          </p>
          <Button
            onClick={() => {
              setState(initialConnectorState());
              void loadEmployee(chosen);
            }}
          >
            Back to connectors
          </Button>
        </div>
      ) : null}
    </section>
  );
}
