// The "Channels" panel of a hired employee: its outside channels with their status, and the set-up
// area of the one being connected. The rules and calls are in `channels.ts`.
import { useEffect, useState } from 'react';
import { useStore } from 'zustand';
import { isDesktop, invoke, listen, oauthCallbackUrl } from '../bridge/invoke';
import { AlertDialog } from '../frame/components/Dialog';
import { Button } from '../frame/components/Button';
import type { EmployeesArea } from './area';
import {
  canDisconnect,
  channelLabel,
  connectLabel,
  createChannels,
  kQrMargin,
  kQrWidth,
  setupMethod,
  statusLine,
  type Channels,
  type ChannelsDeps,
} from './channels';
import './channels.css';

export const kChannelCallbackEvent = 'employee-channel-callback';

// How the panel reaches the browser and the backend, inside the desktop shell or outside it.
export function shellDeps(): Pick<ChannelsDeps, 'returnBase' | 'listenReturns' | 'openUrl' | 'renderQr'> {
  const desktop = isDesktop();
  return {
    returnBase: () => (desktop ? oauthCallbackUrl('/oauth/callback') : Promise.resolve(`${location.origin}/employee-channel-callback.html`)),
    listenReturns: async (onAddress) => {
      if (desktop) return listen<unknown>(kChannelCallbackEvent, (event) => onAddress(event.payload));
      const channel = new BroadcastChannel(kChannelCallbackEvent);
      channel.onmessage = (event: MessageEvent) => onAddress(event.data);
      return () => channel.close();
    },
    openUrl: async (url) => {
      if (desktop) await invoke('plugin:opener|open_url', { url });
      else window.open(url, '_blank', 'noopener,noreferrer');
    },
    // The QR encoder loads with the first pairing code.
    renderQr: async (payload) => (await import('../api/qr')).renderQrImage(payload, kQrWidth, kQrMargin),
  };
}

export interface ChannelsPanelProps {
  area: EmployeesArea;
  employeeId: string;
  // The profile the panel opens with; the screen mounts a new panel when it changes.
  profileId: string | null;
  activeProfileId: () => string | null;
  // Replaces the shell's ways out (tests).
  deps?: Partial<ChannelsDeps>;
}

export function ChannelsPanel({ area, employeeId, profileId, activeProfileId, deps }: ChannelsPanelProps) {
  const [channels, setChannels] = useState<Channels | null>(null);
  useEffect(() => {
    const made = createChannels({
      client: area.client,
      fetch: area.vendorFetch,
      apiBase: area.apiBase,
      deploymentId: employeeId,
      profileId,
      activeProfileId,
      ...shellDeps(),
      ...deps,
    });
    setChannels(made);
    void made.reload();
    return () => made.close();
    // Made once per employee and profile (the screen keys the panel by both): a new `deps` object
    // from a re-render does not start it over.
  }, [area, employeeId, profileId]);
  return channels === null ? null : <ChannelsView channels={channels} />;
}

function ChannelsView({ channels }: { channels: Channels }) {
  const view = useStore(channels.state);
  const { busy } = view;
  return (
    <section aria-label="Channels" className="employee-channels">
      <header className="employee-channels-header">
        <h3>Channels</h3>
        <Button onClick={() => void channels.reload()}>Refresh channels</Button>
      </header>
      <p className="employee-detail-hint">Connect your accounts to message this Employee.</p>
      {view.error !== null ? (
        <p role="alert" className="employee-detail-error">
          {view.error}
        </p>
      ) : view.notice !== null ? (
        <p role="status">{view.notice}</p>
      ) : null}
      {view.channels === null ? <p>Loading channels...</p> : null}
      {view.channels !== null ? (
        <ul className="employee-channel-list">
          {view.channels.map((record) => {
            const connect = setupMethod(record.channel) === null ? null : connectLabel(record);
            return (
              <li key={record.channel} className="employee-channel-row">
                <span className="employee-channel-name">{channelLabel(record.channel)}</span>
                <span className="employee-channel-status">{statusLine(record)}</span>
                {connect !== null ? (
                  <Button disabled={busy} onClick={() => channels.connect(record.channel)}>
                    {connect}
                  </Button>
                ) : null}
                {canDisconnect(record) ? (
                  <Button disabled={busy} onClick={() => channels.askDisconnect(record.channel)}>
                    Disconnect
                  </Button>
                ) : null}
              </li>
            );
          })}
        </ul>
      ) : null}
      {view.setup !== null ? (
        <div className="employee-channel-setup" aria-label={`${channelLabel(view.setup)} setup`} role="group">
          <SetupArea channels={channels} channel={view.setup} />
          <Button onClick={() => channels.cancelSetup()}>Cancel setup</Button>
        </div>
      ) : null}
      {view.confirmingDisconnect !== null ? (
        <AlertDialog title={`Disconnect ${channelLabel(view.confirmingDisconnect)} from this Employee?`} onClose={() => channels.cancelDisconnect()} dismissible={!busy}>
          <Button disabled={busy} onClick={() => channels.cancelDisconnect()}>
            Cancel
          </Button>
          <Button variant="danger" disabled={busy} onClick={() => void channels.confirmDisconnect()}>
            Confirm disconnect
          </Button>
        </AlertDialog>
      ) : null}
    </section>
  );
}

function SetupArea({ channels, channel }: { channels: Channels; channel: string }) {
  const view = useStore(channels.state);
  const label = channelLabel(channel);
  const method = setupMethod(channel);
  if (method === 'browser') {
    if (view.signInUrl === null) return <p>{view.busy ? 'Preparing sign-in...' : 'Start setup again to retry.'}</p>;
    return (
      <>
        <p>Continue in your browser, then return here to confirm the connection.</p>
        <Button variant="primary" onClick={() => void channels.openSignIn()}>
          {`Continue in ${label}`}
        </Button>
      </>
    );
  }
  if (method === 'pairing') {
    if (view.qrImage === null) return <p>{view.busy ? 'Waiting for pairing code...' : 'Start linking again to retry.'}</p>;
    return (
      <>
        <p>{`Open ${label} on your phone, choose Linked devices, and scan this code.`}</p>
        <img className="employee-channel-qr" src={view.qrImage} alt={`${label} pairing code`} width={240} height={240} />
      </>
    );
  }
  if (method !== 'handle') return null;
  const submitLabel = view.busy ? 'Checking...' : view.codeSent ? 'Verify code' : 'Send verification code';
  const disabled = view.busy || view.handle.trim() === '' || (view.codeSent && view.code.trim() === '');
  return (
    <form
      className="employee-channel-handle"
      onSubmit={(event) => {
        event.preventDefault();
        void channels.submitHandle();
      }}
    >
      <label>
        {channel === 'text' ? 'Mobile number, including country code' : 'Apple ID email or mobile number'}
        <input value={view.handle} readOnly={view.codeSent} onChange={(event) => channels.setHandle(event.target.value)} />
      </label>
      {view.codeSent ? (
        <>
          <label>
            Verification code
            <input value={view.code} inputMode="numeric" autoComplete="one-time-code" onChange={(event) => channels.setCode(event.target.value)} />
          </label>
          <Button disabled={view.busy} onClick={() => channels.useAnotherHandle()}>
            Use another handle or resend
          </Button>
        </>
      ) : null}
      <p className="employee-detail-hint">Each code sent is charged to your Tavro balance.</p>
      <Button type="submit" variant="primary" disabled={disabled}>
        {submitLabel}
      </Button>
    </form>
  );
}
