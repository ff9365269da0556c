import { useCallback, useEffect, useState, type ReactNode } from 'react';
import { useStore } from 'zustand';
import { ApprovalsHost } from '../approvals/ApprovalsHost';
import type { MeetingsArea } from '../meetings/area';
import { ErrorSurface } from './ErrorSurface';
import { useServices } from './useServices';
import { Dialog } from '../frame/components/Dialog';
import { Icon } from '../frame/icons';
import { dismissInterceptorStartNotice, interceptorStartNotice, kInterceptorTitle } from '../settings/memoryPort';
import { kOpenDepositEvent } from '../wallet/area';
import type { WalletArea } from '../wallet/area';
import type { PaymentMethod } from '../wallet/x402PaymentStore';
import { lazyView } from '../frame/components/Loading';
import { OnceShown } from './OnceShown';

// The meeting capsule and the capture's acknowledgment load with the first meeting that needs them.
const AudioPrimingDialog = lazyView(async () => (await import('../meetings/AudioPrimingDialog')).AudioPrimingDialog, { quiet: true });
const RecordingIndicator = lazyView(async () => (await import('../meetings/RecordingIndicator')).RecordingIndicator, { quiet: true });
// The wallet's dialogs load the first time one has something to show.
const DepositDialog = lazyView(async () => (await import('../wallet/WalletScreens')).DepositDialog, { quiet: true });
const PaymentRequiredDialog = lazyView(async () => (await import('../wallet/WalletScreens')).PaymentRequiredDialog, { quiet: true });
const LowBalanceDialog = lazyView(async () => (await import('../wallet/WalletDialogs')).LowBalanceDialog, { quiet: true });
const TopUpPausedDialog = lazyView(async () => (await import('../wallet/WalletDialogs')).TopUpPausedDialog, { quiet: true });
const DailyCreditDialog = lazyView(async () => (await import('../wallet/WalletDialogs')).DailyCreditDialog, { quiet: true });

function OverlayFrame({ title, area, onClose, children }: { title: string; area: string; onClose: () => void; children?: ReactNode }) {
  return (
    <Dialog title={title} heading={false} onClose={onClose} className="modal overlay-frame">
      <header className="panel-header">
        <h2>{title}</h2>
        <button type="button" className="icon-button" aria-label="Close" title="Close" onClick={onClose}>
          <Icon name="close" />
        </button>
      </header>
      {/* Filled by the area that owns this overlay. */}
      <div className="panel-body" data-area={area}>
        {children}
      </div>
    </Dialog>
  );
}

// Why the memory interceptor did not start, once a launch, until dismissed; the interceptor's block in
// Search & Indexing keeps the text.
function InterceptorStartNotice() {
  const notice = useStore(interceptorStartNotice);
  if (!notice.showing || notice.text === null) return null;
  return (
    <div className="page-notice" role="status" data-testid="interceptor-start-notice">
      <strong>{kInterceptorTitle}</strong>
      <span>{notice.text}</span>
      <button type="button" className="icon-button" aria-label="Dismiss" title="Dismiss" onClick={dismissInterceptorStartNotice}>
        <Icon name="close" />
      </button>
    </div>
  );
}

// Each wallet dialog is drawn from the first time its store has something for it, as it was from the
// start before: a balance read, a paused top-up, a daily credit offered, a payment asked for.
function WalletOverlays(props: { wallet: WalletArea; lowThreshold: number; topUpAmount: number; preferred: PaymentMethod; activeThreadId: () => string | null }) {
  const { wallet } = props;
  const balanceRead = useStore(wallet.store, () => wallet.store.active().balance !== null);
  const paused = useStore(wallet.topUpPaused, (state) => state.notice !== null);
  const offered = useStore(wallet.store, () => wallet.store.active().dailyClaim !== null);
  const asked = useStore(wallet.payments, (state) => state.pendingPayment !== null);
  return (
    <>
      <OnceShown when={balanceRead}>
        <LowBalanceDialog wallet={wallet} threshold={props.lowThreshold} topUpAmount={props.topUpAmount} />
      </OnceShown>
      <OnceShown when={paused}>
        <TopUpPausedDialog wallet={wallet} />
      </OnceShown>
      <OnceShown when={offered}>
        <DailyCreditDialog wallet={wallet} activeThreadId={props.activeThreadId} />
      </OnceShown>
      <OnceShown when={asked}>
        <PaymentRequiredDialog wallet={wallet} preferred={props.preferred} />
      </OnceShown>
    </>
  );
}

// The capsule from the first capture or detected call, the acknowledgment from the first capture
// that asks for it.
function MeetingOverlays({ area }: { area: MeetingsArea }) {
  const capsule = useStore(area.meetings.store, (state) => state.autoDetectSuggested || state.meetings.some((meeting) => meeting.status === 'capturing'));
  const priming = useStore(area.meetings.store, (state) => state.primingRequest !== null);
  return (
    <>
      <OnceShown when={priming}>
        <AudioPrimingDialog />
      </OnceShown>
      <OnceShown when={capsule}>
        <RecordingIndicator />
      </OnceShown>
    </>
  );
}

// The page-wide overlays the shell hosts above everything else.
export function GlobalOverlays() {
  const { shell, areas, approvals, wallet, settings, chat, meetings } = useServices();
  const preferred = useStore(settings.store, (state) => state.app.preferredPaymentMethod);
  const lowThreshold = useStore(settings.store, (state) => state.app.lowBalanceThreshold);
  const topUpAmount = useStore(settings.store, (state) => state.app.autoTopUpAmount);
  const [depositOpen, setDepositOpen] = useState(false);
  // The status bar, the chat's "topup" and a failed reply's Top Up all ask for it this way.
  useEffect(() => {
    const open = () => setDepositOpen(true);
    window.addEventListener(kOpenDepositEvent, open);
    return () => window.removeEventListener(kOpenDepositEvent, open);
  }, []);
  const VaultImport = areas.vaultImport;
  const HistorySearch = areas.historySearch;
  const closeHistorySearch = useCallback(() => shell.getState().setHistorySearchOpen(false), [shell]);
  const historySearchOpen = useStore(shell, (state) => state.historySearchOpen);
  const addFromVaultOpen = useStore(shell, (state) => state.addFromVaultOpen);
  return (
    <ErrorSurface surface="global_overlays">
      {historySearchOpen ? (
        <OverlayFrame title="Search history" area="history-search" onClose={closeHistorySearch}>
          {HistorySearch !== undefined ? <HistorySearch onClose={closeHistorySearch} /> : null}
        </OverlayFrame>
      ) : null}
      {addFromVaultOpen && VaultImport !== undefined ? (
        <VaultImport onClose={() => shell.getState().setAddFromVaultOpen(false)} />
      ) : null}
      <InterceptorStartNotice />
      {approvals !== undefined ? <ApprovalsHost area={approvals} /> : null}
      {wallet !== undefined && depositOpen ? <DepositDialog wallet={wallet} onClose={() => setDepositOpen(false)} /> : null}
      {wallet !== undefined ? (
        <WalletOverlays
          wallet={wallet}
          lowThreshold={lowThreshold}
          topUpAmount={topUpAmount}
          preferred={preferred}
          activeThreadId={() => chat?.chat.activeConversationId() ?? null}
        />
      ) : null}
      {meetings !== undefined ? <MeetingOverlays area={meetings} /> : null}
    </ErrorSurface>
  );
}
