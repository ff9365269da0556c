// The employee editor in create mode: identity, mode, SKILL.md and the other instruction files,
// validated in the editor's order, deployed through the employees client.
import { useRef, useState } from 'react';
import { Dialog } from '../frame/components/Dialog';
import { Button } from '../frame/components/Button';
import type { EmployeesArea } from './area';
import { defaultSelection } from './modelConnection';
import {
  deployBody,
  firstFailure,
  importFiles,
  instructionEntries,
  kDefaultLimits,
  kDefaultMemoryPolicy,
  newEmployeeCapabilityPolicy,
  skillsOn,
  slugOf,
  type InstructionKind,
  type ResourceEntry,
} from './editorDraft';
import './employees.css';

const kModes: Array<['always_on' | 'cron' | 'job', string, string]> = [
  ['always_on', 'On-call', 'Always available, you converse'],
  ['cron', 'Scheduled', 'Runs on a cron schedule'],
  ['job', 'On-demand', 'Manual trigger only'],
];

const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));

export function EmployeeEditor({ area, onClose, onSaved }: { area: EmployeesArea; onClose: () => void; onSaved?: (id: string) => void }) {
  const [name, setName] = useState('');
  const [slug, setSlug] = useState('');
  const [slugEdited, setSlugEdited] = useState(false);
  const [mode, setMode] = useState<'always_on' | 'cron' | 'job'>('always_on');
  const [cron, setCron] = useState('0 * * * *');
  const [sections, setSections] = useState<Partial<Record<InstructionKind, string>>>({});
  const [resources, setResources] = useState<ResourceEntry[]>([]);
  const [importStatus, setImportStatus] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  const nameField = useRef<HTMLInputElement>(null);
  const failure = firstFailure({
    name,
    slug,
    skill: sections.skill ?? '',
    mode,
    cronSchedule: cron,
    modelConfigText: '',
    skillsOn: skillsOn(resources),
    codeExecution: true,
    executeScripts: false,
    approvalPolicy: 'allow_mutations',
  });
  const setSection = (kind: InstructionKind, value: string) => setSections((current) => ({ ...current, [kind]: value }));
  const changeName = (value: string) => {
    setName(value);
    if (!slugEdited) setSlug(slugOf(value));
  };
  const importPicked = async (list: FileList | null) => {
    if (list === null || list.length === 0) return;
    const files = await Promise.all(
      [...list].map(async (file) => ({ path: file.webkitRelativePath || file.name, bytes: new Uint8Array(await file.arrayBuffer()), type: file.type })),
    );
    const result = await importFiles(files, { creating: true, nameBlank: name.trim() === '', slugEdited, sections, resources, source: 'selection' });
    setSections(result.sections);
    setResources(result.resources);
    if (result.filledName !== null) changeName(result.filledName);
    if (result.filledSlug !== null) {
      setSlug(result.filledSlug);
      setSlugEdited(true);
    }
    setImportStatus(result.status);
  };
  const deploy = async () => {
    if (failure !== null) return;
    setSaving(true);
    setSaveError(null);
    try {
      const trimmed = name.trim();
      const instructions = instructionEntries(sections, trimmed, slug);
      const body = deployBody({
        name: trimmed,
        slug,
        mode,
        ...(mode === 'cron' ? { cronSchedule: cron.trim(), cronTimezone: 'UTC' } : {}),
        instructions,
        bundle: { instructions, assets: resources },
        model: defaultSelection(null),
        modelPolicy: 'deep',
        approvalPolicy: 'allow_mutations',
        toolPresets: ['live_data'],
        memoryPolicy: kDefaultMemoryPolicy,
        capabilityPolicy: newEmployeeCapabilityPolicy(resources),
        limits: kDefaultLimits,
      });
      const employee = await area.service.deploy(body);
      area.roster.upsert(employee);
      void area.refresh();
      onSaved?.(employee.id);
      onClose();
    } catch (error) {
      console.error('employee.save_failed', error);
      setSaveError(errorText(error));
    } finally {
      setSaving(false);
    }
  };
  return (
    <Dialog title="New employee" onClose={onClose} dismissible={!saving} initialFocus={nameField} className="employee-editor">
      <form
        onSubmit={(event) => {
          event.preventDefault();
          void deploy();
        }}
      >
        <fieldset disabled={saving}>
          <label>
            Name
            <input ref={nameField} value={name} placeholder="e.g. Research Assistant" onChange={(event) => changeName(event.target.value)} />
          </label>
          <label>
            Slug
            <input
              value={slug}
              placeholder="e.g. research-assistant"
              onChange={(event) => {
                setSlug(event.target.value);
                setSlugEdited(true);
              }}
            />
            <small>Lowercase letters, numbers, and hyphens. Auto-derived from name until edited.</small>
          </label>
          <fieldset>
            <legend>What kind of employee?</legend>
            {kModes.map(([value, label, hint]) => (
              <label key={value}>
                <input type="radio" name="employee-mode" checked={mode === value} onChange={() => setMode(value)} /> {label}: {hint}
              </label>
            ))}
          </fieldset>
          {mode === 'cron' ? (
            <label>
              Cron schedule
              <input value={cron} onChange={(event) => setCron(event.target.value)} />
            </label>
          ) : null}
          <label>
            SKILL.md
            <textarea
              rows={6}
              value={sections.skill ?? ''}
              placeholder="Senior advisor with decades of perspective. Calm authority, plain language, and long-horizon thinking."
              onChange={(event) => setSection('skill', event.target.value)}
            />
          </label>
          <label>
            SOUL.md <small>(optional)</small>
            <textarea rows={3} value={sections.soul ?? ''} placeholder="Values, decision philosophy, deeper convictions." onChange={(event) => setSection('soul', event.target.value)} />
          </label>
          <label>
            Browse files...
            <input type="file" multiple onChange={(event) => void importPicked(event.target.files)} />
          </label>
          {importStatus !== null ? <p role="status">{importStatus}</p> : null}
          {resources.length > 0 ? (
            <p>
              {resources.length} resource{resources.length === 1 ? '' : 's'} packaged: {resources.slice(0, 5).map((resource) => resource.path).join(', ')}
              {resources.length > 5 ? ` +${resources.length - 5} more resource${resources.length - 5 === 1 ? '' : 's'}` : ''}
            </p>
          ) : null}
        </fieldset>
        {failure !== null ? <p className="employees-note">{failure}</p> : null}
        {saveError !== null ? (
          <p className="employees-error" role="alert">
            {saveError}
          </p>
        ) : null}
        <div className="employee-editor-actions">
          <Button onClick={onClose} disabled={saving}>
            Cancel
          </Button>
          <Button type="submit" variant="primary" disabled={failure !== null || saving} title={failure ?? undefined}>
            {saving ? 'Deploying...' : 'Deploy employee'}
          </Button>
        </div>
      </form>
    </Dialog>
  );
}
