// The wallet's screens the shell hosts: the status bar's balance button, "Add VezarEvezu" and
// "Payment Required".
import { useState } from 'react';
import { useStore } from 'zustand';
import { Dialog } from '../frame/components/Dialog';
import { Button, IconButton } from '../frame/components/Button';
import { Icon } from '../frame/icons';
import type { WalletArea } from './area';
import { depositAmount, depositValid, kDepositRange, nextCustomAmount } from './topUp';
import { hasX402Option } from './x402';
import type { PaymentMethod } from './x402PaymentStore';

export function balanceLevel(balance: number | null, lowThreshold: number): 'unknown' | 'critical' | 'low' | 'normal' {
  if (balance === null) return 'unknown';
  if (balance < 0.1) return 'critical';
  if (balance < lowThreshold) return 'low';
  return 'normal';
}

export function BalanceButton({ wallet, lowThreshold, onOpen }: { wallet: WalletArea; lowThreshold: number; onOpen: () => void }) {
  const state = useStore(wallet.store, () => wallet.store.active());
  // Nothing to show until a balance has been read: a bare placeholder in the chrome says nothing.
  if (state.balance_usd === null) return null;
  const formatted = state.balance_usd;
  const updated = state.lastUpdated === null ? 'Never updated' : `Last updated: ${new Date(state.lastUpdated).toLocaleString()}`;
  return (
    <button
      type="button"
      className={`status-balance status-balance-${balanceLevel(state.balance, lowThreshold)}`}
      aria-label={`VezarEvezu balance: ${formatted}. Click to add funds.`}
      title={updated}
      data-testid="status-balance"
      onClick={onOpen}
    >
      {!state.isLoading && state.error !== null ? (
        <span title={state.error}>
          <Icon name="warning" />
        </span>
      ) : null}
      <Icon name="coin" />
      <span>{formatted}</span>
    </button>
  );
}

const kPresets = [5, 10, 25, 50];
const kCryptoNotConfigured = 'Configure crypto wallet in Settings first';

