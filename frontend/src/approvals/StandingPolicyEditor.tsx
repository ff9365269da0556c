// The active profile's standing policies: bounded work the user pre-authorizes for unattended
// tasks. Only this screen writes them; the model has no way to.
import { useCallback, useEffect, useState } from 'react';
import type { Invoke } from '../bridge/invoke';
import {
  kDefaultPolicyForm,
  policyFormFrom,
  policyInputFromForm,
  policyInputProblem,
  policyLimitsLine,
  predicatesSummary,
  type PolicyForm,
  type StandingPolicy,
} from './approvalModel';
import { Icon } from '../frame/icons';
import './approvals.css';

function errorText(error: unknown): string {
  return typeof error === 'string' ? error : error instanceof Error ? error.message : String(error);
}

function numberOf(text: string): number {
  const value = Number(text);
  return text.trim() === '' || !Number.isFinite(value) ? 0 : value;
}

function TextField(props: { label: string; placeholder: string; value: string; onChange: (value: string) => void }) {
  return (
    <label>
      {props.label}
      <input type="text" placeholder={props.placeholder} value={props.value} onChange={(event) => props.onChange(event.target.value)} />
    </label>
  );
}

function NumberField(props: { label: string; min: number; step: number; value: number; onChange: (value: number) => void }) {
  return (
    <label>
      {props.label}
      <input
        type="number"
        min={props.min}
        step={props.step}
        value={props.value}
        onChange={(event) => props.onChange(numberOf(event.target.value))}
      />
    </label>
  );
}

