// "Send VezarEvezu": a send always follows a preview. The wallet store keeps each request's key
// until the vendor confirms it, so sending the same request again after a failure, even from a
// dialog opened again, repeats it instead of paying twice.
import { useEffect, useRef, useState } from 'react';
import { useStore } from 'zustand';
import { Button, IconButton } from '../frame/components/Button';
import { Dialog } from '../frame/components/Dialog';
import { Field, List } from '../frame/components/Layout';
import type { WalletArea } from './area';
import { formatCents, kInvalidTransfer, kMemoLimit, transferCents, transferValid } from './transfers';
import type { TransferPreview, TransferSent } from './walletService';

type PendingItem = { id: string; counterparty: unknown; amount_usd: string };

const messageOf = (failure: unknown, fallback: string) => (failure instanceof Error && failure.message ? failure.message : fallback);
const counterpartyText = (value: unknown) =>
  typeof value === 'string' ? value : typeof value === 'object' && value !== null ? String((value as { email?: unknown }).email ?? '') : '';

export function TransferDialog({ wallet, onClose, copy }: { wallet: WalletArea; onClose: () => void; copy?: (text: string) => Promise<void> }) {
  const formatted = useStore(wallet.store, () => wallet.store.formattedBalance());
  const [email, setEmail] = useState('');
  const [amount, setAmount] = useState('');
  const [memo, setMemo] = useState('');
  const [preview, setPreview] = useState<TransferPreview | null>(null);
  const [result, setResult] = useState<TransferSent | null>(null);
  const [items, setItems] = useState<PendingItem[]>([]);
  const [listLoading, setListLoading] = useState(false);
  const [listFailed, setListFailed] = useState(false);
  const [previewing, setPreviewing] = useState(false);
  const [sending, setSending] = useState(false);
  const [recalling, setRecalling] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  // Read and written within one press, before React renders again.
  const sendingNow = useRef(false);
  const cents = transferCents(amount);
  const valid = transferValid(email, cents);
  const memoOrNone = () => (memo.trim() === '' ? undefined : memo.trim());

  const loadList = async () => {
    setListLoading(true);
    try {
      const reply = await wallet.service.listTransfers({ direction: 'sent', status: 'pending', limit: 5 });
      setItems(reply.items);
      setListFailed(false);
    } catch {
      setItems([]);
      setListFailed(true);
    } finally {
      setListLoading(false);
    }
  };
  useEffect(() => {
    void loadList();
    // Once per opening.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const edit = (set: (text: string) => void) => (text: string) => {
    set(text);
    setPreview(null);
    setResult(null);
    setCopied(false);
  };

  const runPreview = async () => {
    setError(null);
    setResult(null);
    if (!transferValid(email, cents)) {
      setError(kInvalidTransfer);
      return;
    }
    setPreviewing(true);
    try {
      setPreview(await wallet.service.previewTransfer(email.trim(), cents, memoOrNone()));
    } catch (failure) {
      setError(messageOf(failure, 'Failed to preview send.'));
    } finally {
      setPreviewing(false);
    }
  };

  const send = async () => {
    if (preview === null || !transferValid(email, cents) || sendingNow.current) return;
    const request = { recipient: email, cents, memo: memoOrNone() };
    setError(null);
    sendingNow.current = true;
    setSending(true);
    try {
      const reply = await wallet.service.sendTransfer(email.trim(), cents, wallet.store.transferKey(request), memoOrNone());
      wallet.store.transferConfirmed(request);
      setResult(reply);
      setPreview(null);
      void wallet.store.refreshBalance();
      void loadList();
    } catch (failure) {
      setError(messageOf(failure, 'Failed to send.'));
    } finally {
      sendingNow.current = false;
      setSending(false);
    }
  };

  const recall = async (id: string) => {
    if (recalling !== null) return;
    setError(null);
    setRecalling(id);
    try {
      await wallet.service.recallTransfer(id);
      void wallet.store.refreshBalance();
      await loadList();
    } catch (failure) {
      setError(messageOf(failure, 'Failed to recall invite.'));
    } finally {
      setRecalling(null);
    }
  };

  const copyLink = async (url: string) => {
    try {
      await (copy ?? ((text: string) => navigator.clipboard.writeText(text)))(url);
      setCopied(true);
      setTimeout(() => setCopied(false), 2_000);
    } catch {
      setError('Failed to copy invite link.');
    }
  };

  return (
    <Dialog title="Send VezarEvezu" heading={false} onClose={onClose} className="modal wallet-transfer" testId="transfer-dialog">
      <header className="wallet-dialog-header">
        <h2>Send VezarEvezu</h2>
        <IconButton label="Close" icon="close" onClick={onClose} />
      </header>
      <p className="settings-help">Current balance: {formatted}</p>
      <Field label="Recipient email">
        <input type="email" aria-label="Recipient email" value={email} onChange={(event) => edit(setEmail)(event.target.value)} />
      </Field>
      <Field label="Amount ($)">
        <input inputMode="decimal" aria-label="Amount in dollars" value={amount} onChange={(event) => edit(setAmount)(event.target.value)} />
      </Field>
      <Field label="Memo (optional)">
        <input aria-label="Memo" maxLength={kMemoLimit} value={memo} onChange={(event) => edit(setMemo)(event.target.value.slice(0, kMemoLimit))} />
      </Field>
      <Button disabled={previewing || !valid} onClick={() => void runPreview()}>
        {previewing ? 'Checking...' : 'Preview Send'}
      </Button>
      {preview !== null ? (
        <div className="settings-card" data-testid="transfer-preview">
          <strong>
            {preview.kind === 'instant' ? `Send to ${preview.recipient?.display_name ?? preview.recipient_email}` : `Create invite for ${preview.recipient_email}`}
          </strong>
          <span>Balance after send: {formatCents(preview.balance_after_cents)}</span>
          <Button variant="primary" disabled={sending} onClick={() => void send()}>
            {sending ? 'Sending...' : 'Send'}
          </Button>
        </div>
      ) : null}
      {result !== null ? (
        <div className="settings-card" data-testid="transfer-result">
          <strong>{result.kind === 'instant' ? 'Transfer sent' : 'Invite created'}</strong>
          <span>Balance after send: {formatCents(result.balance_after_cents)}</span>
          {result.kind !== 'instant' && typeof result.invite_url === 'string' ? (
            <div className="wallet-invite-link">
              <input readOnly aria-label="Invite link" value={result.invite_url} />
              <Button onClick={() => void copyLink(result.invite_url as string)}>{copied ? 'Copied' : 'Copy'}</Button>
            </div>
          ) : null}
        </div>
      ) : null}
      {error !== null ? <p role="alert">{error}</p> : null}
      <section aria-label="Pending invites">
        <header className="settings-row">
          <span className="settings-row-label">Pending invites</span>
          <Button disabled={listLoading} onClick={() => void loadList()}>
            {listLoading ? 'Loading...' : 'Refresh'}
          </Button>
        </header>
        {items.length === 0 ? (
          <p className="settings-help">{listLoading ? 'Loading pending invites...' : listFailed ? 'Pending invites could not be loaded.' : 'No pending invites.'}</p>
        ) : (
          <List>
            {items.map((item) => (
              <li key={item.id} className="settings-row">
                <span>{counterpartyText(item.counterparty)}</span>
                <span>{item.amount_usd}</span>
                <Button disabled={recalling !== null} onClick={() => void recall(item.id)}>
                  {recalling === item.id ? 'Recalling...' : 'Recall'}
                </Button>
              </li>
            ))}
          </List>
        )}
      </section>
    </Dialog>
  );
}
