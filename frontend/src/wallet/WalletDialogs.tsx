// The wallet's page-wide dialogs the shell mounts beside its overlays: the low-balance warning,
// the automatic top-up's paused notice and the daily-credit offer, and the offer's card for the
// wallet settings.
import { useEffect, useRef, useState } from 'react';
import { useStore } from 'zustand';
import { Button } from '../frame/components/Button';
import { Dialog } from '../frame/components/Dialog';
import { Icon } from '../frame/icons';
import type { WalletArea } from './area';
import { createLowBalanceOpener } from './topUp';
import type { DailyClaim } from './walletService';

const messageOf = (failure: unknown, fallback: string) => (failure instanceof Error && failure.message ? failure.message : fallback);

export function LowBalanceWarning({ wallet, threshold, topUpAmount, onDone }: { wallet: WalletArea; threshold: number; topUpAmount: number; onDone: () => void }) {
  const balance = useStore(wallet.store, () => wallet.store.active().balance);
  const show = useStore(wallet.store, () => wallet.store.shouldShowLowBalance(threshold));
  const [working, setWorking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  if (!show || balance === null) return null;
  const topUp = async () => {
    setWorking(true);
    setError(null);
    try {
      const reply = await wallet.service.initiateTopUp(topUpAmount);
      await wallet.service.openCheckout(reply.checkout_url);
      onDone();
    } catch (failure) {
      setError(messageOf(failure, 'Failed to initiate top-up'));
    } finally {
      setWorking(false);
    }
  };
  return (
    <div className="wallet-warning" role="status">
      <strong>
        <Icon name="warning" /> Low Balance
      </strong>
      <p>
        Your VezarEvezu balance (${balance.toFixed(2)}) is below ${threshold.toFixed(2)}.
      </p>
      {error !== null ? <p role="alert">{error}</p> : null}
      <footer>
        <Button disabled={working} onClick={onDone}>
          Dismiss
        </Button>
        <Button variant="primary" disabled={working} onClick={() => void topUp()}>
          {working ? 'Loading...' : 'Top Up'}
        </Button>
      </footer>
    </div>
  );
}

// Opens below the threshold when it never opened or the balance fell lower than at its last
// opening; every way of closing it dismisses the warning.
export function LowBalanceDialog({ wallet, threshold, topUpAmount }: { wallet: WalletArea; threshold: number; topUpAmount: number }) {
  const balance = useStore(wallet.store, () => wallet.store.active().balance);
  const opener = useRef(createLowBalanceOpener());
  const [open, setOpen] = useState(false);
  useEffect(() => {
    if (balance !== null && opener.current(balance, threshold)) setOpen(true);
  }, [balance, threshold]);
  if (!open) return null;
  const close = () => {
    wallet.store.dismissLowBalance();
    setOpen(false);
  };
  return (
    <Dialog title="Low Balance Warning" heading={false} onClose={close} className="modal wallet-low-balance" testId="low-balance-dialog">
      <LowBalanceWarning wallet={wallet} threshold={threshold} topUpAmount={topUpAmount} onDone={close} />
    </Dialog>
  );
}

export function TopUpPausedDialog({ wallet }: { wallet: WalletArea }) {
  const notice = useStore(wallet.topUpPaused, (state) => state.notice);
  if (notice === null) return null;
  const clear = () => wallet.topUpPaused.setState({ notice: null });
  return (
    <Dialog title="Automatic top-up paused" onClose={clear} className="modal wallet-paused" testId="top-up-paused">
      <p>{notice}</p>
      <p className="settings-help">Automatic top-up stays off until Tavro Desktop restarts.</p>
      <footer>
        <Button variant="primary" onClick={clear}>
          OK
        </Button>
      </footer>
    </Dialog>
  );
}

export function DailyCreditDialog({ wallet, activeThreadId }: { wallet: WalletArea; activeThreadId: () => string | null }) {
  const claim = useStore(wallet.store, () => wallet.store.active().dailyClaim);
  const dismissed = useStore(wallet.store, () => wallet.store.active().dailyClaimDismissed);
  const [result, setResult] = useState<DailyClaim | null>(null);
  const [working, setWorking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const offered = claim !== null && claim.can_claim && !dismissed;
  if (!offered && result === null) return null;
  const dismiss = () => wallet.store.dismissDailyClaim(activeThreadId());
  const claimNow = async () => {
    setWorking(true);
    setError(null);
    try {
      setResult(await wallet.store.claimDaily());
    } catch (failure) {
      setError(messageOf(failure, 'Failed to claim daily credits'));
    } finally {
      setWorking(false);
    }
  };
  const backdrop = () => (result !== null ? setResult(null) : dismiss());
  return (
    <Dialog title="Daily VezarEvezu" onClose={backdrop} dismissible={!working} className="modal wallet-daily" testId="daily-credit-dialog">
      {result !== null ? (
        <>
          <p className="wallet-claimed">
            <Icon name="check" /> +{result.amount_usd}
          </p>
          <p>New balance: {result.balance_usd}</p>
          <p className="settings-help">{result.claims_remaining_this_month} claims remaining this month</p>
          <footer>
            <Button variant="primary" onClick={() => setResult(null)}>
              Done
            </Button>
          </footer>
        </>
      ) : (
        <>
          <p>
            {claim?.claim_amount_usd
              ? `You have ${claim.claim_amount_usd} unclaimed VezarEvezu today! Claim your ${claim.claim_amount_usd} of VezarEvezu to use with AI models and publisher tools.`
              : 'You have unclaimed VezarEvezu today! Claim your free daily credits to use with AI models and publisher tools.'}
          </p>
          <p className="settings-help">{claim?.claims_remaining_this_month ?? 0} claims remaining this month</p>
          {error !== null ? <p role="alert">{error}</p> : null}
          <footer>
            <Button disabled={working} onClick={dismiss}>
              Dismiss
            </Button>
            <Button variant="primary" disabled={working} onClick={() => void claimNow()}>
              {working ? 'Claiming...' : 'Claim Now'}
            </Button>
          </footer>
        </>
      )}
    </Dialog>
  );
}

export function DailyCreditCard({ wallet }: { wallet: WalletArea }) {
  const claim = useStore(wallet.store, () => wallet.store.active().dailyClaim);
  const [claimed, setClaimed] = useState(false);
  const [working, setWorking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  if (claim === null || !claim.can_claim || claimed) return null;
  const claimNow = async () => {
    setWorking(true);
    setError(null);
    try {
      await wallet.store.claimDaily();
      setClaimed(true);
    } catch (failure) {
      setError(messageOf(failure, 'Failed to claim daily credits'));
    } finally {
      setWorking(false);
    }
  };
  return (
    <div className="settings-card wallet-daily-card" data-testid="daily-credit-card">
      <strong>{claim.claim_amount_usd ? `${claim.claim_amount_usd} VezarEvezu Available` : 'Daily VezarEvezu Available'}</strong>
      <span>{claim.claim_amount_usd ? `Claim your ${claim.claim_amount_usd} of VezarEvezu` : 'Claim your free daily credits'}</span>
      {error !== null ? <span role="alert">{error}</span> : null}
      <Button variant="primary" disabled={working} onClick={() => void claimNow()}>
        {working ? 'Claiming...' : 'Claim Now'}
      </Button>
    </div>
  );
}
