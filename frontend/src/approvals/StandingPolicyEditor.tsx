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

function errorText(error: unknown): string {
  return typeof error === 'string' ? error : error instanceof Error ? error.message : String(error);
}

function numberOf(text: string): number {
  const value = Number(text);
  return text.trim() === '' || !Number.isFinite(value) ? 0 : value;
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
              <span className={policy.enabled ? 'badge badge-success' : 'badge'}>{policy.enabled ? 'enabled' : 'disabled'}</span>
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
        <label>
          Label
          <input
            type="text"
            placeholder="e.g. Unattended coding tasks"
            value={form.label}
            onChange={(event) => set('label', event.target.value)}
          />
        </label>
        <label>
          <input type="checkbox" checked={form.enabled} onChange={(event) => set('enabled', event.target.checked)} />
          Enabled (auto-materialize leases for matching tasks)
        </label>
        <label>
          Lease duration (hours)
          <input
            type="number"
            min={0.1}
            step={0.5}
            value={form.durationHours}
            onChange={(event) => set('durationHours', numberOf(event.target.value))}
          />
        </label>
        <label>
          Max calls (0 = unmetered)
          <input
            type="number"
            min={0}
            step={1}
            value={form.maxCalls}
            onChange={(event) => set('maxCalls', numberOf(event.target.value))}
          />
        </label>
        <label>
          Command programs (comma-separated, e.g. cargo, pnpm, git)
          <input
            type="text"
            placeholder="cargo, pnpm, npm, node, git"
            value={form.programs}
            onChange={(event) => set('programs', event.target.value)}
          />
        </label>
        <label>
          Network hosts for web fetch (comma-separated)
          <input
            type="text"
            placeholder="registry.npmjs.org, crates.io"
            value={form.hosts}
            onChange={(event) => set('hosts', event.target.value)}
          />
        </label>
        <fieldset>
          <legend>Publisher operations</legend>
          {form.publishers.map((row, index) => (
            <div key={index} className="standing-policy-publisher">
              <input
                type="text"
                placeholder="publisher slug (e.g. github)"
                value={row.publisherSlug}
                onChange={(event) =>
                  set(
                    'publishers',
                    form.publishers.map((other, at) => (at === index ? { ...other, publisherSlug: event.target.value } : other)),
                  )
                }
              />
              <input
                type="text"
                placeholder="target (optional, e.g. org/repo)"
                value={row.target}
                onChange={(event) =>
                  set(
                    'publishers',
                    form.publishers.map((other, at) => (at === index ? { ...other, target: event.target.value } : other)),
                  )
                }
              />
              <label>
                <input
                  type="checkbox"
                  checked={row.allowHighRisk}
                  onChange={(event) =>
                    set(
                      'publishers',
                      form.publishers.map((other, at) =>
                        at === index ? { ...other, allowHighRisk: event.target.checked } : other,
                      ),
                    )
                  }
                />
                high-risk
              </label>
              <button
                type="button"
                onClick={() =>
                  set(
                    'publishers',
                    form.publishers.filter((_, at) => at !== index),
                  )
                }
              >
                ✕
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
        <label>
          Excluded programs (deny — beats every allow above)
          <input type="text" placeholder="rm, curl" value={form.excluded} onChange={(event) => set('excluded', event.target.value)} />
        </label>
        <label>
          Max spend (major units, 0 = none)
          <input
            type="number"
            min={0}
            step={0.01}
            value={form.maxSpend}
            onChange={(event) => set('maxSpend', numberOf(event.target.value))}
          />
        </label>
        <label>
          Spend asset (e.g. USDC)
          <input type="text" placeholder="USDC" value={form.asset} onChange={(event) => set('asset', event.target.value)} />
        </label>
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
