// "Model for hires": the model (and backups) every hire of a published template runs, apart from
// the model of the organization's own copy. The last panel of the public profile section.
import { useEffect, useMemo, useState, type KeyboardEvent } from 'react';
import { Button } from '../frame/components/Button';
import type { EmployeesClient } from './client';
import {
  backupName,
  createModelForHires,
  HiresError,
  kNoteLimit,
  modelIdCheck,
  optionLabel,
  resultLine,
  saveErrorText,
  summaryLine,
  type HiresModel,
  type HiresTemplate,
  type PrivateModel,
} from './modelForHires';
import './catalog.css';

const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));

export interface ModelForHiresProps {
  client: EmployeesClient;
  organizationId: string;
  // The active profile's organization name, else "this organization".
  organizationName: string;
  template: HiresTemplate;
}

interface CatalogState {
  loading: boolean;
  error: string | null;
  models: PrivateModel[];
}

interface Draft {
  modelId: string;
  backups: string[];
  typing: string;
  rollout: boolean;
  note: string;
}

export function ModelForHires({ client, organizationId, organizationName, template }: ModelForHiresProps) {
  const service = useMemo(() => createModelForHires({ client }), [client]);
  const target = useMemo(
    () => ({ ...template, organizationId: template.organizationId.trim() === '' ? organizationId : template.organizationId }),
    [template, organizationId],
  );
  const [model, setModel] = useState<HiresModel | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [catalog, setCatalog] = useState<CatalogState>({ loading: true, error: null, models: [] });
  const [draft, setDraft] = useState<Draft | null>(null);
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [result, setResult] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    setModel(null);
    setLoadError(null);
    service.load(target).then(
      (loaded) => {
        if (live) setModel(loaded);
      },
      (error: unknown) => {
        if (live) setLoadError(messageOf(error));
      },
    );
    service.listPrivateModels().then(
      (listed) => {
        if (live) setCatalog({ loading: false, error: null, models: listed.models });
      },
      (error: unknown) => {
        if (live) setCatalog({ loading: false, error: messageOf(error), models: [] });
      },
    );
    return () => {
      live = false;
    };
  }, [service, target]);

  const names = { organization: organizationName.trim() === '' ? 'this organization' : organizationName, template: template.displayName };

  const save = async () => {
    if (draft === null || draft.modelId.trim() === '' || saving) return;
    setSaving(true);
    setSaveError(null);
    try {
      const saved = await service.save(target, { modelId: draft.modelId, fallbackModels: draft.backups, rollout: draft.rollout, releaseNote: draft.note });
      setModel(saved);
      setResult(resultLine(saved, draft.rollout, catalog.models));
      setDraft(null);
    } catch (error) {
      setSaveError(error instanceof HiresError ? saveErrorText(error.body, error.status, names) : saveErrorText(undefined, undefined, names));
    } finally {
      setSaving(false);
    }
  };

  return (
    <section className="model-for-hires" aria-labelledby="model-for-hires-title">
      <h4 id="model-for-hires-title">Model for hires</h4>
      <p className="hires-hint">
        The model every hire of {template.displayName} runs, and the backups it tries in order. Your own copy keeps the model set in the editor.
      </p>
      {loadError !== null ? (
        <p role="alert" className="hires-error">
          {loadError}
        </p>
      ) : model === null ? (
        <p>Loading the model for hires...</p>
      ) : (
        <>
          <p>{summaryLine(model, catalog.models)}</p>
          {result !== null ? <p role="status">{result}</p> : null}
          {draft === null ? (
            <Button
              onClick={() => {
                setResult(null);
                setSaveError(null);
                setDraft({ modelId: model.modelId, backups: [...model.fallbackModels], typing: '', rollout: true, note: '' });
              }}
            >
              Change
            </Button>
          ) : (
            <HiresEditor draft={draft} catalog={catalog} saving={saving} error={saveError} onChange={setDraft} onCancel={() => setDraft(null)} onSave={() => void save()} />
          )}
        </>
      )}
    </section>
  );
}

function HiresEditor({
  draft,
  catalog,
  saving,
  error,
  onChange,
  onCancel,
  onSave,
}: {
  draft: Draft;
  catalog: CatalogState;
  saving: boolean;
  error: string | null;
  onChange: (draft: Draft) => void;
  onCancel: () => void;
  onSave: () => void;
}) {
  const set = (patch: Partial<Draft>) => onChange({ ...draft, ...patch });
  const main = draft.modelId.trim();
  const check = modelIdCheck(draft.modelId, catalog);
  // The main model and the chosen backups are not offered again.
  const offered = catalog.models.filter((model) => model.modelId !== main && !draft.backups.includes(model.modelId));
  const addBackup = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key !== 'Enter') return;
    event.preventDefault();
    const id = draft.typing.trim();
    if (id === '' || id === main || draft.backups.includes(id)) return;
    set({ backups: [...draft.backups, id], typing: '' });
  };
  return (
    <div className="hires-editor">
      <label>
        Model ID
        <input value={draft.modelId} placeholder="e.g. opus-4-8" list="hires-main-models" disabled={saving} onChange={(event) => set({ modelId: event.target.value })} />
      </label>
      <datalist id="hires-main-models">
        {catalog.models.map((model) => (
          <option key={model.modelId} value={model.modelId}>
            {optionLabel(model)}
          </option>
        ))}
      </datalist>
      <p className="hires-hint">Pick a model from the private catalog.</p>
      {check !== null ? <p className="hires-hint">{check}</p> : null}
      <span>Backup models</span>
      <div className="hires-chips">
        {draft.backups.map((id) => (
          <span key={id} className="hires-chip">
            {backupName(id, catalog.models)}
            <button type="button" aria-label={`Remove ${id}`} disabled={saving} onClick={() => set({ backups: draft.backups.filter((other) => other !== id) })}>
              ×
            </button>
          </span>
        ))}
      </div>
      <input
        aria-label="Backup models"
        value={draft.typing}
        placeholder="Add a backup model, or leave blank for none"
        list="hires-backup-models"
        disabled={saving}
        onChange={(event) => set({ typing: event.target.value })}
        onKeyDown={addBackup}
      />
      <datalist id="hires-backup-models">
        {offered.map((model) => (
          <option key={model.modelId} value={model.modelId}>
            {optionLabel(model)}
          </option>
        ))}
      </datalist>
      <p className="hires-hint">Tried in order when the main model is unavailable. Pick from the catalog, then press Enter.</p>
      <label>
        <span>
          <input type="checkbox" checked={draft.rollout} disabled={saving} onChange={(event) => set({ rollout: event.target.checked })} /> Update existing hires now
        </span>
      </label>
      <p className="hires-hint">Each hire still follows its Employer's update setting. Left off, Tavro offers the change on its next update pass.</p>
      <label>
        Note to Employers (optional)
        <textarea value={draft.note} maxLength={kNoteLimit} disabled={saving} onChange={(event) => set({ note: event.target.value.slice(0, kNoteLimit) })} />
      </label>
      <p className="hires-hint">Employers see this with the change.</p>
      {error !== null ? (
        <p role="alert" className="hires-error">
          {error}
        </p>
      ) : null}
      <div className="agent-catalog-buttons">
        <Button disabled={saving} onClick={onCancel}>
          Cancel
        </Button>
        <Button variant="primary" disabled={saving || main === ''} onClick={onSave}>
          {saving ? 'Saving...' : 'Save'}
        </Button>
      </div>
    </div>
  );
}
