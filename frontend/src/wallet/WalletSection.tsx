// The settings' "Wallet" section: the daily offer, sending VezarEvezu, how the balance is shown and
// warned about, the payment method of paid tools, automatic top-up and the crypto approval limit.
import { useState } from 'react';
import { useStore } from 'zustand';
import { Button } from '../frame/components/Button';
import { CheckRow, NumberRow, Row } from '../settings/PlainSections';
import type { SettingsStore } from '../settings/settingsStore';
import type { WalletArea } from './area';
import { TransferDialog } from './TransferDialog';
import { DailyCreditCard } from './WalletDialogs';

export function WalletSection({ wallet, settings, cryptoConnected }: { wallet: WalletArea; settings: SettingsStore; cryptoConnected: boolean }) {
  const preferred = useStore(settings.store, (state) => state.app.preferredPaymentMethod);
  const autoTopUp = useStore(settings.store, (state) => state.app.autoTopUpEnabled);
  const [sending, setSending] = useState(false);
  const method = (value: 'vezarevezu' | 'crypto', label: string, disabled: boolean) => (
    <Button
      variant={preferred === value ? 'primary' : 'secondary'}
      aria-pressed={preferred === value}
      disabled={disabled}
      title={disabled ? 'Configure crypto wallet first' : undefined}
      onClick={() => void settings.set('preferredPaymentMethod', value)}
    >
      {label}
    </Button>
  );
  return (
    <section>
      <h3>Wallet Settings</h3>
      <p className="settings-help">Configure your VezarEvezu balance display and auto top-up.</p>
      <DailyCreditCard wallet={wallet} />
      <Row label="Send VezarEvezu" help="Transfer funds to another Tavro user or invite someone by email">
        <Button onClick={() => setSending(true)}>Send</Button>
      </Row>
      <CheckRow settings={settings} field="showBalance" label="Show Balance in Status Bar" help="Display your VezarEvezu balance at the bottom of the app" />
      <NumberRow
        settings={settings}
        field="lowBalanceThreshold"
        label="Low Balance Warning"
        help="Show warning when balance falls below this amount ($)"
        min={0}
        step={0.5}
      />
      <h4>Payment Method</h4>
      <p className="settings-help">Choose your preferred payment method for MCP server tools.</p>
      <Row label="Preferred Method" help="Default payment method for MCP tool usage">
        <div role="group" aria-label="Preferred Method">
          {method('vezarevezu', 'VezarEvezu', false)}
          {method('crypto', 'Crypto Wallet', !cryptoConnected)}
        </div>
      </Row>
      <CheckRow settings={settings} field="enablePaymentFallback" label="Enable Fallback Payment" help="Use alternate method if preferred has insufficient funds" />
      <h4>Auto Top-Up</h4>
      <CheckRow settings={settings} field="autoTopUpEnabled" label="Enable Auto Top-Up" help="Automatically add funds when balance is low" />
      {autoTopUp ? (
        <>
          <NumberRow
            settings={settings}
            field="autoTopUpThreshold"
            label="Top-Up Threshold"
            help="Trigger top-up when balance falls below ($)"
            min={1}
            step={1}
          />
          <NumberRow settings={settings} field="autoTopUpAmount" label="Top-Up Amount" help="Amount to add when auto top-up triggers ($)" min={10} step={5} />
        </>
      ) : null}
      <h4>Crypto Wallet (USDC Payments)</h4>
      <p className="settings-help">Configure your crypto wallet for x402 USDC payments to MCP servers.</p>
      <NumberRow
        settings={settings}
        field="cryptoAutoApproveLimit"
        label="Auto-Approve Limit"
        help="Auto-approve payments up to this amount (USD)"
        min={0}
        max={10}
        step={0.01}
        ariaLabel="Auto-approve limit in USD"
      />
      {sending ? <TransferDialog wallet={wallet} onClose={() => setSending(false)} /> : null}
    </section>
  );
}
