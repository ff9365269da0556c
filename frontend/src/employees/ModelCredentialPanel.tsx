// The model-credential setup panel the editor shows after a save that needs a reviewed credential.
import { useEffect, useRef, useSyncExternalStore } from 'react';
import { Button } from '../frame/components/Button';
import type { ModelCredentialSetup, SetupRequest, SetupState } from './modelCredentialSetup';

export interface PanelTexts {
  title: string;
  intro: string;
  done: string;
  start: string;
}

// Title, introduction, done text and start button per operation.
export function panelTexts(request: SetupRequest): PanelTexts {
  const employee = request.employeeName?.trim() || 'this Employee';
  const method = request.authMethod;
  const name = request.credentialName ?? 'a Codex credential';
  switch (request.operation) {
    case 'remove':
      return {
        title: 'Leave Codex with a reviewed removal',
        intro: `Removing the Codex credential from ${employee} creates a reviewed proposal; when other Passwords mappings remain, the narrowed mapping is approved in hosted Tavro Passwords.`,
        done: 'The Codex connection was removed and the change is verified on the live deployment.',
        start: 'Request approval',
      };
    case 'add_credential':
      return method === 'chatgpt_subscription'
        ? {
            title: 'Add a ChatGPT sign-in',
            intro: `Tavro opens ChatGPT's sign-in page and shows a code to enter there. The sign-in is added to ${employee}'s credentials; no password enters this editor.`,
            done: 'The sign-in is added at the end of the failover order and verified on the live deployment.',
            start: 'Sign in with ChatGPT',
          }
        : {
            title: 'Add a Codex credential',
            intro: `Adding a credential to ${employee} creates a revision-bound proposal. In hosted Tavro Passwords you select the new credential and confirm the ones already listed. No secret value ever enters this editor.`,
            done: 'The credential is added at the end of the failover order and verified on the live deployment.',
            start: 'Request approval',
          };
    case 'remove_credential':
      return {
        title: `Remove ${name}`,
        intro: `Removing ${name} from ${employee} creates a reviewed proposal. In hosted Tavro Passwords you confirm the credentials that remain.`,
        done: `${name} is removed and the change is verified on the live deployment.`,
        start: 'Request approval',
      };
    case 'reorder_credentials':
      return {
        title: 'Change the Codex failover order',
        intro: `Codex tries ${(request.credentialOrder ?? []).join(', then ')}. The credentials and their approval stay as they are, so no Passwords review is needed.`,
        done: 'The new failover order is verified on the live deployment.',
        start: 'Apply new order',
      };
    case 'configure': {
      if (method === 'chatgpt_subscription') {
        return {
          title: 'Sign in with ChatGPT',
          intro: `Tavro opens ChatGPT's sign-in page and shows a code to enter there. Tavro keeps the sign-in for ${employee}; no password enters this editor.`,
          done: 'The ChatGPT sign-in is bound and verified on the live deployment.',
          start: 'Sign in with ChatGPT',
        };
      }
      const providerKey = method !== null && typeof method === 'object';
      const kind = providerKey ? 'provider key' : 'Codex credential';
      return {
        title: `${providerKey ? 'Provider key' : 'Codex credential'} approval`,
        intro: `Binding the ${kind} to ${employee} creates a revision-bound proposal, then the key is selected and approved in hosted Tavro Passwords. No secret value ever enters this editor.`,
        done: `The ${kind} is bound and verified on the live deployment.`,
        start: 'Request approval',
      };
    }
  }
}

function stepText(state: SetupState, texts: PanelTexts): string {
  switch (state.step) {
    case 'signing_in':
      return `On ChatGPT's page, enter this code: ${state.deviceCode ?? ''}. This panel continues when you have signed in.`;
    case 'approval':
      return `Approve the model credential in Tavro Passwords, then return here. Approval status: ${state.approvalStatus ?? 'not started'}.`;
    case 'applying':
      return 'Applying the approved credential and waiting for the runtime to reconcile the new revision…';
    case 'repair':
      return 'This setup needs attention before the Employee can rely on it.';
    case 'done':
      return texts.done;
    default:
      return texts.intro;
  }
}

export function ModelCredentialPanel({
  setup,
  request,
  openUrl,
  onExit,
}: {
  setup: ModelCredentialSetup;
  request: SetupRequest;
  openUrl: (url: string) => void;
  onExit: () => void;
}) {
  const state = useSyncExternalStore(setup.subscribe, setup.state);
  const texts = panelTexts(request);
  const latest = useRef(state);
  latest.current = state;
  // Coming back from the Passwords tab re-reads the approval.
  useEffect(() => {
    const onFocus = () => {
      if (latest.current.step === 'approval' && !latest.current.busy) void setup.refresh();
    };
    window.addEventListener('focus', onFocus);
    return () => window.removeEventListener('focus', onFocus);
  }, [setup]);
  const leave = () => {
    setup.close();
    onExit();
  };
  return (
    <section className="model-credential-panel" aria-label={texts.title} data-testid="model-credential-setup">
      <h3>{texts.title}</h3>
      <p>{stepText(state, texts)}</p>
      {state.error !== null ? (
        <p className="employees-error" role="alert">
          {state.error}
        </p>
      ) : null}
      <div className="employee-editor-actions">
        {state.step === 'idle' || state.step === 'preparing' ? (
          <Button variant="primary" disabled={state.busy} onClick={() => void setup.start()}>
            {state.busy ? 'Preparing…' : texts.start}
          </Button>
        ) : null}
        {state.step === 'signing_in' && state.verificationUrl !== null ? <Button onClick={() => openUrl(state.verificationUrl!)}>Open ChatGPT sign-in</Button> : null}
        {state.step === 'approval' ? (
          <>
            <Button variant="primary" disabled={state.busy} onClick={() => void setup.refresh()}>
              {state.busy ? 'Checking…' : 'Refresh and apply'}
            </Button>
            {state.setupLaunchUrl !== null ? (
              <Button onClick={() => openUrl(state.setupLaunchUrl!)}>Open Tavro Passwords</Button>
            ) : (
              <Button disabled={state.busy} onClick={() => void setup.restart()}>
                Start new Passwords setup
              </Button>
            )}
          </>
        ) : null}
        {state.step === 'repair' ? (
          state.superseded ? (
            <Button variant="primary" disabled={state.busy} onClick={() => void setup.restart()}>
              Start a new setup
            </Button>
          ) : (
            <Button variant="primary" disabled={state.busy} onClick={() => void setup.refresh()}>
              Refresh and re-verify
            </Button>
          )
        ) : null}
        {state.step === 'done' ? (
          <Button variant="primary" onClick={onExit}>
            Done
          </Button>
        ) : null}
        {state.step !== 'done' && state.step !== 'applying' ? (
          <Button onClick={leave}>{state.step === 'idle' || state.step === 'preparing' ? 'Cancel' : 'Close for now'}</Button>
        ) : null}
      </div>
    </section>
  );
}
