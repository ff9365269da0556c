// The strip that offers the hosted-MCP sign-in to the active profile when a tool needs it.
import { useEffect, useRef, useState } from 'react';
import type { HostedMcpSignIn } from './hostedMcp';

export const kHostedMcpStripTexts = {
  prompt: 'Sign in to Tavro MCP to run account operations.',
  signIn: 'Sign in to Tavro',
  cancel: 'Cancel sign-in',
  waiting: 'Waiting for the browser sign-in to finish.',
  opened: 'Authorization opened in your browser. Retry the tool once signed in.',
  failed: 'Failed to sign in to Tavro MCP',
} as const;

export interface HostedMcpStripProps {
  hostedMcp: Pick<HostedMcpSignIn, 'signInToHostedMcp' | 'cancelHostedMcpAuthorization'>;
  // The active profile's id; throws the store's own text when there is none.
  requireProfileId: () => string;
  onSignedIn?: () => void;
}

type StripState = { kind: 'idle' } | { kind: 'running'; profileId: string } | { kind: 'opened' } | { kind: 'failed'; message: string };

export function HostedMcpStrip({ hostedMcp, requireProfileId, onSignedIn }: HostedMcpStripProps) {
  const [state, setState] = useState<StripState>({ kind: 'idle' });
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const signIn = async () => {
    let profileId: string;
    try {
      profileId = requireProfileId();
    } catch (error) {
      setState({ kind: 'failed', message: error instanceof Error && error.message !== '' ? error.message : kHostedMcpStripTexts.failed });
      return;
    }
    setState({ kind: 'running', profileId });
    try {
      await hostedMcp.signInToHostedMcp(profileId);
      if (!mounted.current) return;
      setState({ kind: 'opened' });
      onSignedIn?.();
    } catch (error) {
      if (!mounted.current) return;
      setState({ kind: 'failed', message: error instanceof Error && error.message !== '' ? error.message : kHostedMcpStripTexts.failed });
    }
  };

  const status =
    state.kind === 'running'
      ? kHostedMcpStripTexts.waiting
      : state.kind === 'opened'
        ? kHostedMcpStripTexts.opened
        : state.kind === 'failed'
          ? state.message
          : null;

  return (
    <div className="hosted-mcp-strip" data-testid="hosted-mcp-sign-in">
      <p>{kHostedMcpStripTexts.prompt}</p>
      {state.kind === 'running' ? (
        <button
          type="button"
          className="button"
          onClick={() => void hostedMcp.cancelHostedMcpAuthorization(state.profileId)}
        >
          {kHostedMcpStripTexts.cancel}
        </button>
      ) : (
        <button type="button" className="button button-primary" onClick={() => void signIn()}>
          {kHostedMcpStripTexts.signIn}
        </button>
      )}
      {status !== null ? (
        <p role={state.kind === 'failed' ? 'alert' : 'status'} className="hosted-mcp-status">
          {status}
        </p>
      ) : null}
    </div>
  );
}