export function StandingPolicyEditor({ invoke, profileId }: { invoke: Invoke; profileId: string | null }) {
  const [policies, setPolicies] = useState<StandingPolicy[]>([]);
  const [form, setForm] = useState<PolicyForm>(kDefaultPolicyForm);
  const [editing, setEditing] = useState<string | null>(null);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const load = useCallback(async () => {
    try {
      setPolicies(await invoke<StandingPolicy[]>('list_standing_policies', { profileId }));
    } catch (failure) {
      setError(errorText(failure));
    }
  }, [invoke, profileId]);
  useEffect(() => void load(), [load]);

  const reset = () => {
    setForm(kDefaultPolicyForm);
    setEditing(null);
  };

  const run = async (body: () => Promise<void>) => {
    if (running) return;
    setRunning(true);
    try {
      await body();
      await load();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setRunning(false);
    }
  };

  const save = () => {
    if (running) return;
    const input = policyInputFromForm(form);
    const problem = policyInputProblem(input);
    if (problem !== null) {
      setError(problem);
      return;
    }
    setError(null);
    void run(async () => {
      if (editing !== null) await invoke('update_standing_policy', { profileId, policyId: editing, input });
      else await invoke('create_standing_policy', { profileId, input });
      reset();
    });
  };

  const set = <K extends keyof PolicyForm>(key: K, value: PolicyForm[K]) => setForm((current) => ({ ...current, [key]: value }));
  const setPublisher = (index: number, patch: Partial<PolicyForm['publishers'][number]>) =>
    set(
      'publishers',
      form.publishers.map((other, at) => (at === index ? { ...other, ...patch } : other)),
    );

  return (
    <section className="standing-policies">
      <h3>Standing pre-authorization policies</h3>
      <p>
        Pre-authorize bounded work so unattended and long-running agents run in-policy tasks without a prompt. At task start a
        matching enabled policy auto-materializes a capability lease with these exact predicates and budgets — nothing wider.
        Out-of-policy work still asks for approval. Only you can author a policy here; the model can never create or widen one.
      </p>
      {policies.length === 0 ? (
        <p>No standing policies yet. Unattended agents will prompt (and pause) on the first out-of-lease action until you add one.</p>
      ) : (
        <ul className="standing-policy-list">
          {policies.map((policy) => (
            <li key={policy.id} data-policy-id={policy.id}>
              <span>{policy.label}</span>{' '}
              <span className={policy.enabled ? 'ui-badge ui-badge-success' : 'ui-badge'}>{policy.enabled ? 'enabled' : 'disabled'}</span>
              <button
                type="button"
                disabled={running}
                onClick={() =>
                  void run(async () => {
                    await invoke('update_standing_policy', {
                      profileId,
                      policyId: policy.id,
                      input: {
                        label: policy.label,
                        enabled: !policy.enabled,
                        maxDurationSecs: policy.maxDurationSecs,
                        predicates: policy.predicates,
                        budgets: policy.budgets,
                      },
                    });
                  })
                }
              >
                {policy.enabled ? 'Disable' : 'Enable'}
              </button>
              <button
                type="button"
                disabled={running}
                onClick={() => {
                  setForm(policyFormFrom(policy));
                  setEditing(policy.id);
                }}
              >
                Edit
              </button>
              <button
                type="button"
                disabled={running}
                onClick={() =>
                  void run(async () => {
                    await invoke('delete_standing_policy', { profileId, policyId: policy.id });
                    if (editing === policy.id) reset();
                  })
                }
              >
                Delete
              </button>
              <div>{predicatesSummary(policy.predicates ?? {})}</div>
              <div>{policyLimitsLine(policy)}</div>
            </li>
          ))}
        </ul>
      )}
      <form
        className="standing-policy-form"
        onSubmit={(event) => {
          event.preventDefault();
          save();
        }}
      >
        <h4>{editing !== null ? 'Edit policy' : 'New policy'}</h4>
        <TextField label="Label" placeholder="e.g. Unattended coding tasks" value={form.label} onChange={(value) => set('label', value)} />
        <label>
          <input type="checkbox" checked={form.enabled} onChange={(event) => set('enabled', event.target.checked)} />
          Enabled (auto-materialize leases for matching tasks)
        </label>
        <NumberField
          label="Lease duration (hours)"
          min={0.1}
          step={0.5}
          value={form.durationHours}
          onChange={(value) => set('durationHours', value)}
        />
        <NumberField label="Max calls (0 = unmetered)" min={0} step={1} value={form.maxCalls} onChange={(value) => set('maxCalls', value)} />
        <TextField
          label="Command programs (comma-separated, e.g. cargo, pnpm, git)"
          placeholder="cargo, pnpm, npm, node, git"
          value={form.programs}
          onChange={(value) => set('programs', value)}
        />
        <TextField
          label="Network hosts for web fetch (comma-separated)"
          placeholder="registry.npmjs.org, crates.io"
          value={form.hosts}
          onChange={(value) => set('hosts', value)}
        />
        <fieldset>
          <legend>Publisher operations</legend>
          {form.publishers.map((row, index) => (
            <div key={index} className="standing-policy-publisher">
              <input
                type="text"
                placeholder="publisher slug (e.g. github)"
                value={row.publisherSlug}
                onChange={(event) => setPublisher(index, { publisherSlug: event.target.value })}
              />
              <input
                type="text"
                placeholder="target (optional, e.g. org/repo)"
                value={row.target}
                onChange={(event) => setPublisher(index, { target: event.target.value })}
              />
              <label>
                <input
                  type="checkbox"
                  checked={row.allowHighRisk}
                  onChange={(event) => setPublisher(index, { allowHighRisk: event.target.checked })}
                />
                high-risk
              </label>
              <button
                type="button"
                aria-label="Remove publisher"
                onClick={() =>
                  set(
                    'publishers',
                    form.publishers.filter((_, at) => at !== index),
                  )
                }
              >
                <Icon name="close" />
              </button>
            </div>
          ))}
          <button
            type="button"
            onClick={() => set('publishers', [...form.publishers, { publisherSlug: '', target: '', allowHighRisk: false }])}
          >
            + Add publisher
          </button>
        </fieldset>
        <TextField
          label="Excluded programs (deny — beats every allow above)"
          placeholder="rm, curl"
          value={form.excluded}
          onChange={(value) => set('excluded', value)}
        />
        <NumberField
          label="Max spend (major units, 0 = none)"
          min={0}
          step={0.01}
          value={form.maxSpend}
          onChange={(value) => set('maxSpend', value)}
        />
        <TextField label="Spend asset (e.g. USDC)" placeholder="USDC" value={form.asset} onChange={(value) => set('asset', value)} />
        <button type="submit" disabled={running}>
          {editing !== null ? 'Save changes' : 'Create policy'}
        </button>
        {editing !== null ? (
          <button type="button" disabled={running} onClick={reset}>
            Cancel
          </button>
        ) : null}
        {error !== null ? <p className="form-error">{error}</p> : null}
      </form>
    </section>
  );
}
