// Folder-access grants for agents (macOS privacy folders). Other platforms have nothing to grant.
import { useEffect, useState } from 'react';

interface FolderCheck {
  key: string;
  label: string;
  path: string;
  status: 'granted' | 'denied' | 'unsupported';
  canRequest: boolean;
}
interface FolderChecks {
  platform: string;
  checks: FolderCheck[];
}

const kStatusText: Record<FolderCheck['status'], string> = { granted: 'Granted', denied: 'Not granted', unsupported: 'Unsupported' };
const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));

export function FolderAccessBlock({ invoke }: { invoke: <T = unknown>(command: string, args?: Record<string, unknown>) => Promise<T> }) {
  const [checks, setChecks] = useState<FolderChecks | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [requesting, setRequesting] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    invoke<FolderChecks>('folder_access_check_permissions').then(
      (answer) => live && setChecks(answer),
      (failure: unknown) => live && setError(messageOf(failure)),
    );
    return () => {
      live = false;
    };
  }, [invoke]);

  const request = async (key: string) => {
    setRequesting(key);
    setError(null);
    try {
      setChecks(await invoke<FolderChecks>('folder_access_request_permission', { key }));
    } catch (failure) {
      setError(messageOf(failure));
    } finally {
      setRequesting(null);
    }
  };

  return (
    <div className="settings-block" data-testid="folder-access-settings">
      <h3>Folder access</h3>
      <p className="settings-hint">
        Agents run in a headless shell, so macOS never prompts them directly. Grant Tavro access to these folders so agents can read and write
        files in working directories under them.
      </p>
      {checks === null && error === null ? <p>Checking folder access…</p> : null}
      {checks !== null && checks.platform !== 'macos' ? <p>Folder access permissions apply on macOS only.</p> : null}
      {checks !== null && checks.platform === 'macos' ? (
        <>
          {checks.checks.map((check) => (
            <div key={check.key} data-testid={`folder-access-${check.key}`}>
              <span>{check.label}</span> <span>{check.path}</span>{' '}
              <span data-testid={`folder-access-status-${check.key}`}>{kStatusText[check.status] ?? check.status}</span>
              {check.canRequest ? (
                <button type="button" data-testid={`folder-access-grant-${check.key}`} disabled={requesting !== null} onClick={() => void request(check.key)}>
                  {requesting === check.key ? 'Requesting…' : 'Grant access'}
                </button>
              ) : null}
            </div>
          ))}
          <button
            type="button"
            data-testid="folder-access-open-settings"
            onClick={() => void invoke('folder_access_open_permission_settings').catch((failure: unknown) => setError(messageOf(failure)))}
          >
            Open System Settings → Files and Folders
          </button>
        </>
      ) : null}
      {error !== null ? <p role="alert">{error}</p> : null}
    </div>
  );
}
