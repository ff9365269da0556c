// "LM Studio Local Agent" of the AI Providers section: the server's address and optional key, the
// connection test, and starting or stopping a server on this computer. The key is the active
// profile's provider key "lmstudio" in the credential store; a key an older version left in the
// settings object moves there the first time this block reads it.
import { useEffect, useRef, useState } from 'react';
import { useStore } from 'zustand';
import { kDefaultLmStudioBaseUrl } from '../../core/chatSettings';
import { isLoopbackUrl } from '../../providers/policy';
import type { AgentSettingsStore } from './agentSettings';

export const kLmStudioProvider = 'lmstudio';

export interface LmStudioDeps {
  settings: AgentSettingsStore;
  invoke: <T = unknown>(command: string, args?: Record<string, unknown>) => Promise<T>;
  callRuntime: (method: string, params: Record<string, unknown>) => Promise<unknown>;
  activeProfileId: () => string | null;
}

export const lmStudioAddress = (stored: string) => (stored.trim() === '' ? kDefaultLmStudioBaseUrl : stored.trim());
const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));

// Moves a key left in the settings object into the credential store, then reads the stored key.
export async function loadLmStudioKey(deps: LmStudioDeps): Promise<string> {
  const profileId = deps.activeProfileId();
  if (profileId === null) return '';
  await deps.settings.moveLegacyLmStudioKey((apiKey) => deps.invoke('store_provider_key', { profileId, provider: kLmStudioProvider, apiKey }));
  const stored = await deps.invoke<unknown>('get_provider_key', { profileId, provider: kLmStudioProvider });
  return typeof stored === 'string' ? stored : '';
}

type Action = 'test' | 'start' | 'stop';

export function LmStudioSettings({ deps }: { deps: LmStudioDeps }) {
  const stored = useStore(deps.settings.store, (state) => state.lmStudioBaseUrl);
  const [apiKey, setApiKey] = useState('');
  const [running, setRunning] = useState<Action | null>(null);
  const [success, setSuccess] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const keyWrites = useRef<Promise<unknown>>(Promise.resolve());
  const url = lmStudioAddress(stored);
  const local = isLoopbackUrl(url);

  useEffect(() => {
    let live = true;
    loadLmStudioKey(deps).then(
      (key) => live && setApiKey(key),
      (failure: unknown) => live && setError(messageOf(failure)),
    );
    return () => {
      live = false;
    };
  }, [deps]);

  const storeKey = (value: string) => {
    setApiKey(value);
    const profileId = deps.activeProfileId();
    if (profileId === null) return;
    const write = () =>
      value === ''
        ? deps.invoke('clear_provider_key', { profileId, provider: kLmStudioProvider })
        : deps.invoke('store_provider_key', { profileId, provider: kLmStudioProvider, apiKey: value });
    keyWrites.current = keyWrites.current.then(write, write).catch((failure: unknown) => setError(messageOf(failure)));
  };

  const run = async (action: Action) => {
    setRunning(action);
    setSuccess(null);
    setError(null);
    try {
      await keyWrites.current;
      const key = apiKey === '' ? null : apiKey;
      if (action === 'test') {
        const reply = (await deps.callRuntime('provider_lmstudio_test_connection', { baseUrl: url, apiKey: key })) as { ok?: unknown; message?: unknown } | null;
        const message = typeof reply?.message === 'string' ? reply.message : '';
        if (reply?.ok === true) setSuccess(message);
        else setError(message);
      } else if (action === 'start') {
        await deps.callRuntime('provider_lmstudio_start_server', { baseUrl: url, apiKey: key });
        setSuccess('LM Studio server started.');
      } else {
        await deps.callRuntime('provider_lmstudio_stop_server', { baseUrl: url });
        setSuccess('LM Studio server stopped.');
      }
    } catch (failure) {
      setError(messageOf(failure));
    } finally {
      setRunning(null);
    }
  };

  const localTitle = (verb: 'Start' | 'Stop') => (local ? `${verb} local LM Studio server` : 'Start/Stop is only available for localhost URLs');
  return (
    <div className="settings-block" data-testid="lmstudio-settings">
      <h3>LM Studio Local Agent</h3>
      <label>
        Base URL
        <span className="settings-hint">OpenAI-compatible LM Studio endpoint</span>
        <input type="url" data-testid="lmstudio-base-url" value={stored === '' ? kDefaultLmStudioBaseUrl : stored} onChange={(event) => void deps.settings.set('lmStudioBaseUrl', event.currentTarget.value)} />
      </label>
      <label>
        API Key
        <span className="settings-hint">Optional server auth key</span>
        <input type="password" data-testid="lmstudio-api-key" placeholder="Optional" autoComplete="off" value={apiKey} onChange={(event) => storeKey(event.currentTarget.value)} />
      </label>
      <button type="button" data-testid="lmstudio-test" disabled={running !== null} onClick={() => void run('test')}>
        {running === 'test' ? 'Testing...' : 'Test connection'}
      </button>
      <button type="button" data-testid="lmstudio-start" disabled={running !== null || !local} title={localTitle('Start')} onClick={() => void run('start')}>
        {running === 'start' ? 'Starting...' : 'Start server'}
      </button>
      <button type="button" data-testid="lmstudio-stop" disabled={running !== null || !local} title={localTitle('Stop')} onClick={() => void run('stop')}>
        {running === 'stop' ? 'Stopping...' : 'Stop server'}
      </button>
      {success !== null ? <p data-testid="lmstudio-success">{success}</p> : null}
      {error !== null ? (
        <p role="alert" data-testid="lmstudio-error">
          {error}
        </p>
      ) : null}
    </div>
  );
}
