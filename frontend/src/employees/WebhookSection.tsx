// The detail screen's "Webhook" of a hired employee: the one address another system posts work to,
// its header and token (masked until asked for), and revoking it.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { Button } from '../frame/components/Button';
import type { EmployeesArea } from './area';
import { createScheduleService, localDateTime, type Webhook } from './schedules';
import './schedules.css';

export const kTokenMask = '•'.repeat(24);
export const kCopiedForMs = 1_500;

const messageOf = (error: unknown) => (error instanceof Error && error.message !== '' ? error.message : 'The clipboard is not available.');

type Busy = 'create' | 'revoke' | null;
type CopyTarget = 'url' | 'token';

export interface Clipboard {
  writeText: (text: string) => Promise<void>;
}

const systemClipboard: Clipboard = {
  writeText: (text) => (typeof navigator !== 'undefined' && navigator.clipboard !== undefined ? navigator.clipboard.writeText(text) : Promise.reject(new Error('The clipboard is not available.'))),
};

export function WebhookSection({ area, employeeId, clipboard = systemClipboard }: { area: Pick<EmployeesArea, 'client'>; employeeId: string; clipboard?: Clipboard }) {
  const service = useMemo(() => createScheduleService(area.client), [area.client]);
  // undefined while the first read runs.
  const [webhook, setWebhook] = useState<Webhook | null | undefined>(undefined);
  const [busy, setBusy] = useState<Busy>(null);
  const [error, setError] = useState<string | null>(null);
  const [revealed, setRevealed] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [copied, setCopied] = useState<CopyTarget | null>(null);
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const load = useCallback(async () => {
    try {
      setWebhook(await service.getWebhook(employeeId));
      setError(null);
    } catch (failure) {
      setError(failure instanceof Error ? failure.message : String(failure));
    }
  }, [service, employeeId]);

  useEffect(() => {
    setWebhook(undefined);
    setRevealed(false);
    setConfirming(false);
    void load();
  }, [load]);

  useEffect(
    () => () => {
      if (copiedTimer.current !== null) clearTimeout(copiedTimer.current);
    },
    [],
  );

  const run = async (kind: Exclude<Busy, null>, action: () => Promise<void>) => {
    if (busy !== null) return;
    setBusy(kind);
    setError(null);
    try {
      await action();
    } catch (failure) {
      setError(failure instanceof Error ? failure.message : String(failure));
    } finally {
      setBusy(null);
    }
  };

  const create = () =>
    run('create', async () => {
      const created = await service.createWebhook(employeeId);
      setRevealed(false);
      if (created !== null) setWebhook(created);
      else setWebhook(await service.getWebhook(employeeId));
    });

  const revoke = (current: Webhook) =>
    run('revoke', async () => {
      await service.revokeWebhook(employeeId, current.id);
      setConfirming(false);
      setRevealed(false);
      setWebhook(await service.getWebhook(employeeId));
    });

  const copy = async (target: CopyTarget, text: string) => {
    try {
      await clipboard.writeText(text);
    } catch (failure) {
      setError(messageOf(failure));
      return;
    }
    setCopied(target);
    if (copiedTimer.current !== null) clearTimeout(copiedTimer.current);
    copiedTimer.current = setTimeout(() => {
      copiedTimer.current = null;
      setCopied(null);
    }, kCopiedForMs);
  };

  const working = busy !== null;
  return (
    <section aria-label="Webhook" className="employee-work">
      <h3>Webhook</h3>
      {webhook === undefined && error === null ? <p>Loading webhook...</p> : null}
      {webhook === null ? (
        <>
          <p className="employee-work-note">No webhook. Create one to let another system hand this Employee work by sending it an event.</p>
          <Button variant="primary" disabled={working} onClick={() => void create()}>
            {busy === 'create' ? 'Creating…' : 'Create webhook'}
          </Button>
        </>
      ) : null}
      {webhook !== null && webhook !== undefined ? (
        <>
          <dl className="employee-work-rows">
            <dt>Address</dt>
            <dd>
              <code>{webhook.url}</code>
              <Button aria-label="Copy address" disabled={working} onClick={() => void copy('url', webhook.url)}>
                {copied === 'url' ? 'Copied' : 'Copy'}
              </Button>
            </dd>
          </dl>
          <p>Send this header with every event: {webhook.header}</p>
          <p className="employee-work-token">
            <code data-testid="webhook-token">{revealed ? webhook.token : kTokenMask}</code>
            <Button disabled={working} onClick={() => setRevealed((shown) => !shown)}>
              {revealed ? 'Hide' : 'Show'}
            </Button>
            <Button aria-label="Copy token" disabled={working} onClick={() => void copy('token', webhook.token)}>
              {copied === 'token' ? 'Copied' : 'Copy'}
            </Button>
          </p>
          <p className="employee-work-note">
            POST UTF-8 text or JSON, up to 64 KiB, with a unique Idempotency-Key for each event (1 to 128 characters). A retry with the same key and body is accepted once.
            Events wait while the Employee is paused or can't pay its run fee. Anyone with this token can send work, so keep it secret.
          </p>
          {webhook.createdAt !== null ? <p className="employee-work-note">Created {localDateTime(webhook.createdAt)}</p> : null}
          <p className="employee-work-note">To change the token, revoke this webhook and create another.</p>
          {confirming ? (
            <div role="group" aria-label="Revoke the webhook" className="employee-work-confirm">
              <p>Revoke it? Later events are refused; work already started keeps running.</p>
              <Button variant="danger" disabled={working} onClick={() => void revoke(webhook)}>
                {busy === 'revoke' ? 'Revoking…' : 'Revoke'}
              </Button>
              <Button disabled={working} onClick={() => setConfirming(false)}>
                Keep
              </Button>
            </div>
          ) : (
            <Button disabled={working} onClick={() => setConfirming(true)}>
              Revoke…
            </Button>
          )}
        </>
      ) : null}
      {error !== null ? <p role="alert">{error}</p> : null}
    </section>
  );
}
