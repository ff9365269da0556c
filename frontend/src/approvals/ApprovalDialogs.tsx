// The three modal prompts: publisher and gateway tools, shell commands, file access outside the
// project. Each shows one request at a time, which gets no card of its own; later ones wait and can
// be answered from their cards.
// A dialog closes when any answer to its request is seen, its own or another screen's.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { ApprovalActionBar } from './ApprovalActionBar';
import { Dialog } from '../frame/components/Dialog';
import {
  allParameters,
  kSessionWithoutConversation,
  parametersLine,
  proposalForGatewayRequest,
  readsOutsideContent,
  shellDialogProposal,
  triggeredByText,
  type CommandRule,
} from './approvalModel';
import {
  kFileRequestEvent,
  kFileResponseEvent,
  kGatewayRequestEvent,
  kGatewayResponseEvent,
  kShellRequestEvent,
  kShellResponseEvent,
  type GatewayApprovalRequest,
  type ShellApprovalRequest,
} from './approvalsStore';
import { grantThenApprove, type ApprovalsArea } from './area';
import {
  accountLabel,
  accountsForProvider,
  gatewayApproveLabel,
  initialAccount,
  type ConnectedAccount,
  type OAuthProvider,
} from './publisherAccounts';
import './approvals.css';

// The first request that arrives while none is shown, until an answer with its id is seen.
// A shell or gateway dialog tells the store which continuation it shows, so that no card is drawn
// for it while it shows.
function useShownRequest<T extends { approvalId: string; continuationId?: string | null }>(
  area: ApprovalsArea,
  requestEvent: string,
  responseEvent: string,
  latest = false,
  kind?: 'gateway' | 'shell',
): [T | null, () => void] {
  const [shown, setShown] = useState<T | null>(null);
  const current = useRef<T | null>(null);
  const mark = (request: T | null, answered: boolean) => {
    if (kind !== undefined) area.approvals.showingInDialog(kind, request?.continuationId ?? null, answered);
  };
  useEffect(() => {
    let cancelled = false;
    const detach: Array<() => void> = [];
    const show = (request: T | null) => {
      current.current = request;
      setShown(request);
      mark(request, request === null);
    };
    void Promise.all([
      area.listen<T>(requestEvent, ({ payload }) => {
        if (latest || current.current === null) show(payload);
      }),
      area.listen<{ id: string }>(responseEvent, ({ payload }) => {
        if (current.current !== null && payload.id === current.current.approvalId) show(null);
      }),
    ]).then((unlisteners) => {
      if (cancelled) unlisteners.forEach((unlisten) => unlisten());
      else detach.push(...unlisteners);
    });
    return () => {
      cancelled = true;
      detach.forEach((unlisten) => unlisten());
      if (current.current !== null) mark(null, false);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [area, requestEvent, responseEvent, latest, kind]);
  return [shown, () => {
    current.current = null;
    setShown(null);
    mark(null, true);
  }];
}

// A prompt waits for its answer: Escape and the backdrop leave it open.
function DialogFrame({ title, children }: { title: string; children: ReactNode }) {
  return (
    <Dialog title={title} heading={false} dismissible={false} onClose={() => undefined} className="modal approval-dialog">
      <header className="panel-header">
        <h2>{title}</h2>
      </header>
      <div className="panel-body">{children}</div>
    </Dialog>
  );
}

function TaskContextBox({ area, threadId }: { area: ApprovalsArea; threadId: string | null | undefined }) {
  const session = threadId == null ? null : area.runtimeSession(threadId);
  if (session === null) return null;
  return (
    <div className="approval-task-context" data-testid="approval-task-context">
      <strong>Mission Control</strong>
      <div>{session.title}</div>
      {session.pageTitle ? <div>{`Mission · ${session.pageTitle}`}</div> : null}
    </div>
  );
}

async function stopAfterDenial(area: ApprovalsArea, tag: string, threadId: string | null | undefined) {
  const conversation = threadId ?? area.activeConversationId();
  if (conversation === null) return;
  try {
    await area.stopTask(conversation);
  } catch (error) {
    console.error(`${tag} Failed to stop task:`, error);
  }
}

const kGatewayTag = '[GatewayToolApproval]';

export function GatewayToolApproval({ area }: { area: ApprovalsArea }) {
  const [request, close] = useShownRequest<GatewayApprovalRequest>(area, kGatewayRequestEvent, kGatewayResponseEvent, false, 'gateway');
  const [busy, setBusy] = useState(false);
  const [provider, setProvider] = useState<OAuthProvider | null>(null);
  const [accounts, setAccounts] = useState<ConnectedAccount[]>([]);
  const [selected, setSelected] = useState<string | null>(null);
  const [showAll, setShowAll] = useState(false);
  const conversation = request?.threadId ?? area.activeConversationId();

  useEffect(() => {
    setProvider(null);
    setAccounts([]);
    setSelected(null);
    setShowAll(false);
    if (request === null) return;
    let cancelled = false;
    void (async () => {
      try {
        const found = await area.accounts.providerForPublisher(request.publisherSlug);
        if (found === null || cancelled) return;
        const all = accountsForProvider(await area.accounts.connectedAccounts(area.activeProfileId()), found);
        const remembered =
          conversation === null ? null : await area.accounts.rememberedAccount(conversation, found.slug);
        if (cancelled) return;
        setProvider(found);
        setAccounts(all);
        setSelected(initialAccount(all, remembered));
      } catch (error) {
        console.error(`${kGatewayTag} Failed to load accounts:`, error);
      }
    })();
    return () => {
      cancelled = true;
    };
  }, [area, request, conversation]);

  if (request === null) return null;
  const args = request.args ?? {};
  const messages = conversation === null ? [] : area.conversationMessages(conversation);
  const lastUser = [...messages].reverse().find((message) => message.role === 'user')?.content ?? null;
  const lastTool =
    [...messages.slice(-10)].reverse().find((message) => message.toolName != null)?.toolName ?? null;
  const outside = readsOutsideContent(lastTool);
  const proposal = proposalForGatewayRequest({
    publisherSlug: request.publisherSlug,
    toolName: request.toolName,
    operationClass: request.operationClass ?? 'unclassified',
    args,
  });
  const providerName = provider?.displayName ?? 'OAuth';

  const send = async (answer: { approved: boolean; skipped: boolean; connectionId: string | null }) => {
    setBusy(true);
    try {
      await area.emit(kGatewayResponseEvent, { id: request.approvalId, ...answer });
      close();
      return true;
    } catch (error) {
      console.error(`${kGatewayTag} Failed to emit decision:`, error);
      return false;
    } finally {
      setBusy(false);
    }
  };
  const approve = async () => {
    await send({ approved: true, skipped: false, connectionId: selected });
  };
  const several = accounts.length > 1;
  const chosen = accounts.find((account) => account.id === selected);

  return (
    <DialogFrame title={request.isDestructive ? '⚠️ Confirm Destructive Operation' : '🔐 Confirm Operation'}>
      <TaskContextBox area={area} threadId={request.threadId} />
      <p>
        <strong>Publisher:</strong> {request.publisherSlug}
      </p>
      <p>
        <strong>Operation:</strong> {request.description ?? 'Execute operation'}
      </p>
      {accounts.length === 1 ? (
        <p>
          <strong>From:</strong> {accountLabel(accounts[0]!)}
        </p>
      ) : null}
      {several ? (
        <div className="approval-accounts">
          <p>
            <strong>From - choose an account to send from:</strong>
          </p>
          <p>
            {`${accounts.length} ${providerName} accounts are connected `}
            {accounts.some((account) => account.isDefault) ? 'Confirm which account to send from.' : 'and no default is set.'}
          </p>
          {accounts.map((account) => (
            <label key={account.id} className="approval-account-row">
              <input
                type="radio"
                name="approval-account"
                checked={selected === account.id}
                onChange={() => {
                  setSelected(account.id);
                  if (conversation !== null && provider !== null) {
                    area.accounts.rememberAccount(conversation, provider.slug, account.id).catch((error: unknown) => {
                      console.error(`${kGatewayTag} Failed to remember account:`, error);
                    });
                  }
                }}
              />
              <span className="approval-account-initial">{accountLabel(account).slice(0, 1).toUpperCase()}</span>
              <span>{accountLabel(account)}</span>
              <span>{`${providerName} account`}</span>
            </label>
          ))}
        </div>
      ) : null}
      <p>
        <strong>Endpoint:</strong> {request.toolName}
      </p>
      <p>
        <strong>Parameters:</strong> {parametersLine(args)}
      </p>
      <button type="button" className="link-button" onClick={() => setShowAll((open) => !open)}>
        Show all parameters
      </button>
      {showAll ? (
        <pre className="approval-all-parameters mono">
          {allParameters(args)
            .map(({ name, value }) => `${JSON.stringify(name)}: ${value}`)
            .join('\n')}
        </pre>
      ) : null}
      {lastUser !== null ? (
        <p>
          <strong>Triggered by:</strong> {`"${triggeredByText(lastUser)}"`}
        </p>
      ) : null}
      {outside ? (
        <p>
          <strong>Heads up:</strong> This tool call was triggered after the agent read external content
          {lastTool !== null ? ` via ${lastTool}` : ''}. Verify this matches your intent.
        </p>
      ) : null}
      {request.isDestructive ? (
        <p>
          <strong>Warning:</strong> This operation cannot be undone.
        </p>
      ) : null}
      <ApprovalActionBar
        busy={busy}
        approveLabel={gatewayApproveLabel(accounts, selected, busy)}
        approveDisabled={several && chosen === undefined}
        leaseSummary={proposal.summary}
        handlers={{
          onApproveOnce: () => void approve(),
          onDeny: () => void send({ approved: false, skipped: false, connectionId: null }),
          onSkip: () => void send({ approved: false, skipped: true, connectionId: null }),
          onStopTask: () =>
            void send({ approved: false, skipped: false, connectionId: null }).then((sent) => {
              if (sent) void stopAfterDenial(area, kGatewayTag, request.threadId);
            }),
          onApproveForTask: (durationSecs, budgets) =>
            void grantThenApprove(
              area,
              kGatewayTag,
              {
                conversationId: conversation ?? kSessionWithoutConversation,
                summary: proposal.summary,
                predicates: proposal.predicates,
              },
              durationSecs,
              budgets,
              approve,
            ),
        }}
      />
    </DialogFrame>
  );
}

const kShellTag = '[ShellApproval]';

export function ShellApproval({ area }: { area: ApprovalsArea }) {
  const [request, close] = useShownRequest<ShellApprovalRequest>(area, kShellRequestEvent, kShellResponseEvent, false, 'shell');
  const [busy, setBusy] = useState(false);
  const [toolchain, setToolchain] = useState<CommandRule[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [wholeToolchain, setWholeToolchain] = useState(false);

  useEffect(() => {
    if (request === null || loaded) return;
    setLoaded(true);
    area
      .invoke<{ predicates?: { commandRules?: CommandRule[] } }>('propose_capability_bundle', {
        request: { profile: 'coding' },
      })
      .then((proposal) => setToolchain(proposal.predicates?.commandRules ?? []))
      .catch((error: unknown) => console.error(`${kShellTag} Failed to load coding toolchain:`, error));
  }, [area, request, loaded]);
  useEffect(() => setWholeToolchain(false), [request]);

  if (request === null) return null;
  const { predicates, summary, program, inToolchain } = shellDialogProposal(
    request.leaseCommand ?? request.command,
    request.skillSlug ?? undefined,
    toolchain,
    wholeToolchain,
  );
  const programs = toolchain.map((rule) => rule.program);

  const send = async (approved: boolean, skipped: boolean) => {
    setBusy(true);
    try {
      await area.emit(kShellResponseEvent, { id: request.approvalId, approved, skipped });
      close();
      return true;
    } catch (error) {
      console.error(`${kShellTag} Failed to emit decision:`, error);
      return false;
    } finally {
      setBusy(false);
    }
  };

  return (
    <DialogFrame title="Confirm Shell Command">
      <TaskContextBox area={area} threadId={request.threadId} />
      <p>
        <strong>Command:</strong> <code>{request.command}</code>
      </p>
      {request.folder !== undefined ? (
        <p data-testid="shell-approval-folder">
          {typeof request.folder === 'string' && request.folder !== '' ? (
            <>
              Runs in <code>{request.folder}</code>
            </>
          ) : (
            'Runs in your home folder'
          )}
        </p>
      ) : null}
      <p>
        <strong>Timeout:</strong> {`${request.timeoutSecs}s`}
      </p>
      <p>
        <strong>Warning:</strong> This command will execute on your machine. Review it carefully before approving.
      </p>
      {inToolchain ? (
        <label>
          <input type="checkbox" checked={wholeToolchain} onChange={(event) => setWholeToolchain(event.target.checked)} />
          {`When approving for this task, cover the whole coding toolchain (${programs.join(', ')}) instead of just `}
          <code>{program}</code>
          {', so a coding run does not re-prompt on each tool.'}
        </label>
      ) : null}
      <ApprovalActionBar
        busy={busy}
        approveLabel={busy ? 'Processing...' : 'Approve once'}
        approveDisabled={false}
        leaseSummary={summary}
        handlers={{
          onApproveOnce: () => void send(true, false),
          onDeny: () => void send(false, false),
          onSkip: () => void send(false, true),
          onStopTask: () =>
            void send(false, false).then((sent) => {
              if (sent) void stopAfterDenial(area, kShellTag, request.threadId);
            }),
          onApproveForTask: (durationSecs, budgets) =>
            void grantThenApprove(
              area,
              kShellTag,
              {
                conversationId: request.threadId ?? area.activeConversationId() ?? kSessionWithoutConversation,
                summary,
                predicates,
              },
              durationSecs,
              budgets,
              async () => {
                await send(true, false);
              },
            ),
        }}
      />
    </DialogFrame>
  );
}

interface FileAccessRequest {
  approvalId: string;
  conversationId: string;
  operation: string;
  path: string;
  canTrustDirectory: boolean;
}

const kFileTag = '[FileAccessApproval]';

export function FileAccessApproval({ area }: { area: ApprovalsArea }) {
  const [request, close] = useShownRequest<FileAccessRequest>(area, kFileRequestEvent, kFileResponseEvent, true);
  const [busy, setBusy] = useState(false);
  if (request === null) return null;
  const send = async (decision: 'approve_once' | 'trust_directory' | 'deny') => {
    setBusy(true);
    try {
      await area.emit(kFileResponseEvent, { id: request.approvalId, decision });
      close();
    } catch (error) {
      console.error(`${kFileTag} Failed to send response:`, error);
    } finally {
      setBusy(false);
    }
  };
  return (
    <DialogFrame title={`Allow file ${request.operation} outside this project?`}>
      <p>
        The agent can work inside the selected project automatically. This path is outside that boundary and needs your
        approval.
      </p>
      <p>
        <strong>Requested path</strong>
      </p>
      <p className="mono">{request.path}</p>
      <p>Approve once affects only this operation. Trust folder applies only to the same operation for this agent turn.</p>
      <div className="approval-action-row">
        <button type="button" disabled={busy} onClick={() => void send('deny')}>
          Deny
        </button>
        {request.canTrustDirectory ? (
          <button type="button" disabled={busy} onClick={() => void send('trust_directory')}>
            Trust folder this turn
          </button>
        ) : null}
        <button type="button" disabled={busy} onClick={() => void send('approve_once')}>
          {busy ? 'Processing…' : 'Approve once'}
        </button>
      </div>
    </DialogFrame>
  );
}
