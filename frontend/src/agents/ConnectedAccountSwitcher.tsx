// The agent header's switcher of the publisher accounts (OAuth connections) a thread uses: one
// letter for the chosen connection, a menu per provider to pick the thread's connection, make
// one the default, or connect another account. The connections come through a port of the
// publisher-connection area.
import { useEffect, useState } from 'react';
import { Popover } from '../frame/components/Popover';

export interface OAuthConnectionRow {
  id: string;
  provider: string;
  providerName?: string;
  email?: string | null;
  providerUserId?: string | null;
  isDefault?: boolean;
  valid?: boolean;
}

export interface ConnectedAccountPorts {
  list: () => Promise<OAuthConnectionRow[]>;
  // The connection chosen for this thread per provider slug.
  selectedFor: (threadId: string) => Record<string, string>;
  select: (threadId: string, provider: string, connectionId: string) => void;
  setDefault: (connectionId: string) => Promise<void>;
  // Starts the provider's browser sign-in; resolves with the callback URL, or null on time-out.
  addAccount: (provider: string) => Promise<string | null>;
}

export const connectionLabel = (c: OAuthConnectionRow) => c.email || c.providerUserId || `${c.provider} account`;

// Valid connections by provider: "google", "microsoft", then the others by slug; the default first.
export function groupConnections(rows: readonly OAuthConnectionRow[]): { provider: string; connections: OAuthConnectionRow[] }[] {
  const valid = rows.filter((c) => c.valid !== false);
  const providers = [...new Set(valid.map((c) => c.provider))].sort((a, b) => {
    const rank = (p: string) => (p === 'google' ? 0 : p === 'microsoft' ? 1 : 2);
    return rank(a) - rank(b) || a.localeCompare(b);
  });
  return providers.map((provider) => ({
    provider,
    connections: valid.filter((c) => c.provider === provider).sort((a, b) => Number(b.isDefault === true) - Number(a.isDefault === true)),
  }));
}

export function chosenConnection(connections: readonly OAuthConnectionRow[], selectedId: string | undefined): OAuthConnectionRow | undefined {
  return connections.find((c) => c.id === selectedId) ?? connections.find((c) => c.isDefault) ?? (connections.length === 1 ? connections[0] : undefined);
}

// The text a sign-in callback URL reports, or null when it carries no error.
export function callbackError(url: string): string | null {
  try {
    const params = new URL(url).searchParams;
    const error = params.get('error');
    if (!error) return null;
    const description = params.get('error_description');
    return description ? `Connection failed: ${description}` : `OAuth error: ${error}`;
  } catch {
    return null;
  }
}

export function ConnectedAccountSwitcher({ threadId, ports }: { threadId: string; ports: ConnectedAccountPorts }) {
  const [rows, setRows] = useState<OAuthConnectionRow[] | null>(null);
  const [failed, setFailed] = useState(false);
  const [open, setOpen] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [adding, setAdding] = useState(false);
  const [settingDefault, setSettingDefault] = useState<string | null>(null);
  const [, setTick] = useState(0);
  const load = () => {
    setFailed(false);
    ports.list().then(setRows, () => setFailed(true));
  };
  useEffect(load, [ports]); // eslint-disable-line react-hooks/exhaustive-deps
  if (failed) {
    return (
      <div data-testid="oauth-account-load-error">
        <strong>Couldn't load connected accounts</strong>
        <span>Connected accounts are temporarily unavailable. Chat remains available.</span>
        <button type="button" onClick={load}>
          Retry
        </button>
      </div>
    );
  }
  const groups = groupConnections(rows ?? []);
  if (groups.length === 0) return null;
  const selected = ports.selectedFor(threadId);
  const shownGroup = groups.find((g) => g.connections.length > 1) ?? groups[0]!;
  const shown = chosenConnection(shownGroup.connections, selected[shownGroup.provider]);
  const label = shown ? connectionLabel(shown) : `${shownGroup.provider} account`;
  const add = async (provider: string) => {
    if (adding) return;
    setAdding(true);
    setMessage(null);
    try {
      const url = await ports.addAccount(provider);
      if (url === null) setMessage('Connection timed out. Please try again.');
      else {
        const error = callbackError(url);
        if (error) setMessage(error);
        else load();
      }
    } catch (error) {
      setMessage(error instanceof Error && error.message ? error.message : 'Failed to start OAuth flow');
    } finally {
      setAdding(false);
    }
  };
  return (
    <div className="oauth-account-switcher">
      <Popover
        open={open}
        onOpenChange={setOpen}
        trigger={
          <button type="button" data-testid="oauth-account-switcher" aria-label="Switch active account" title={`Active account: ${label}`}>
            {label.charAt(0).toUpperCase()}
          </button>
        }
      >
        {/* Choices beside their own actions (set default, add): a dialog of buttons, each provider a
            named group, the thread's choice a pressed button. */}
        <div role="dialog" className="ui-popover" aria-label="Connected accounts" data-testid="oauth-account-popover">
          {groups.map((group) => {
            const chosen = chosenConnection(group.connections, selected[group.provider]);
            const nameId = `oauth-provider-${threadId}-${group.provider}`;
            return (
              <div role="group" aria-labelledby={nameId} key={group.provider}>
                <strong id={nameId}>{group.connections[0]?.providerName ?? group.provider}</strong>
                {group.connections.map((c) => (
                  <div key={c.id}>
                    <button
                      type="button"
                      aria-pressed={c.id === chosen?.id}
                      onClick={() => {
                        ports.select(threadId, group.provider, c.id);
                        setTick((n) => n + 1);
                        setOpen(false);
                      }}
                    >
                      {connectionLabel(c)}
                      {c.isDefault ? <small> Default</small> : null}
                      {c.id === chosen?.id ? <small> Active</small> : null}
                    </button>
                    {!c.isDefault ? (
                      <button
                        type="button"
                        disabled={settingDefault !== null}
                        onClick={() => {
                          setSettingDefault(c.id);
                          ports
                            .setDefault(c.id)
                            .then(load, (error: unknown) => setMessage(error instanceof Error && error.message ? error.message : 'Failed to set default account'))
                            .finally(() => setSettingDefault(null));
                        }}
                      >
                        {settingDefault === c.id ? 'Setting…' : 'Set default'}
                      </button>
                    ) : null}
                  </div>
                ))}
                <button type="button" disabled={adding} onClick={() => void add(group.provider)}>
                  {adding ? 'Opening...' : '+ Add account'}
                </button>
              </div>
            );
          })}
          {message ? <p role="alert">{message}</p> : null}
        </div>
      </Popover>
    </div>
  );
}