export function DepositDialog({ wallet, onClose }: { wallet: WalletArea; onClose: () => void }) {
  const state = useStore(wallet.store, () => wallet.store.active());
  const [preset, setPreset] = useState(25);
  const [custom, setCustom] = useState('');
  const [customMode, setCustomMode] = useState(false);
  const [working, setWorking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [method, setMethod] = useState<'stripe' | 'crypto'>('stripe');
  const cryptoReady = useStore(wallet.crypto, (crypto) => crypto.isConfigured);
  const chosen = method === 'crypto' && cryptoReady ? 'crypto' : 'stripe';
  const amount = customMode ? depositAmount(custom) : preset;
  const add = async () => {
    if (!depositValid(amount)) {
      setError(kDepositRange);
      return;
    }
    setWorking(true);
    setError(null);
    try {
      if (chosen === 'crypto') {
        await wallet.service.startCryptoDeposit(amount);
        onClose();
        return;
      }
      const reply = await wallet.service.initiateTopUp(amount);
      await wallet.service.openCheckout(reply.checkout_url);
      // The checkout happens in the browser: look again for a while, past the dialog's life.
      const started = Date.now();
      const poll = setInterval(() => {
        void wallet.store.refreshBalance();
        if (Date.now() - started >= 120_000) clearInterval(poll);
      }, 5_000);
      onClose();
    } catch (failure) {
      setError(failure instanceof Error && failure.message ? failure.message : 'Failed to initiate deposit');
    } finally {
      setWorking(false);
    }
  };
  return (
    <Dialog title="Add VezarEvezu" heading={false} onClose={onClose} className="modal wallet-deposit" testId="deposit-dialog">
      <header className="wallet-dialog-header">
        <h2>Add VezarEvezu</h2>
        <IconButton label="Close" icon="close" onClick={onClose} />
      </header>
      <p>
        Current Balance <strong>{state.balance_usd ?? '--'}</strong>
      </p>
      <div role="group" aria-label="Payment method" className="wallet-deposit-methods">
        <Button variant={chosen === 'stripe' ? 'primary' : 'secondary'} aria-pressed={chosen === 'stripe'} onClick={() => setMethod('stripe')}>
          Card (Stripe)
        </Button>
        <Button
          variant={chosen === 'crypto' ? 'primary' : 'secondary'}
          aria-pressed={chosen === 'crypto'}
          disabled={!cryptoReady}
          title={cryptoReady ? undefined : kCryptoNotConfigured}
          aria-describedby={cryptoReady ? undefined : 'wallet-deposit-crypto-reason'}
          onClick={() => setMethod('crypto')}
        >
          USDC (Crypto)
        </Button>
        {cryptoReady ? null : (
          <span id="wallet-deposit-crypto-reason" className="hint">
            {kCryptoNotConfigured}
          </span>
        )}
      </div>
      <div role="group" aria-label="Amount">
        {kPresets.map((value) => (
          <Button key={value} variant={!customMode && preset === value ? 'primary' : 'secondary'} onClick={() => (setPreset(value), setCustomMode(false))}>
            ${value}
          </Button>
        ))}
        <Button variant={customMode ? 'primary' : 'secondary'} onClick={() => setCustomMode(true)}>
          Custom
        </Button>
      </div>
      {customMode ? (
        <div>
          <input
            autoFocus
            placeholder="Enter amount"
            aria-label="Custom amount in dollars"
            value={custom}
            onChange={(event) => setCustom(nextCustomAmount(custom, event.target.value))}
          />
          <p className="hint">Minimum $5, maximum $500</p>
        </div>
      ) : null}
      {amount > 0 ? <p>New balance after deposit: ${((state.balance ?? 0) + amount).toFixed(2)}</p> : null}
      {error !== null ? (
        <p role="alert">{error}</p>
      ) : customMode && custom !== '' && !depositValid(amount) ? (
        // Why the action is disabled, while the typed amount is out of range.
        <p className="hint">{kDepositRange}</p>
      ) : null}
      <footer>
        <Button onClick={onClose}>Cancel</Button>
        <Button variant="primary" disabled={working || !depositValid(amount)} onClick={() => void add()}>
          {working ? 'Processing...' : chosen === 'crypto' ? 'Pay with USDC' : `Add $${amount.toFixed(2)}`}
        </Button>
      </footer>
    </Dialog>
  );
}

const shortAddress = (address: string) => (address.length > 16 ? `${address.slice(0, 8)}...${address.slice(-6)}` : address);

export function PaymentRequiredDialog({
  wallet,
  preferred,
  connectedAddress: givenAddress,
}: {
  wallet: WalletArea;
  preferred: PaymentMethod;
  connectedAddress?: string | null;
}) {
  const storedAddress = useStore(wallet.crypto, (crypto) => (crypto.isConfigured ? crypto.address : null));
  const connectedAddress = givenAddress === undefined ? storedAddress : givenAddress;
  const pending = useStore(wallet.payments, (state) => state.pendingPayment);
  const processing = useStore(wallet.payments, (state) => state.isProcessing);
  const balance = useStore(wallet.store, () => wallet.store.active().balance);
  const [chosen, setChosen] = useState<PaymentMethod | null>(null);
  if (pending === null) return null;
  const requirements = pending.requirements;
  const offersPrepaid = requirements.accepts.some((accepted) => accepted.type === 'prepaid');
  const offersCrypto = hasX402Option(requirements);
  const prepaidAvailable = offersPrepaid && requirements.insufficientCredit === undefined && balance !== null && balance > 0;
  const cryptoAvailable = offersCrypto && connectedAddress !== null;
  const available = (method: PaymentMethod) => (method === 'vezarevezu' ? prepaidAvailable : cryptoAvailable);
  const fallback: PaymentMethod | null = available(preferred) ? preferred : prepaidAvailable ? 'vezarevezu' : cryptoAvailable ? 'crypto' : null;
  const selection = chosen !== null && available(chosen) ? chosen : fallback;
  const decline = () => {
    setChosen(null);
    wallet.payments.getState().declinePendingPayment();
  };
  return (
    <Dialog title="Payment Required" onClose={decline} dismissible={!processing} className="modal payment-required" testId="payment-required">
      <p>
        The tool {pending.toolName} on {pending.serverName} requires payment to proceed.
      </p>
      <p>
        Amount <strong>{pending.amountFormatted}</strong>
      </p>
      {offersPrepaid && offersCrypto ? <p>Pay with:</p> : null}
      {offersPrepaid ? (
        <button type="button" className="payment-method" aria-pressed={selection === 'vezarevezu'} onClick={() => prepaidAvailable && setChosen('vezarevezu')}>
          <Icon name="coin" /> VezarEvezu {balance === null ? '...' : `$${balance.toFixed(2)}`}
          {!prepaidAvailable ? <span> Insufficient balance</span> : null}
        </button>
      ) : null}
      {offersCrypto ? (
        <button type="button" className="payment-method" aria-pressed={selection === 'crypto'} onClick={() => cryptoAvailable && setChosen('crypto')}>
          <Icon name="lock" /> Crypto Wallet {connectedAddress === null ? 'Not connected' : `${connectedAddress.slice(0, 10)}...`}
          {!cryptoAvailable ? <span> Wallet not connected</span> : null}
        </button>
      ) : null}
      {selection === 'crypto' ? (
        <>
          <p>Network {pending.chainName}</p>
          <p>
            Recipient <span title={pending.recipient}>{shortAddress(pending.recipient)}</span>
          </p>
          <p>
            This payment will be signed with your crypto wallet and submitted to {pending.chainName}. Your wallet will prompt you to confirm the
            signature.
          </p>
        </>
      ) : selection === 'vezarevezu' ? (
        <p>This will be charged to your VezarEvezu balance.</p>
      ) : null}
      <footer>
        <Button disabled={processing} onClick={decline}>
          Decline
        </Button>
        <Button
          variant="primary"
          disabled={processing || selection === null}
          onClick={() => selection !== null && (setChosen(null), wallet.payments.getState().approveWithMethod(selection))}
        >
          {processing ? 'Processing...' : `Pay with ${selection === 'crypto' ? 'Crypto' : 'VezarEvezu'}`}
        </Button>
      </footer>
    </Dialog>
  );
}
