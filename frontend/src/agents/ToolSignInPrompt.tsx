// The sign-in a failed tool call asks for, inside its card: a publisher connection to make or
// renew (by the page's publisher-OAuth error classification), or the vendor's hosted MCP sign-in.
import { createContext, useContext, useEffect, useState } from 'react';
import { gatewayReconnectReason, needsHostedMcpSignIn } from '../conversations/connectedAccounts';

export interface ToolSignInPorts {
  // The publisher's OAuth provider name, null when it has none. Without these two the publisher
  // connection cannot be made from the card, which says so instead of offering a button.
  providerName?: (publisherSlug: string) => Promise<string | null>;
  startOAuth?: (publisherSlug: string, options: { revokeBeforeConnect: boolean }) => Promise<void>;
  vendorMcpSignIn: () => Promise<void>;
  cancelVendorMcpSignIn: () => Promise<void>;
}

export const ToolSignInContext = createContext<ToolSignInPorts | null>(null);

const errorText = (error: unknown, fallback: string) => (error instanceof Error && error.message ? error.message : fallback);

export function ToolSignInPrompt({ toolName, error }: { toolName: string; error: string }) {
  const ports = useContext(ToolSignInContext);
  const reason = gatewayReconnectReason(toolName, error);
  const vendor = reason === null && needsHostedMcpSignIn(error);
  const [provider, setProvider] = useState<string | null>(null);
  const [resolving, setResolving] = useState(reason !== null && ports?.providerName !== undefined);
  const [running, setRunning] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const slug = reason?.publisherSlug ?? null;
  useEffect(() => {
    if (!ports?.providerName || slug === null) return;
    let live = true;
    ports
      .providerName(slug)
      .then((name) => live && setProvider(name))
      .catch(() => undefined)
      .finally(() => live && setResolving(false));
    return () => {
      live = false;
    };
  }, [ports, slug]);
  if (!ports || (reason === null && !vendor)) return null;
  if (reason !== null) {
    const name = provider ?? 'account';
    const scope = reason.reason === 'scope_insufficient';
    const startOAuth = ports.startOAuth;
    if (!startOAuth) {
      return (
        <div className="agent-tool-signin" data-testid="agent-tool-signin">
          <p>{scope ? `${name} needs updated permissions for this tool.` : `${name} is required before this tool can run.`}</p>
          <small>Connecting it from this card is not available yet: this app cannot start the publisher's sign-in.</small>
        </div>
      );
    }
    return (
      <div className="agent-tool-signin" data-testid="agent-tool-signin">
        <p>{scope ? `${name} needs updated permissions for this tool.` : `${name} is required before this tool can run.`}</p>
        <button
          type="button"
          disabled={running || resolving}
          onClick={() => {
            setRunning(true);
            setMessage(null);
            startOAuth(reason.publisherSlug, { revokeBeforeConnect: reason.revokeBeforeConnect === true })
              .then(
                () => setMessage('Authorization opened in your browser.'),
                (e: unknown) => setMessage(errorText(e, 'Failed to start OAuth flow')),
              )
              .finally(() => setRunning(false));
          }}
        >
          {running ? 'Opening...' : `${scope ? 'Reconnect' : 'Connect'} ${name}`}
        </button>
        {message ? <small>{message}</small> : null}
      </div>
    );
  }
  return (
    <div className="agent-tool-signin" data-testid="agent-tool-signin">
      <p>{running ? 'Waiting for the browser sign-in to finish.' : 'Sign in to Tavro MCP to run account operations.'}</p>
      <button
        type="button"
        onClick={() => {
          if (running) {
            void ports.cancelVendorMcpSignIn().catch(() => undefined);
            setRunning(false);
            return;
          }
          setRunning(true);
          setMessage(null);
          ports
            .vendorMcpSignIn()
            .then(
              () => setMessage('Authorization opened in your browser. Retry the tool once signed in.'),
              (e: unknown) => setMessage(errorText(e, 'Failed to sign in to Tavro MCP')),
            )
            .finally(() => setRunning(false));
        }}
      >
        {running ? 'Cancel sign-in' : 'Sign in to Tavro'}
      </button>
      {message ? <small>{message}</small> : null}
    </div>
  );
}
