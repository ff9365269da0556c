// Block 4 of the Passwords section: which agent or skill may request which vault fields as
// environment variables. A binding maps variable names to "tavro-secrets://" references, never to
// values; the backend's skill-secret broker resolves them later under its approval policy. The block
// reads the vault only through the vault store: unlocked or not, the selected vault's entries and the
// field names of one entry.
import { useCallback, useEffect, useState } from 'react';
import { useStore } from 'zustand';
import type { Invoke } from '../bridge/invoke';
import { Button } from '../frame/components/Button';
import { TabPanel, Tabs } from '../frame/components/Tabs';
import { isValidEnvName, kServiceCatalog, serviceForFields, type CatalogService } from './serviceCatalog';
import { parseReferenceLines } from './references';
import type { VaultStore } from './vaultStore';

export interface SecretBinding {
  serviceId: string;
  serviceName: string;
  skillId: string;
  skillName: string;
  source: 'local_store' | 'tavro_passwords';
  secretCount: number;
  variableNames: string[];
  lastUsedAt: string | null;
  approvalPolicy: { mode: 'always_ask' | 'auto_approve_cap'; perTransactionCapUsd: number };
  activeSession: { id: string; skillId: string; serviceId: string; expiresAt: string; endedAt: string | null; spentUsd: number; capUsd: number } | null;
}

export interface AccessEvent {
  createdAt: string;
  serviceName: string;
  skillName: string;
  operation: string;
  amountUsd: number | null;
  decision: string;
  detail: string | null;
}

export interface MigrationProposal {
  serviceName: string;
  skillId: string;
  variableNames: string[];
  sourcePath: string;
  migratedPath: string;
}

export interface GrantableAgent {
  id: string;
  label: string;
  group: 'agents' | 'skills';
}

export interface AgentBindingsDeps {
  invoke: Invoke;
  profileId: () => string;
  // The organization's virtual employees ({slug or id, name}); a failed read offers the skills only.
  employees?: () => Promise<{ id: string; slug: string; name: string }[]>;
  skills: () => { slug: string; name: string }[];
}

export const kDefaultApprovalPolicy = {
  mode: 'always_ask',
  perTransactionCapUsd: 0,
  sessionDurationMinutes: 30,
  sessionCapUsd: 200,
  logEveryUse: true,
} as const;

const kSuggestedSkills = ['my-agent', 'research-assistant', 'data-pipeline', 'market-monitor', 'trading-bot', 'ops-automation'];

const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));
const plural = (count: number, one: string, many: string) => `${count} ${count === 1 ? one : many}`;

export function formatAmount(amount: number | null | undefined): string {
  if (amount === null || amount === undefined) return '';
  return Number.isInteger(amount) ? `$${amount}` : `$${amount.toFixed(2)}`;
}

export function formatWhen(time: string | null, now = Date.now()): string {
  if (time === null) return 'Never';
  const at = Date.parse(time);
  if (Number.isNaN(at)) return 'Recently';
  const minutes = Math.max(Math.round((now - at) / 60_000), 1);
  if (minutes < 60) return `${minutes} min ago`;
  const hours = Math.round(minutes / 60);
  if (hours < 24) return `${hours} hr ago`;
  return `${Math.round(hours / 24)}d ago`;
}

const minutesLeft = (expiresAt: string, now = Date.now()) => Math.max(Math.round((Date.parse(expiresAt) - now) / 60_000), 0);

const decisionLabels: Record<string, string> = {
  approved_by_user: 'Approved by you',
  session_start: 'Approved by you',
  auto_approved: 'Auto-approved',
  session_approved: 'Session-approved',
  denied_by_user: 'Denied by you',
  session_end: 'Session ended',
  import_proposed: 'Import proposed',
  approval_required: 'Approval required',
  key_edited: 'References edited',
};

