// The organization step-up prompt. The root view keeps it mounted, so a refused request can ask
// for a code even while the page is still starting.
import { useEffect, useRef, useState } from 'react';
import { useStore } from 'zustand';
import type { OtpPhase, OtpService } from './otpService';
import { Dialog } from '../frame/components/Dialog';
import { Icon } from '../frame/icons';

function titleOf(phase: OtpPhase | undefined): string {
  if (phase === 'enroll') return 'Set Up Organization OTP';
  if (phase === 'locked') return 'OTP Temporarily Locked';
  if (phase === 'verify') return 'Verify Organization OTP';
  return 'Organization OTP';
}

export function OtpModal({ service }: { service: OtpService }) {
  const pending = useStore(service.store, (state) => state.pendingRequest);
  const processing = useStore(service.store, (state) => state.isProcessing);
  const error = useStore(service.store, (state) => state.errorMessage);
  const [code, setCode] = useState('');
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => setCode(''), [pending]);
  if (pending === null) return null;

  const locked = pending.phase === 'locked';
  const submit = () => void service.submitCode(code);
  const { challenge } = pending;
  let submitLabel = pending.phase === 'enroll' ? 'Confirm setup' : 'Verify';
  if (processing) submitLabel = 'Working...';
  return (
    <Dialog title={titleOf(pending.phase)} dismissible={!processing} initialFocus={field} onClose={() => service.cancel()} className="modal otp-modal">
      <button
        type="button"
        className="icon-button area-close"
        aria-label="Close organization OTP prompt"
        disabled={processing}
        onClick={() => service.cancel()}
      >
        <Icon name="close" />
      </button>
      <p>{pending.helperText || pending.denial.message}</p>
      {challenge !== null ? (
        <div className="otp-challenge">
          {pending.qrDataUrl !== null ? <img src={pending.qrDataUrl} alt="Organization OTP QR code" /> : null}
          <dl>
            <dt>Account</dt>
            <dd>{challenge.account_name}</dd>
            <dt>Manual key</dt>
            <dd>{challenge.manual_entry_key}</dd>
          </dl>
        </div>
      ) : null}
      <label>
        6-digit code
        <input
          ref={field}
          inputMode="numeric"
          autoComplete="one-time-code"
          placeholder="123456"
          value={code}
          disabled={processing || locked}
          onChange={(event) => setCode(event.target.value.replace(/\D/g, '').slice(0, 6))}
          onKeyDown={(event) => {
            if (event.key === 'Enter') submit();
          }}
        />
      </label>
      {error !== null ? (
        <div className="error-box" role="alert">
          {error}
        </div>
      ) : null}
      <div className="modal-actions">
        <button type="button" className="button" disabled={processing} onClick={() => service.cancel()}>
          {locked ? 'Close' : 'Cancel'}
        </button>
        {locked ? null : (
          <button type="button" className="button button-primary" disabled={processing} onClick={submit}>
            {submitLabel}
          </button>
        )}
      </div>
    </Dialog>
  );
}
