// The skills panel's four dialogs: create a skill, publish it, publish an update, manage a
// published record. Each closes on Escape or a click outside unless its work is running.
import { useState, type ReactNode } from 'react';
import { Dialog as SharedDialog } from '../frame/components/Dialog';
import { isSemver, nextPatchVersion } from './skillText';
import type { CatalogSkill, InstalledSkill } from './types';

function Dialog({ title, busy, onClose, children }: { title: string; busy: boolean; onClose: () => void; children: ReactNode }) {
  return (
    <SharedDialog title={title} heading="h3" dismissible={!busy} onClose={onClose} className="skills-dialog" overlayClassName="skills-dialog-layer">
      {children}
    </SharedDialog>
  );
}

const ErrorLine = ({ error }: { error: string | null }) => (error === null ? null : <p className="skills-dialog-error" role="alert">{error}</p>);

const failure = (error: unknown) => (error instanceof Error ? error.message : String(error));

export function CreateSkillDialog({ onCreate, onClose }: { onCreate: (name: string, description: string) => Promise<void>; onClose: () => void }) {
  const [name, setName] = useState('');
  const [description, setDescription] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const submit = async () => {
    if (busy) return;
    if (name.trim() === '') {
      setError('Name is required');
      return;
    }
    setBusy(true);
    setError(null);
    try {
      await onCreate(name.trim(), description.trim());
      onClose();
    } catch (caught) {
      setError(failure(caught));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog title="Create skill" busy={busy} onClose={onClose}>
      <label>
        Name
        <input value={name} onChange={(event) => setName(event.target.value)} onKeyDown={(event) => event.key === 'Enter' && void submit()} autoFocus />
      </label>
      <label>
        Description
        <textarea
          value={description}
          onChange={(event) => setDescription(event.target.value)}
          onKeyDown={(event) => event.key === 'Enter' && (event.ctrlKey || event.metaKey) && void submit()}
        />
      </label>
      <ErrorLine error={error} />
      <button type="button" onClick={() => void submit()} disabled={busy}>
        {busy ? 'Creating...' : 'Create and edit'}
      </button>
    </Dialog>
  );
}

const kReview = 'I reviewed the generated steps, assumptions, inputs, and redaction warnings.';
const kPermanence = 'I understand public or paid recording skills, including Git author attribution, may be copied, synced, and cached after publishing.';
const kUpdateReview = 'I reviewed the generated steps, assumptions, inputs, and redaction warnings in this update.';
const kUpdatePermanence = 'I understand public or paid recording skill updates, including Git author attribution, may be copied, synced, and cached after publishing.';

const isRecorded = (skill: { tags: readonly string[] }) => skill.tags.includes('recorded');

function Acknowledgements({ texts, ticked, onTick }: { texts: [string, string]; ticked: [boolean, boolean]; onTick: (ticked: [boolean, boolean]) => void }) {
  return (
    <>
      {texts.map((text, index) => (
        <label key={text} className="skills-ack">
          <input
            type="checkbox"
            checked={ticked[index]}
            onChange={(event) => onTick(index === 0 ? [event.target.checked, ticked[1]] : [ticked[0], event.target.checked])}
          />
          {text}
        </label>
      ))}
    </>
  );
}

const versionError = (version: string, example: string) =>
  isSemver(version) ? null : `Version must be semver (e.g. ${example}). Got "${version}".`;

export function PublishDialog({
  skill,
  onPublish,
  onClose,
}: {
  skill: InstalledSkill;
  onPublish: (visibility: string, version: string) => Promise<void>;
  onClose: () => void;
}) {
  const [visibility, setVisibility] = useState('private');
  const [version, setVersion] = useState('0.1.0');
  const [ticked, setTicked] = useState<[boolean, boolean]>([false, false]);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const needsAck = isRecorded(skill) && visibility !== 'private';
  const submit = async () => {
    const wrong = versionError(version.trim(), '0.1.0');
    if (wrong !== null) return setError(wrong);
    if (needsAck && !(ticked[0] && ticked[1])) return setError('Acknowledge the recording review and public permanence before publishing.');
    setBusy(true);
    setError(null);
    try {
      await onPublish(visibility, version.trim());
      onClose();
    } catch (caught) {
      setError(failure(caught));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog title="Publish to Tavro Skills" busy={busy} onClose={onClose}>
      <fieldset className="skills-visibility">
        {['public', 'private', 'paid'].map((value) => (
          <label key={value}>
            <input type="radio" name="visibility" checked={visibility === value} onChange={() => setVisibility(value)} />
            {value}
          </label>
        ))}
      </fieldset>
      <label>
        Initial version
        <input value={version} onChange={(event) => setVersion(event.target.value)} />
      </label>
      {needsAck ? <Acknowledgements texts={[kReview, kPermanence]} ticked={ticked} onTick={setTicked} /> : null}
      <ErrorLine error={error} />
      <button type="button" onClick={() => void submit()} disabled={busy}>
        {busy ? 'Publishing...' : 'Publish and install'}
      </button>
    </Dialog>
  );
}

export function PublishUpdateDialog({
  skill,
  record,
  onPublish,
  onClose,
}: {
  skill: InstalledSkill;
  record: CatalogSkill | null;
  onPublish: (version: string, changelog: string) => Promise<void>;
  onClose: () => void;
}) {
  const [version, setVersion] = useState(() => nextPatchVersion(record?.version ?? skill.version));
  const [changelog, setChangelog] = useState('');
  const [ticked, setTicked] = useState<[boolean, boolean]>([false, false]);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const visibility = record?.publisher.visibility ?? 'private';
  const needsAck = isRecorded(skill) && (visibility === 'public' || visibility === 'paid');
  const submit = async () => {
    const wrong = versionError(version.trim(), '0.1.2');
    if (wrong !== null) return setError(wrong);
    if (needsAck && !(ticked[0] && ticked[1])) return setError('Acknowledge the recording review and public permanence before publishing.');
    setBusy(true);
    setError(null);
    try {
      await onPublish(version.trim(), changelog.trim());
      onClose();
    } catch (caught) {
      setError(failure(caught));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog title="Publish update to Tavro Skills" busy={busy} onClose={onClose}>
      <label>
        Version
        <input value={version} onChange={(event) => setVersion(event.target.value)} />
      </label>
      <label>
        Changelog
        <textarea value={changelog} onChange={(event) => setChangelog(event.target.value)} />
      </label>
      {needsAck ? <Acknowledgements texts={[kUpdateReview, kUpdatePermanence]} ticked={ticked} onTick={setTicked} /> : null}
      <ErrorLine error={error} />
      <button type="button" onClick={() => void submit()} disabled={busy}>
        {busy ? 'Publishing...' : 'Publish update'}
      </button>
    </Dialog>
  );
}

export function ManageDialog({
  record,
  recorded,
  onVisibility,
  onDelete,
  onClose,
}: {
  record: CatalogSkill;
  recorded: boolean;
  onVisibility: (visibility: string) => Promise<void>;
  onDelete: () => Promise<void>;
  onClose: () => void;
}) {
  const [pending, setPending] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  const [ticked, setTicked] = useState<[boolean, boolean]>([false, false]);
  const [error, setError] = useState<string | null>(null);
  const current = record.publisher.visibility ?? 'private';
  const run = async (label: string, work: () => Promise<void>, close: boolean) => {
    setPending(label);
    setError(null);
    try {
      await work();
      if (close) onClose();
    } catch (caught) {
      setError(failure(caught));
    } finally {
      setPending(null);
    }
  };
  const change = (value: string) => {
    if (value === current || pending !== null) return;
    if (recorded && current === 'private' && value !== 'private' && !(ticked[0] && ticked[1])) {
      setError('Acknowledge the recording review and public permanence before changing visibility.');
      return;
    }
    void run(value, () => onVisibility(value), false);
  };
  return (
    <Dialog title="Manage on Tavro Skills" busy={pending !== null} onClose={onClose}>
      <div className="skills-visibility" role="group" aria-label="Visibility">
        {['public', 'private', 'paid'].map((value) => (
          <button key={value} type="button" aria-pressed={value === current} onClick={() => change(value)}>
            {pending === value ? `${value}...` : value}
          </button>
        ))}
      </div>
      {recorded && current === 'private' ? <Acknowledgements texts={[kReview, kPermanence]} ticked={ticked} onTick={setTicked} /> : null}
      {confirming ? (
        <div className="skills-confirm">
          <p>This permanently removes the skill from Tavro Skills. Are you sure?</p>
          <button type="button" onClick={() => void run('delete', onDelete, true)} disabled={pending !== null}>
            {pending === 'delete' ? 'Deleting...' : 'Yes, delete'}
          </button>
          <button type="button" onClick={() => setConfirming(false)} disabled={pending !== null}>
            Cancel
          </button>
        </div>
      ) : (
        <button type="button" onClick={() => setConfirming(true)}>
          Delete from Tavro Skills
        </button>
      )}
      <ErrorLine error={error} />
    </Dialog>
  );
}
