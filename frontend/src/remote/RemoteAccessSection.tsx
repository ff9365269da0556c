// The "Remote access" settings section: the local bridge on and off, pairing a phone by QR code,
// the folders and chats a phone may reach, and unpairing. State lives only while it is open.
import { useCallback, useEffect, useRef, useState } from 'react';
import { Dialog } from '../frame/components/Dialog';
import { Icon } from '../frame/icons';
import { kDadodHomeUrl, kStoreBadges, shownBadges } from './addresses';
import './remote.css';
import {
  alreadyPaired,
  isConnected,
  kPairedHint,
  kPairHint,
  kFoldersUnavailable,
  kPairingEvent,
  kStatusEvent,
  loadFolders,
  managedElsewhere,
  managedElsewhereNotice,
  ownerName,
  pairingFailure,
  relayError,
  reportBridgeError,
  statusText,
  toggledFolders,
  type BridgeStatus,
} from './remoteAccess';

type Unlisten = () => void;

export interface RemoteAccessDeps {
  invoke: <T>(command: string, args?: Record<string, unknown>) => Promise<T>;
  listen: <T>(event: string, callback: (event: { payload: T }) => void) => Promise<Unlisten>;
  activeProfileId: string | null;
  profiles: ReadonlyArray<{ id: string; displayName?: string | null }>;
  report: (kind: string, message: string) => void;
  renderQr: (payload: string) => Promise<string>;
  openUrl: (url: string) => void;
}

const kStopped: BridgeStatus = { state: 'stopped' };