const serviceOf = (id: string) => kServiceCatalog.find((service) => service.id === id);
const activeSession = (binding: SecretBinding) => (binding.activeSession !== null && binding.activeSession.endedAt === null ? binding.activeSession : null);

// The first failing rule of the simple grant, or null.
export function grantProblem(input: {
  agentId: string;
  entryChosen: boolean;
  loading: boolean;
  service: CatalogService | null;
  checked: readonly string[];
}): string | null {
  if (input.agentId.trim() === '') return 'Choose an agent';
  if (!input.entryChosen) return 'Choose a saved credential';
  if (input.loading) return 'Loading credential...';
  if (input.service === null) return 'Pick what this credential is for';
  if (input.checked.length === 0) return 'Select at least one field';
  if (input.checked.some((name) => !isValidEnvName(name))) return "Some field names aren't valid env vars - use Advanced";
  return null;
}

// The variables of a grant: each checked valid name upper-cased, its reference ending in the name as written.
export function grantVariables(vaultId: string, itemId: string, checked: readonly string[]): Record<string, string> {
  const variables: Record<string, string> = {};
  for (const raw of checked) {
    const name = raw.trim();
    if (!isValidEnvName(name)) continue;
    variables[name.toUpperCase()] = `tavro-secrets://${vaultId}/${itemId}/${name}`;
  }
  return variables;
}

const kManual = '__manual__';

