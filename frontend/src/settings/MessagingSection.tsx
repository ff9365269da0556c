// The Messaging section: chat-platform bots that run inside the desktop app for the active profile.
// The backend keeps each platform's configuration; this section keeps only what is typed and shown.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { Invoke } from '../bridge/invoke';
import { renderQrImage } from '../api/qr';

export type MessagingPlatformId = 'telegram' | 'discord' | 'whatsapp';

interface PlatformRow {
  id: MessagingPlatformId;
  label: string;
  token?: { label: string; placeholder: string; help: string; link: string };
}

export const kMessagingPlatforms: readonly PlatformRow[] = [
  {
    id: 'telegram',
    label: 'Telegram',
    token: {
      label: 'Bot Token',
      placeholder: '123456:ABC-DEF1234ghIkl-zyx57W2v1u123ew11',
      help: 'Get a token from @BotFather',
      link: 'https://t.me/BotFather',
    },
  },
  {
    id: 'discord',
    label: 'Discord',
    token: {
      label: 'Bot Token',
      placeholder: 'MTA0NTY3OD...',
      help: 'Create a bot in the Discord Developer Portal and copy its token',
      link: 'https://discord.com/developers/applications',
    },
  },
  { id: 'whatsapp', label: 'WhatsApp' },
];

export interface PlatformStatus {
  platform: string;
  running: boolean;
  bot_username: string | null;
}

export const kQrPollMs = 2_000;
export const kWhatsAppPairingMarker = 'qr-pairing';

const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));

function QrImage({ payload }: { payload: string }) {
  const [source, setSource] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    renderQrImage(payload, 200).then(
      (url) => live && setSource(url),
      () => live && setSource(null),
    );
    return () => {
      live = false;
    };
  }, [payload]);
  return source === null ? null : <img src={source} width={200} height={200} alt="WhatsApp QR Code" />;
}

export interface MessagingSectionProps {
  invoke: Invoke;
  // Any change reloads the statuses and drops a shown QR code.
  profileId: string | null;
}

export function MessagingSection({ invoke, profileId }: MessagingSectionProps) {
  const [statuses, setStatuses] = useState<Record<string, PlatformStatus>>({});
  const [tokens, setTokens] = useState<Record<string, string>>({});
  const [busy, setBusy] = useState<Record<string, boolean>>({});
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [qr, setQr] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setInterval> | null>(null);
  // The polling reads the latest known WhatsApp status without restarting.
  const statusesRef = useRef(statuses);
  statusesRef.current = statuses;

  const refresh = useCallback(async () => {
    try {
      const list = await invoke<PlatformStatus[]>('messaging_status_all');
      const next: Record<string, PlatformStatus> = {};
      for (const status of Array.isArray(list) ? list : []) next[status.platform] = status;
      setStatuses(next);
    } catch {
      // The previous statuses stay.
    }
  }, [invoke]);

  const stopPolling = useCallback(() => {
    if (timer.current !== null) clearInterval(timer.current);
    timer.current = null;
  }, []);

  const startPolling = useCallback(() => {
    stopPolling();
    timer.current = setInterval(() => {
      invoke<string | null>('messaging_whatsapp_qr').then(
        (payload) => {
          const text = typeof payload === 'string' ? payload : null;
          setQr(text);
          // Linked: no payload any more while the bridge runs.
          if ((text === null || text === '') && statusesRef.current.whatsapp?.running === true) stopPolling();
        },
        () => undefined,
      );
    }, kQrPollMs);
  }, [invoke, stopPolling]);

  useEffect(() => {
    stopPolling();
    setQr(null);
    void refresh();
  }, [profileId, refresh, stopPolling]);
  useEffect(() => stopPolling, [stopPolling]);

  const mark = (id: string, value: boolean) => setBusy((current) => ({ ...current, [id]: value }));
  const setError = (id: string, text: string | null) =>
    setErrors((current) => {
      const next = { ...current };
      if (text === null) delete next[id];
      else next[id] = text;
      return next;
    });

  const start = async (row: PlatformRow) => {
    mark(row.id, true);
    setError(row.id, null);
    try {
      if (row.token === undefined) {
        await invoke('messaging_start', { platform: row.id, token: kWhatsAppPairingMarker, allowedUserId: null, phoneNumberId: null });
        startPolling();
      } else {
        const token = (tokens[row.id] ?? '').trim();
        if (token === '') {
          setError(row.id, 'Token is required');
          return;
        }
        await invoke('messaging_start', { platform: row.id, token, allowedUserId: null, phoneNumberId: null });
      }
      await refresh();
    } catch (error) {
      setError(row.id, errorText(error));
    } finally {
      mark(row.id, false);
    }
  };

  const stop = async (row: PlatformRow) => {
    mark(row.id, true);
    try {
      await invoke('messaging_stop', { platform: row.id });
      if (row.id === 'whatsapp') {
        stopPolling();
        setQr(null);
      }
      await refresh();
    } catch (error) {
      setError(row.id, errorText(error));
    } finally {
      mark(row.id, false);
    }
  };

  return (
    <div className="settings-messaging">
      <h3>Messaging</h3>
      <p className="settings-help">Connect Tavro to messaging platforms. Bots run locally inside the desktop app using your existing auth and tools.</p>
      {kMessagingPlatforms.map((row) => {
        const status = statuses[row.id];
        const running = status?.running === true;
        const name = status?.bot_username ?? null;
        return (
          <div key={row.id} className="settings-card messaging-card" data-platform={row.id}>
            <div className="messaging-head">
              <span className={`messaging-dot ${running ? 'running' : ''}`} />
              <span className="messaging-label">{row.label}</span>
              {row.id === 'whatsapp' ? <span className="messaging-badge">Beta</span> : null}
              {running && name !== null && name !== '' ? (
                <span className="messaging-bot">{row.id === 'whatsapp' ? name : `@${name}`}</span>
              ) : null}
              <button
                type="button"
                disabled={busy[row.id] === true}
                onClick={() => void (running ? stop(row) : start(row))}
              >
                {busy[row.id] === true ? '...' : running ? 'Stop' : row.id === 'whatsapp' ? 'Link Account' : 'Start'}
              </button>
            </div>
            {!running && row.token !== undefined ? (
              <label className="messaging-token">
                <span>{row.token.label}</span>
                <input
                  type="password"
                  placeholder={row.token.placeholder}
                  value={tokens[row.id] ?? ''}
                  onChange={(event) => {
                    const value = event.target.value;
                    setTokens((current) => ({ ...current, [row.id]: value }));
                  }}
                />
                <a href={row.token.link} target="_blank" rel="noreferrer">
                  {row.token.help}
                </a>
              </label>
            ) : null}
            {!running && row.id === 'whatsapp' ? (
              qr === null || qr === '' ? (
                <div className="messaging-qr-help">
                  <p>Click "Link Account" to generate a QR code.</p>
                  <p>{['Open WhatsApp on your phone', 'Linked Devices', 'Link a Device.'].join(' > ')}</p>
                </div>
              ) : (
                <div className="messaging-qr">
                  <p>Scan this QR code with WhatsApp on your phone</p>
                  <QrImage payload={qr} />
                  <p>QR code refreshes automatically</p>
                </div>
              )
            ) : null}
            {errors[row.id] !== undefined ? (
              <p className="settings-error messaging-error" role="alert">
                {errors[row.id]}
              </p>
            ) : null}
          </div>
        );
      })}
    </div>
  );
}