export function RemoteAccessSection({ deps }: { deps: RemoteAccessDeps }) {
  const { invoke } = deps;
  const [status, setStatus] = useState<BridgeStatus>(kStopped);
  const [available, setAvailable] = useState<string[]>([]);
  const [selected, setSelected] = useState<string[]>([]);
  const [chatsShared, setChatsShared] = useState(true);
  const [busy, setBusy] = useState(false);
  const [resetting, setResetting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  const [payload, setPayload] = useState<string | null>(null);
  const [image, setImage] = useState<string | null>(null);
  const [pairingUnavailable, setPairingUnavailable] = useState(false);
  const [owner, setOwner] = useState<string | null>(null);
  const [relayUrl, setRelayUrl] = useState('');
  const payloadRef = useRef<string | null>(null);
  payloadRef.current = payload;

  const loadOwner = useCallback(async () => {
    try {
      setOwner(await invoke<string | null>('dadod_bridge_owner'));
    } catch {
      // Left as it was.
    }
  }, [invoke]);
  const loadStatus = useCallback(async (): Promise<BridgeStatus> => {
    let next: BridgeStatus;
    try {
      next = await invoke<BridgeStatus>('dadod_bridge_status');
    } catch {
      next = { state: 'error', detail: 'status unavailable' };
    }
    setStatus(next);
    return next;
  }, [invoke]);
  const loadChats = useCallback(async () => {
    try {
      setChatsShared(await invoke<boolean>('dadod_bridge_get_chats_shared'));
    } catch {
      setChatsShared(true);
    }
  }, [invoke]);
  const profileId = deps.activeProfileId;
  const reloadFolders = useCallback(async () => {
    try {
      const lists = await loadFolders({
        agentConversations: () => invoke('list_conversations', { profileId, kind: 'agent', projectRoot: null, limit: null }),
        terminalDescriptors: () => invoke('terminal_list_agent_descriptors', { profileId }),
        externalRoots: () => invoke('dadod_bridge_external_claude_roots'),
        advertisedRoots: () => invoke('dadod_bridge_get_advertised_roots'),
        isDirectory: (path) => invoke<boolean>('is_directory', { path }),
      });
      setAvailable(lists.available);
      setSelected(lists.selected);
    } catch {
      setError(kFoldersUnavailable);
    }
  }, [invoke, profileId]);

  useEffect(() => {
    let closed = false;
    const unlisten: Unlisten[] = [];
    const keep = (stop: Unlisten) => {
      if (closed) stop();
      else unlisten.push(stop);
    };
    void loadOwner();
    void loadStatus();
    void reloadFolders();
    void loadChats();
    void invoke<string | null>('dadod_bridge_get_relay_url')
      .then((url) => {
        if (!closed) setRelayUrl(url ?? '');
      })
      .catch(() => undefined);
    void deps
      .listen<BridgeStatus>(kStatusEvent, ({ payload: next }) => {
        // One that comes after the section closed belongs to no screen.
        if (closed) return;
        setStatus(next);
        reportBridgeError(next, deps.report);
      })
      .then(keep);
    // A fresh code while one is shown means the shown one was used: the dialog closes. Nothing is
    // cancelled, the new code was never shown to anyone.
    void deps
      .listen<string>(kPairingEvent, ({ payload: next }) => {
        const shown = payloadRef.current;
        if (shown === null || next === shown) return;
        payloadRef.current = null;
        setPayload(null);
        setImage(null);
      })
      .then(keep);
    return () => {
      closed = true;
      for (const stop of unlisten) stop();
      if (payloadRef.current !== null) void invoke('dadod_bridge_cancel_pairing').catch(() => undefined);
    };
    // Opened once per mount.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const connected = isConnected(status);
  const paired = alreadyPaired(status);
  const toggle = async (on: boolean) => {
    setBusy(true);
    setError(null);
    try {
      setStatus(await invoke<BridgeStatus>(on ? 'dadod_bridge_enable' : 'dadod_bridge_disable'));
    } catch {
      setError(on ? 'Could not enable remote access.' : 'Could not disable remote access.');
      await loadStatus();
    } finally {
      await loadOwner();
      setBusy(false);
    }
  };
  // The button is disabled while the code is made, so the dialog is told where the focus goes back.
  const pairButton = useRef<HTMLButtonElement>(null);
  const pair = async () => {
    setBusy(true);
    setError(null);
    setPairingUnavailable(false);
    try {
      const text = await invoke<string>('dadod_bridge_start_pairing');
      setPayload(text);
      setImage(await deps.renderQr(text));
      await loadStatus();
    } catch (failure) {
      console.warn('[RemoteAccess] pairing code not made:', failure);
      setPayload(null);
      setImage(null);
      setPairingUnavailable(true);
      setError(pairingFailure(await loadStatus()));
    } finally {
      setBusy(false);
    }
  };
  const closePairing = async () => {
    setPayload(null);
    setImage(null);
    try {
      await invoke('dadod_bridge_cancel_pairing');
    } catch {
      setError('Could not cancel pairing. Turn remote access off to be sure.');
    }
    await loadStatus();
  };
  const saveRelay = async () => {
    setBusy(true);
    setError(null);
    try {
      setStatus(await invoke<BridgeStatus>('dadod_bridge_set_relay_url', { url: relayUrl }));
      setRelayUrl((await invoke<string | null>('dadod_bridge_get_relay_url')) ?? '');
    } catch (failure) {
      setError(relayError(failure));
    } finally {
      setBusy(false);
    }
  };
  const toggleFolder = async (folder: string, ticked: boolean) => {
    const previous = selected;
    const next = toggledFolders(previous, folder, ticked);
    setSelected(next);
    setError(null);
    try {
      setStatus(await invoke<BridgeStatus>('dadod_bridge_update_roots', { roots: next }));
    } catch {
      setSelected(previous);
      setError('Could not update available project folders.');
    }
  };
  const toggleChats = async (shared: boolean) => {
    const previous = chatsShared;
    setChatsShared(shared);
    setError(null);
    try {
      await invoke('dadod_bridge_set_chats_shared', { shared });
    } catch {
      setChatsShared(previous);
      setError('Could not update whether your chats are shared.');
    }
  };
  const reset = async () => {
    setConfirming(false);
    setBusy(true);
    setResetting(true);
    setError(null);
    try {
      await invoke('dadod_bridge_reset_identity');
      setStatus(await invoke<BridgeStatus>('dadod_bridge_disable'));
      setPayload(null);
      setImage(null);
      await loadOwner();
      await reloadFolders();
      await loadChats();
    } catch (failure) {
      console.error('[DadodRemoteSettings] Could not reset remote access:', failure);
      setError('Could not reset remote access.');
    } finally {
      setResetting(false);
      setBusy(false);
    }
  };

  const elsewhere = managedElsewhere(owner, deps.activeProfileId);
  return (
    <section className="remote-access" aria-labelledby="remote-access-title">
      <header>
        <div className="remote-title-row">
          <h3 id="remote-access-title">Remote access</h3>
          {/* The dot's place is held from the first draw, so its arrival moves nothing. */}
          <span className="remote-dot-slot">
            {connected && !elsewhere ? (
              <button
                type="button"
                className="remote-dot"
                title="Remote access active — click to disconnect."
                aria-label="Remote access active — click to disconnect."
                disabled={busy}
                onClick={() => void toggle(false)}
              >
                {/* The dot is drawn as an icon: the chrome shows no symbol glyph on a button. */}
                <Icon name="circleDot" />
              </button>
            ) : null}
          </span>
        </div>
        <p className="settings-help">
          Use your phone to monitor and control agents running in Tavro Desktop. Sessions are end-to-end encrypted and only
          reachable while this app is open.
        </p>
      </header>
      {elsewhere ? (
        <p>{managedElsewhereNotice(ownerName(owner!, deps.profiles))}</p>
      ) : (
        <>
          <div className="remote-install">
            <small>Install the mobile app</small>
            <h4>Get Dadod on your phone</h4>
            <p>
              Dadod is the free, open-source mobile remote control for coding agents running in Tavro Desktop. Install it, then
              pair this computer by scanning the QR code below.
            </p>
            {kDadodHomeUrl !== '' ? (
              <a href={kDadodHomeUrl} aria-label="Learn more about Dadod (opens in your browser)" onClick={(event) => {
                event.preventDefault();
                deps.openUrl(kDadodHomeUrl);
              }}>
                Learn more about Dadod ↗
              </a>
            ) : null}
            {shownBadges(kStoreBadges).map((badge) => (
              <div key={badge.platform} className="remote-store">
                <a href={badge.url} aria-label={`${badge.label} (opens in your browser)`} onClick={(event) => {
                  event.preventDefault();
                  deps.openUrl(badge.url);
                }}>
                  <small>{badge.caption}</small> {badge.store}
                </a>
                <span aria-label={`${badge.rating} out of 5 stars, ${badge.count}`}>
                  <span aria-hidden="true">★★★★★</span> <b>{badge.rating}</b> {badge.count}
                </span>
              </div>
            ))}
          </div>
          {/* Only the box and its title toggle: a click on the hint or the status is only a click. */}
          <div className="remote-switch remote-row">
            <div className="remote-row-text">
              <label>
                <input
                  type="checkbox"
                  checked={status.state !== 'stopped'}
                  disabled={busy}
                  aria-describedby="remote-switch-hint"
                  onChange={(event) => void toggle(event.target.checked)}
                />
                <span>Remote access via Dadod</span>
              </label>
              <small id="remote-switch-hint">Enable the local bridge while Tavro Desktop is open</small>
            </div>
            <span className="remote-status">{statusText(status)}</span>
          </div>
          <form
            className="remote-relay"
            onSubmit={(event) => {
              event.preventDefault();
              void saveRelay();
            }}
          >
            <label>
              <span>Relay address</span>
              <small>The https address of the Dadod relay this computer links to</small>
              <input
                type="url"
                value={relayUrl}
                placeholder="https://"
                spellCheck={false}
                onChange={(event) => setRelayUrl(event.target.value)}
              />
            </label>
            <button type="submit" disabled={busy}>
              Save
            </button>
          </form>
          <div className="remote-pair remote-row">
            <div className="remote-row-text">
              <span>Pair a phone</span>
              <small>{paired ? kPairedHint : kPairHint}</small>
            </div>
            <button type="button" ref={pairButton} disabled={busy || paired} onClick={() => void pair()}>
              Pair a phone
            </button>
          </div>
          {connected ? (
            <>
              <h4>Folders available for remote sessions</h4>
              {available.length === 0 ? (
                <p>No recent project folders are available.</p>
              ) : (
                available.map((folder) => (
                  <label key={folder} className="remote-check">
                    <input type="checkbox" checked={selected.includes(folder)} onChange={(event) => void toggleFolder(folder, event.target.checked)} />
                    {folder}
                  </label>
                ))
              )}
              <h4>Chats available for remote sessions</h4>
              <label className="remote-check" data-testid="dadod-remote-share-chats">
                <input type="checkbox" checked={chatsShared} disabled={busy} onChange={(event) => void toggleChats(event.target.checked)} />
                Show my Tavro chats on my phone
                <small>
                  The chats you have open here, Private Chats included, can be read and replied to from a paired phone. Tool
                  approvals are asked on the phone too. Closing a chat here removes it there.
                </small>
              </label>
            </>
          ) : null}
          <div className="remote-reset remote-row">
            <div className="remote-row-text">
              <span>Unpair and reset</span>
              <small>Remove this machine&apos;s remote identity and disable remote access</small>
            </div>
            {confirming ? (
              <div role="alertdialog" data-testid="dadod-unpair-confirmation" aria-label="Unpair all phones?">
                <p>Unpair all phones? This deletes this machine&apos;s remote identity. You&apos;ll need to pair again from scratch.</p>
                <button type="button" onClick={() => setConfirming(false)}>
                  Cancel
                </button>
                <button type="button" className="danger" data-testid="dadod-unpair-confirm" onClick={() => void reset()}>
                  Reset identity
                </button>
              </div>
            ) : (
              <button type="button" className="danger-outline" data-testid="dadod-unpair-start" disabled={busy} onClick={() => setConfirming(true)}>
                {resetting ? 'Unpairing…' : 'Unpair and reset'}
              </button>
            )}
          </div>
          {error !== null ? <p role="alert">{error}</p> : null}
          {payload !== null ? (
            <Dialog title="Pair a phone" heading={false} returnFocus={pairButton} onClose={() => void closePairing()}>
              <h4>Pair a phone</h4>
              <p>Scan this code from the Dadod mobile app.</p>
              {image !== null ? (
                <img className="pairing-qr" src={image} alt="Dadod pairing QR code" />
              ) : (
                <>
                  <p>The QR image could not be rendered. Copy this pairing payload into a compatible scanner.</p>
                  <textarea readOnly value={payload} aria-label="Pairing payload" />
                </>
              )}
              <button type="button" onClick={() => void closePairing()}>
                Close
              </button>
            </Dialog>
          ) : null}
          {pairingUnavailable ? <span className="visually-hidden">Pairing unavailable</span> : null}
        </>
      )}
    </section>
  );
}
