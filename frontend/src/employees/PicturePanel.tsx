// The published employee's full-length picture: the current one, choosing a new one (file input or
// drop), the checks the backend also makes plus the dimensions as displayed, the preview, the
// upload through the backend's raw-body command and the removal.
import { useEffect, useRef, useState, type DragEvent } from 'react';
import { Button } from '../frame/components/Button';
import type { EmployeesClient } from './client';
import { measurePicture, pictureDimensionProblems, pictureFileProblems } from './pictureChecks';
import {
  readDataUrl,
  removeTemplatePicture,
  uploadTemplatePicture,
  type PublicProfileContext,
  type PublishedTemplate,
} from './publicProfile';
import { mediaFailureText } from './mediaErrors';

export const kPictureRules =
  'PNG, JPEG or WebP, up to 5 MiB. Use a full-length 2:3 picture, head to toe, at least 800 pixels wide (for example 1000 × 1500). Width divided by height must be 0.64-0.70. Tavro keeps the whole picture.';
const kAccepted = 'image/png,image/jpeg,image/webp';

export interface PicturePanelProps {
  client: EmployeesClient;
  template: Pick<PublishedTemplate, 'organizationId' | 'slug'>;
  context: PublicProfileContext;
  // The current picture's address, or null when there is none (or it could not be read).
  pictureUrl: string | null;
  profileId: () => string | null;
  // Reads the profile again after a change.
  onChanged: () => void;
  measure?: (blob: Blob) => Promise<{ width: number; height: number } | null>;
}

interface Chosen {
  file: File;
  preview: string;
}

const firstWord = (name: string) => name.trim().split(/\s+/)[0] ?? '';