function GrantForm({ store, deps, agents, bindings, serviceId, skillId, onDone, setNotice }: {
  store: VaultStore;
  deps: AgentBindingsDeps;
  agents: GrantableAgent[];
  bindings: SecretBinding[];
  serviceId: string;
  skillId: string;
  onDone: () => void;
  setNotice: (text: string | null) => void;
}) {
  const entries = useStore(store, (state) => state.entries);
  const referenceLines = useStore(store, (state) => state.referenceLines);
  const [advanced, setAdvanced] = useState(false);
  const [agentChoice, setAgentChoice] = useState('');
  const [manual, setManual] = useState('');
  const [entryId, setEntryId] = useState('');
  const [fields, setFields] = useState<string[]>([]);
  const [checked, setChecked] = useState<string[]>([]);
  const [loading, setLoading] = useState(false);
  const [chosenService, setChosenService] = useState('');
  const [advancedService, setAdvancedService] = useState(serviceId);
  const [skill, setSkill] = useState(skillId);

  const agentId = agentChoice === kManual ? manual.trim() : agentChoice;
  const agentLabel = agentChoice === kManual ? manual.trim() : (agents.find((agent) => agent.id === agentChoice)?.label ?? agentId);
  const entry = entries.find((item) => item.itemId === entryId);
  const service = serviceForFields(fields) ?? serviceOf(chosenService) ?? null;
  const problem = grantProblem({ agentId, entryChosen: entry !== undefined, loading, service, checked });

  const chooseEntry = async (id: string) => {
    setEntryId(id);
    setChosenService('');
    setFields([]);
    setChecked([]);
    const picked = entries.find((item) => item.itemId === id);
    if (picked === undefined) return;
    setLoading(true);
    try {
      const names = await store.getState().fieldNames(picked);
      setFields(names);
      setChecked(names);
    } catch {
      setFields([]);
    } finally {
      setLoading(false);
    }
  };

  const upsert = (request: { serviceId: string; serviceName: string; skillId: string; skillName: string; secretValues: Record<string, string> }) =>
    deps.invoke('upsert_skill_secret_binding', {
      profileId: deps.profileId(),
      request: { source: 'tavro_passwords', ...request, approvalPolicy: kDefaultApprovalPolicy },
    });

  const grant = async () => {
    if (problem !== null || entry === undefined || service === null) return;
    const variables = grantVariables(entry.vaultId, entry.itemId, checked);
    if (Object.keys(variables).length === 0) {
      setNotice('Pick at least one field to share with the agent.');
      return;
    }
    try {
      await upsert({ serviceId: service.id, serviceName: service.name, skillId: agentId, skillName: agentLabel || agentId, secretValues: variables });
      setNotice(`Granted ${agentLabel || agentId} access to ${service.name}.`);
      onDone();
    } catch (error) {
      setNotice(`Could not grant access: ${errorText(error)}`);
    }
  };

  const saveReferences = async () => {
    const target = serviceOf(advancedService);
    if (target === undefined) return;
    const parsed = parseReferenceLines(referenceLines);
    if (!parsed.ok) {
      setNotice(parsed.message);
      return;
    }
    try {
      await upsert({ serviceId: target.id, serviceName: target.name, skillId: skill.trim(), skillName: skill.trim(), secretValues: parsed.variables });
      setNotice('Saved Tavro Passwords references. Plaintext remains in your vault.');
      store.getState().setReferenceLines('');
      onDone();
    } catch (error) {
      setNotice(`Could not save references: ${errorText(error)}`);
    }
  };

  const advancedTarget = serviceOf(advancedService);
  const agentHas = service !== null && bindings.some((binding) => binding.skillId === agentId && binding.serviceId === service.id);
  const skillHas = bindings.some((binding) => binding.skillId === skill.trim() && binding.serviceId === advancedService);
  return (
    <section className="vault-grant" aria-label="Give an agent access">
      <h4>Give an agent access</h4>
      <p className="vault-hint">Pick an agent and a saved credential. Desktop stores references for approval; plaintext stays in the vault until runtime resolution uses them.</p>
      <button type="button" className="vault-link" onClick={() => setAdvanced(!advanced)}>
        {advanced ? 'Back to simple' : 'Advanced'}
      </button>
      {!advanced ? (
        entries.length === 0 ? (
          <p className="vault-hint">
            Save a vault entry first, then grant an agent access to selected fields. You can also use{' '}
            <button type="button" className="vault-link" onClick={() => setAdvanced(true)}>
              Advanced
            </button>{' '}
            to paste a reference by hand.
          </p>
        ) : (
          <div className="vault-form">
            <label className="vault-field">
              <span>Agent</span>
              <select aria-label="Agent" value={agentChoice} onChange={(event) => setAgentChoice(event.target.value)}>
                <option value="">Select an agent or skill...</option>
                {agents.some((agent) => agent.group === 'agents') ? (
                  <optgroup label="Your agents">
                    {agents.filter((agent) => agent.group === 'agents').map((agent) => (
                      <option key={agent.id} value={agent.id}>
                        {agent.label}
                      </option>
                    ))}
                  </optgroup>
                ) : null}
                {agents.some((agent) => agent.group === 'skills') ? (
                  <optgroup label="Skills">
                    {agents.filter((agent) => agent.group === 'skills').map((agent) => (
                      <option key={agent.id} value={agent.id}>
                        {agent.label}
                      </option>
                    ))}
                  </optgroup>
                ) : null}
                <option value={kManual}>Enter an id manually...</option>
              </select>
            </label>
            {agents.length === 0 ? <p className="vault-hint">No agents or skills found yet - choose "Enter an id manually" or create an agent first.</p> : null}
            {agentChoice === kManual ? (
              <input aria-label="Agent id" placeholder="agent:my-agent or skill:my-skill" value={manual} onChange={(event) => setManual(event.target.value)} />
            ) : null}
            <label className="vault-field">
              <span>Credential</span>
              <select aria-label="Credential" value={entryId} onChange={(event) => void chooseEntry(event.target.value)}>
                <option value="">Select a vault entry...</option>
                {entries.map((item) => (
                  <option key={item.itemId} value={item.itemId}>
                    {item.title}
                  </option>
                ))}
              </select>
            </label>
            {loading ? <p className="vault-hint">Reading the entry's fields...</p> : null}
            {entry !== undefined && !loading && serviceForFields(fields) === null ? (
              <label className="vault-field">
                <span>What is this credential for?</span>
                <select aria-label="Service" value={chosenService} onChange={(event) => setChosenService(event.target.value)}>
                  <option value="">Select a service...</option>
                  {kServiceCatalog.map((row) => (
                    <option key={row.id} value={row.id}>
                      {row.name}
                    </option>
                  ))}
                </select>
              </label>
            ) : null}
            {service !== null && entry !== undefined ? (
              <fieldset className="vault-grant-fields">
                <legend>
                  {agentLabel || 'the agent'} will receive these from {service.name}:
                </legend>
                {fields.map((name) => (
                  <label key={name} className={isValidEnvName(name) ? undefined : 'vault-invalid'}>
                    <input
                      type="checkbox"
                      checked={checked.includes(name)}
                      onChange={(event) => setChecked(event.target.checked ? [...checked, name] : checked.filter((item) => item !== name))}
                    />
                    {name}
                    {isValidEnvName(name) ? '' : ' not a valid env var'}
                  </label>
                ))}
                {checked.some((name) => !isValidEnvName(name)) ? (
                  <p className="vault-hint">Some selected fields aren't valid environment variables. Use Advanced to map them by hand.</p>
                ) : null}
              </fieldset>
            ) : null}
            {agentHas && service !== null ? (
              <p className="vault-hint">
                {agentLabel} already has {service.name} access. Granting replaces the existing one and ends any active session.
              </p>
            ) : null}
            <div className="vault-row">
              <Button onClick={onDone}>Cancel</Button>
              <Button variant="primary" disabled={problem !== null} title={problem ?? undefined} onClick={() => void grant()}>
                Grant access
              </Button>
            </div>
          </div>
        )
      ) : (
        <div className="vault-form">
          <h4>Add Tavro Passwords references</h4>
          <p className="vault-hint">
            Create an encrypted vault entry here or paste references copied from Tavro Passwords. Each line maps an environment variable to a tavro-secrets://
            reference.
          </p>
          <label className="vault-field">
            <span>Service</span>
            <select
              aria-label="Reference service"
              value={advancedService}
              onChange={(event) => {
                setAdvancedService(event.target.value);
                const row = serviceOf(event.target.value);
                if (row !== undefined) store.getState().setReferenceLines(row.defaultVariables.map((name) => `${name}=`).join('\n'));
              }}
            >
              {kServiceCatalog.map((row) => (
                <option key={row.id} value={row.id}>
                  {row.name}
                </option>
              ))}
            </select>
          </label>
          <label className="vault-field">
            <span>
              Skill <em>required · 1:1 binding</em>
            </span>
            <input aria-label="Skill" list="vault-suggested-skills" value={skill} onChange={(event) => setSkill(event.target.value)} />
            <datalist id="vault-suggested-skills">
              {kSuggestedSkills.map((id) => (
                <option key={id} value={id} />
              ))}
            </datalist>
          </label>
          <p className="vault-hint">
            These references will only be requestable by {skill}. Other {advancedTarget?.name ?? 'service'} skills need their own binding, so revoking one skill does
            not affect another.
          </p>
          {skillHas ? (
            <p className="vault-hint">
              {skill} already has {advancedTarget?.name ?? 'service'} references. Saving replaces the existing binding and ends any active access sessions.
            </p>
          ) : null}
          <label className="vault-field">
            <span>
              Environment mappings <em>{advancedTarget?.defaultVariables.length ?? 0} suggested</em>
            </span>
            <textarea
              aria-label="Environment mappings"
              spellCheck={false}
              value={referenceLines}
              onChange={(event) => store.getState().setReferenceLines(event.target.value)}
            />
          </label>
          <p className="vault-hint">
            Example: POLY_SECRET=tavro-secrets://vault-uuid/item-uuid/password. Create or copy the reference from Tavro Passwords, then paste it here.
          </p>
          <dl className="vault-policy">
            <dt>Per-transaction approval</dt>
            <dd>Auto-approve up to $0.00 · always ask</dd>
            <dd>Default: $0 (always ask). The host should only resolve references after a user approval or an active session.</dd>
            <dt>Session approval defaults</dt>
            <dd>Approval prompts can start a short-lived session for repeated access by the same skill.</dd>
            <dd>30 minutes</dd>
            <dd>$200.00</dd>
          </dl>
          <div className="vault-row">
            <Button onClick={onDone}>Cancel</Button>
            <Button variant="primary" onClick={() => void saveReferences()}>
              Save references
            </Button>
          </div>
        </div>
      )}
    </section>
  );
}

export function AgentBindingsBlock({ store, deps, setNotice }: { store: VaultStore; deps: AgentBindingsDeps; setNotice: (text: string | null) => void }) {
  const unlocked = useStore(store, (state) => state.vaults.length > 0);
  const open = useStore(store, (state) => state.grantFormOpen);
  const [tab, setTab] = useState<'stored' | 'activity' | 'migration'>('stored');
  const [bindings, setBindings] = useState<SecretBinding[]>([]);
  const [events, setEvents] = useState<AccessEvent[]>([]);
  const [proposals, setProposals] = useState<MigrationProposal[]>([]);
  const [agents, setAgents] = useState<GrantableAgent[]>([]);
  const [formService, setFormService] = useState('polymarket');
  const [formSkill, setFormSkill] = useState('my-agent');
  const [formKey, setFormKey] = useState(0);
  const [dismissed, setDismissed] = useState(false);

  const readBindings = useCallback(async () => {
    const profileId = deps.profileId();
    const [listed, audit] = await Promise.all([
      deps.invoke<SecretBinding[]>('list_skill_secret_bindings', { profileId }).catch(() => [] as SecretBinding[]),
      deps.invoke<AccessEvent[]>('list_secret_access_audit', { profileId }).catch(() => [] as AccessEvent[]),
    ]);
    setBindings(listed);
    setEvents(audit);
  }, [deps]);
  const scan = useCallback(async () => {
    setProposals(await deps.invoke<MigrationProposal[]>('scan_skill_env_migrations').catch(() => [] as MigrationProposal[]));
  }, [deps]);

  useEffect(() => {
    void readBindings();
    void scan();
    const skills = deps.skills().map((skill): GrantableAgent => ({ id: `skill:${skill.slug}`, label: skill.name, group: 'skills' }));
    const employees = deps.employees?.() ?? Promise.reject(new Error('no employees'));
    void employees
      .then((list) => list.map((employee): GrantableAgent => ({ id: `agent:${employee.slug || employee.id}`, label: employee.name, group: 'agents' })))
      .catch(() => [] as GrantableAgent[])
      .then((employeeAgents) => {
        const seen = new Set<string>();
        setAgents([...employeeAgents, ...skills].filter((agent) => (seen.has(agent.id) ? false : (seen.add(agent.id), true))));
      });
  }, [deps, readBindings, scan]);

  const openForm = (serviceId: string, skillId = formSkill, lines?: string[]) => {
    const service = serviceOf(serviceId);
    setFormService(serviceId);
    setFormSkill(skillId);
    store.getState().setReferenceLines((lines ?? service?.defaultVariables ?? ['API_KEY']).map((name) => `${name}=`).join('\n'));
    setFormKey(formKey + 1);
    store.getState().setGrantFormOpen(true);
  };
  const endSession = async (sessionId: string) => {
    try {
      await deps.invoke('end_skill_secret_session', { profileId: deps.profileId(), sessionId });
      await readBindings();
    } catch (error) {
      setNotice(`Could not end session: ${errorText(error)}`);
    }
  };

  const groups: { serviceId: string; name: string; bindings: SecretBinding[] }[] = [];
  for (const binding of bindings) {
    let group = groups.find((item) => item.serviceId === binding.serviceId);
    if (group === undefined) {
      group = { serviceId: binding.serviceId, name: serviceOf(binding.serviceId)?.name ?? (binding.serviceName || binding.serviceId), bindings: [] };
      groups.push(group);
    }
    group.bindings.push(binding);
  }
  const sessions = bindings.filter((binding) => activeSession(binding) !== null);

  return (
    <div className="vault-bindings">
      <Tabs
        value={tab}
        onValueChange={(value) => setTab(value === 'activity' || value === 'migration' ? value : 'stored')}
        label="Agent bindings"
        listClassName="vault-row"
        tabs={[
          { value: 'stored', label: `References ${bindings.length}` },
          { value: 'activity', label: `Access log ${events.length} last 7d` },
          { value: 'migration', label: `.env migration ${proposals.length}` },
        ]}
      >
        <TabPanel value="stored">
          <div className="vault-bindings-body">
            {proposals.length > 0 && !dismissed ? (
              <div className="vault-message">
                {proposals.length} skill .env files still hold secrets in plaintext{' '}
                {proposals.slice(0, 4).map((proposal) => proposal.skillId).join(', ')} — move those values into Tavro Passwords, then replace the .env values with
                tavro-secrets:// references.
                <Button onClick={() => setDismissed(true)}>Dismiss</Button>
                <Button
                  onClick={() => {
                    setTab('migration');
                    void scan();
                  }}
                >
                  Review migration
                </Button>
              </div>
            ) : null}
            <header className="vault-header">
              <div>
                <h4>Agent access</h4>
                <p className="vault-hint">
                  {plural(bindings.length, 'binding', 'bindings')} across {plural(groups.length, 'service', 'services')}
                </p>
              </div>
              {!unlocked ? (
                <p className="vault-hint">Unlock your vault to grant access</p>
              ) : bindings.length === 0 ? (
                <Button onClick={() => openForm(formService)}>Grant access</Button>
              ) : null}
            </header>
            {open && unlocked ? (
              <GrantForm
                key={formKey}
                store={store}
                deps={deps}
                agents={agents}
                bindings={bindings}
                serviceId={formService}
                skillId={formSkill}
                setNotice={setNotice}
                onDone={() => {
                  store.getState().setGrantFormOpen(false);
                  void readBindings();
                }}
              />
            ) : null}
            {groups.length === 0 ? (
              <div className="vault-empty">
                <p>No agents have access yet</p>
                <p className="vault-hint">
                  {unlocked
                    ? 'Grant an agent access to selected credential fields. Desktop stores references now; runtime resolution turns them into environment values when wired.'
                    : 'Unlock your vault to grant an agent access to a saved credential.'}
                </p>
              </div>
            ) : (
              groups.map((group) => (
                <section key={group.serviceId} className="vault-binding-group" aria-label={group.name}>
                  <div className="vault-row">
                    <span className="vault-service-mark">{serviceOf(group.serviceId)?.icon ?? '🔑'}</span>
                    <strong>{group.name}</strong>
                    <span className="vault-hint">{plural(group.bindings.length, 'binding', 'bindings')}</span>
                    {unlocked ? <Button onClick={() => openForm(group.serviceId)}>Grant access</Button> : null}
                  </div>
                  {group.bindings.map((binding) => {
                    const session = activeSession(binding);
                    const chip =
                      session !== null
                        ? `session · ${minutesLeft(session.expiresAt)} min left · ${formatAmount(session.spentUsd)} / ${formatAmount(session.capUsd)}`
                        : binding.approvalPolicy.mode === 'always_ask'
                          ? 'always ask'
                          : `cap ${formatAmount(binding.approvalPolicy.perTransactionCapUsd)}/tx`;
                    return (
                      <article key={`${binding.serviceId}:${binding.skillId}`} className="vault-binding" data-testid="passwords-binding">
                        <div className="vault-row">
                          <span>{serviceOf(binding.serviceId)?.icon ?? '🔑'}</span>
                          <span className="vault-hint">Agent</span>
                          <strong>{binding.skillName}</strong>
                          <span>can request {binding.serviceName}</span>
                          <span className="vault-chip">{chip}</span>
                        </div>
                        <p className="vault-hint">
                          {binding.source === 'local_store' ? 'Local store' : 'Tavro Passwords'} · {plural(binding.secretCount, 'secret', 'secrets')} ·{' '}
                          {binding.variableNames.slice(0, 4).join(', ')} · Last used {formatWhen(binding.lastUsedAt)}
                        </p>
                        <div className="vault-row">
                          <Button onClick={() => setTab('activity')}>View activity</Button>
                          {session !== null ? (
                            <Button onClick={() => void endSession(session.id)}>End session</Button>
                          ) : (
                            <Button
                              onClick={() => {
                                openForm(binding.serviceId, binding.skillId, binding.variableNames);
                                setNotice(`Re-select a credential to update ${binding.skillName}'s access, or use Advanced to edit the raw references.`);
                              }}
                            >
                              Update access
                            </Button>
                          )}
                        </div>
                      </article>
                    );
                  })}
                </section>
              ))
            )}
          </div>
        </TabPanel>
        <TabPanel value="activity">
          <div className="vault-bindings-body">
            <h4>Recent access events</h4>
            <p className="vault-hint">Desktop records reference release decisions locally. Filtering and export will be added with the runtime approval prompt.</p>
            {sessions.map((binding) => {
              const session = activeSession(binding)!;
              return (
                <div key={session.id} className="vault-row">
                  <span>⏳</span>
                  <strong>ACTIVE SESSION</strong>
                  <span>
                    {binding.skillId} on {serviceOf(binding.serviceId)?.name ?? binding.serviceName} · {minutesLeft(session.expiresAt)} min left ·{' '}
                    {formatAmount(session.spentUsd)} of {formatAmount(session.capUsd)} used
                  </span>
                  <Button onClick={() => void endSession(session.id)}>End now</Button>
                </div>
              );
            })}
            {events.length === 0 ? (
              <p className="vault-hint">No access events recorded yet. Decisions to release credential references will appear here.</p>
            ) : (
              <ul className="vault-entries">
                {events.map((event, index) => (
                  <li key={index} className="vault-row">
                    <span>{formatWhen(event.createdAt)}</span>
                    <span>
                      {event.serviceName} · {event.skillName}
                    </span>
                    <span>{event.operation}</span>
                    <span>{formatAmount(event.amountUsd)}</span>
                    <span data-decision={event.decision}>{event.detail ?? decisionLabels[event.decision] ?? event.decision}</span>
                  </li>
                ))}
              </ul>
            )}
          </div>
        </TabPanel>
        <TabPanel value="migration">
          <div className="vault-bindings-body">
            <h4>Review .env migration proposals</h4>
            <p className="vault-hint">
              The host scans skill .env files and shows which variables should move to Tavro Passwords. Create vault entries first, then replace each plaintext value
              with a matching tavro-secrets:// reference.
            </p>
            {proposals.length === 0 ? (
              <p className="vault-hint">No skill .env secrets found. When a skill keeps plaintext secrets in a .env file, they show up here to move into Tavro Passwords.</p>
            ) : (
              proposals.map((proposal, index) => (
                <article key={index} className="vault-binding">
                  <strong>
                    {proposal.serviceName} for {proposal.skillId}
                  </strong>
                  <p>{proposal.variableNames.join(', ')}</p>
                  <p className="vault-hint">
                    {proposal.sourcePath} -&gt; {proposal.migratedPath}
                  </p>
                  <p className="vault-hint">Move these values into Tavro Passwords, update the .env file with references, then rename the old file when verified.</p>
                </article>
              ))
            )}
          </div>
        </TabPanel>
      </Tabs>
    </div>
  );
}