export function PicturePanel({ client, template, context, pictureUrl, profileId, onChanged, measure = measurePicture }: PicturePanelProps) {
  // Every choice takes the next number; a result of an older one is dropped.
  const sequence = useRef(0);
  const input = useRef<HTMLInputElement>(null);
  const [problems, setProblems] = useState<string[]>([]);
  const [checking, setChecking] = useState(false);
  const [chosen, setChosen] = useState<Chosen | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [action, setAction] = useState<'upload' | 'remove' | null>(null);
  const [confirming, setConfirming] = useState(false);
  const [pictureFailed, setPictureFailed] = useState(false);
  const failure = (caught: unknown) => setError(mediaFailureText(caught, context.organizationName, 'picture'));

  useEffect(() => setPictureFailed(false), [pictureUrl]);
  // A check still running when the panel goes has nobody to tell.
  useEffect(
    () => () => {
      sequence.current += 1;
    },
    [],
  );

  const choose = async (file: File) => {
    const mine = ++sequence.current;
    setNotice(null);
    setError(null);
    setChosen(null);
    setProblems([]);
    setChecking(false);
    const fileProblems = pictureFileProblems(file);
    if (fileProblems.length > 0) {
      setProblems(fileProblems);
      return;
    }
    setChecking(true);
    let size: { width: number; height: number } | null;
    try {
      size = await measure(file);
    } catch {
      size = null;
    }
    if (mine !== sequence.current) return;
    const sizeProblems = pictureDimensionProblems(size);
    if (sizeProblems.length > 0) {
      setChecking(false);
      setProblems(sizeProblems);
      return;
    }
    let preview: string;
    try {
      preview = await readDataUrl(file);
    } catch {
      if (mine !== sequence.current) return;
      setChecking(false);
      setError('The picture could not be read for its preview.');
      return;
    }
    if (mine !== sequence.current) return;
    setChecking(false);
    setChosen({ file, preview });
  };

  const dropChoice = () => {
    sequence.current += 1;
    setChosen(null);
    setProblems([]);
    setChecking(false);
  };

  const upload = async () => {
    if (chosen === null || action !== null) return;
    setAction('upload');
    setError(null);
    setNotice(null);
    try {
      await uploadTemplatePicture(chosen.file, template, profileId());
      dropChoice();
      setNotice(
        context.listed
          ? `Picture uploaded. ${context.site} shows it within about five minutes.`
          : `Picture uploaded. ${context.site} shows it once it lists ${context.displayName}.`,
      );
      onChanged();
    } catch (caught) {
      failure(caught);
    } finally {
      setAction(null);
    }
  };

  const remove = async () => {
    if (action !== null) return;
    setAction('remove');
    setError(null);
    setNotice(null);
    try {
      await removeTemplatePicture(client, template);
      setConfirming(false);
      setNotice(context.listed ? `Picture removed. ${context.site} stops showing it within about five minutes.` : 'Picture removed.');
      onChanged();
    } catch (caught) {
      failure(caught);
    } finally {
      setAction(null);
    }
  };

  const onDrop = (event: DragEvent<HTMLElement>) => {
    event.preventDefault();
    if (action !== null) return;
    const file = event.dataTransfer?.files?.[0];
    if (file !== undefined) void choose(file);
  };

  const busy = action !== null;
  return (
    <section
      aria-label="Full-length picture"
      className="public-picture"
      onDragOver={(event) => {
        if (action === null) event.preventDefault();
      }}
      onDrop={onDrop}
    >
      <h4>Full-length picture</h4>
      <p className="public-profile-hint">{kPictureRules} Choose a file or drop it here.</p>

      <div className="public-picture-current">
        <h5>Current picture</h5>
        {pictureUrl === null ? (
          <p>
            No full-length picture. {context.site} shows a box saying {context.organizationName} hasn't added {firstWord(context.displayName)}'s full-length
            picture yet.
          </p>
        ) : !context.active ? (
          <p>Tavro took {context.displayName} down, so the picture can't be shown.</p>
        ) : pictureFailed ? (
          <p>The picture could not be loaded.</p>
        ) : (
          <figure className="public-picture-figure">
            <img className="public-picture-frame" src={pictureUrl} alt={`Full-length picture of ${context.displayName}`} onError={() => setPictureFailed(true)} />
            <figcaption>The whole picture, as uploaded</figcaption>
          </figure>
        )}
      </div>

      <input
        ref={input}
        type="file"
        accept={kAccepted}
        hidden
        aria-label="Picture file"
        disabled={busy}
        onChange={(event) => {
          const file = event.target.files?.[0];
          event.target.value = '';
          if (file !== undefined) void choose(file);
        }}
      />

      {checking ? <p>Checking the picture...</p> : null}
      {problems.length > 0 ? (
        <ul className="public-picture-problems" role="alert">
          {problems.map((problem) => (
            <li key={problem}>{problem}</li>
          ))}
        </ul>
      ) : null}

      {chosen !== null ? (
        <div className="public-picture-preview">
          <h5>Preview</h5>
          <figure className="public-picture-figure">
            <img className="public-picture-frame" src={chosen.preview} alt={`Preview of ${chosen.file.name}`} />
            <figcaption>The whole picture, head to toe</figcaption>
          </figure>
          <p className="public-profile-hint">Uploading replaces the current picture straight away.</p>
        </div>
      ) : null}

      {confirming ? (
        <div className="public-picture-confirm" role="group" aria-label="Remove the full-length picture">
          <p>Remove the full-length picture?</p>
          <Button variant="danger" disabled={busy} onClick={() => void remove()}>
            {action === 'remove' ? 'Removing...' : 'Remove picture'}
          </Button>
          <Button disabled={busy} onClick={() => setConfirming(false)}>
            Keep it
          </Button>
        </div>
      ) : null}

      <div className="public-picture-actions">
        {chosen !== null ? (
          <>
            <Button variant="primary" disabled={busy} onClick={() => void upload()}>
              {action === 'upload' ? 'Uploading...' : 'Upload picture'}
            </Button>
            <Button disabled={busy} onClick={dropChoice}>
              Cancel
            </Button>
          </>
        ) : (
          <Button disabled={busy || checking} onClick={() => input.current?.click()}>
            {pictureUrl !== null ? 'Replace picture' : 'Choose picture'}
          </Button>
        )}
        {pictureUrl !== null && chosen === null && !confirming ? (
          <Button disabled={busy} onClick={() => setConfirming(true)}>
            Remove picture
          </Button>
        ) : null}
      </div>

      {notice !== null ? <p role="status">{notice}</p> : null}
      {error !== null ? (
        <p role="alert" className="public-profile-error">
          {error}
        </p>
      ) : null}
    </section>
  );
}
