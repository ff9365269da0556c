// The wallet as the shell mounts it: the service over the vendor fetch, the per-profile balance
// store, the automatic top-up watcher and the payment store, with the chat's ports registered so
// that "topup", "balance", a 402's balance and a paid tool call reach them.
import { apiFetch } from '../api/apiFetch';
import { kVendorApiBase } from '../api/apiBase';
import { openExternal } from '../bridge/opener';
import { isPermissionGranted, requestPermission, sendNotification } from '../bridge/notification';
import { createStore, type StoreApi } from 'zustand/vanilla';
import { registerWalletPorts } from '../conversations/walletPort';
import type { X402Port } from '../chat/gatewayRoutes';
import { createCryptoWalletStore, getAccount, type CryptoWalletStore } from './cryptoWalletStore';
import { createAutoTopUp, type AutoTopUpSettings } from './topUp';
import { createWalletService, type WalletService } from './walletService';
import { createWalletStore, type WalletStore } from './walletStore';
import { createX402PaymentStore, kDefaultPaymentSettings, x402PortOf, type PaymentSettings, type X402PaymentStore } from './x402PaymentStore';

export const kOpenDepositEvent = 'tavro:open-deposit';

export interface WalletArea {
  service: WalletService;
  store: WalletStore;
  payments: X402PaymentStore;
  // The connected browser crypto wallet (one for the page, in memory only).
  crypto: CryptoWalletStore;
  x402: X402Port;
  // The automatic top-up's paused notice, shown while not null (the pause itself stays).
  topUpPaused: StoreApi<{ notice: string | null }>;
  updateBalance: (availableBalanceAtomic: string) => void;
  // Sign-in starts the poller, the watcher and the daily checks; sign-out stops them.
  signedIn: () => void;
  signedOut: (switchingProfile: boolean) => void;
  // Each change of the balance or the top-up settings.
  observe: () => void;
}

export interface WalletAreaDeps {
  activeProfileId: () => string | null;
  isSignedIn: () => boolean;
  settings: () => PaymentSettings & AutoTopUpSettings;
  openDeposit?: () => void;
}

async function notify(title: string, body: string) {
  let granted = await isPermissionGranted();
  if (!granted) granted = (await requestPermission()) === 'granted';
  if (granted) await sendNotification({ title, body });
}

export function createWalletArea(deps: WalletAreaDeps): WalletArea {
  const service = createWalletService({
    fetch: (path, init) => apiFetch(`${kVendorApiBase}${path}`, init),
    openUrl: (url) => openExternal(url),
  });
  const store = createWalletStore({ service, activeProfileId: deps.activeProfileId, signedIn: deps.isSignedIn, notify });
  const topUpPaused = createStore<{ notice: string | null }>()(() => ({ notice: null }));
  const autoTopUp = createAutoTopUp({
    service,
    onPaused: (notice) => topUpPaused.setState({ notice }),
    refreshBalance: () => store.refreshBalance(),
    isTopUpInProgress: () => store.isTopUpInProgress(),
    setTopUpInProgress: (flag) => store.setTopUpInProgress(flag),
  });
  const crypto = createCryptoWalletStore();
  const payments = createX402PaymentStore({
    settings: () => ({ ...kDefaultPaymentSettings, ...deps.settings() }),
    account: () => getAccount(crypto),
  });
  const observe = () => autoTopUp.observe(store.active().balance, deps.settings());
  store.subscribe(observe);
  registerWalletPorts({
    openTopUp: () => (deps.openDeposit ?? (() => window.dispatchEvent(new CustomEvent(kOpenDepositEvent))))(),
    balance: () => store.active().balance_usd,
    threadEngaged: (threadId) => void store.refreshDailyClaimOnThread(threadId),
    updateBalance: (atomic) => store.setBalanceAtomic(atomic),
  });
  return {
    service,
    store,
    payments,
    crypto,
    x402: x402PortOf(payments),
    topUpPaused,
    updateBalance: (atomic) => store.setBalanceAtomic(atomic),
    signedIn: () => {
      store.startAutoRefresh();
      autoTopUp.start();
      observe();
      void store.checkDailyClaim();
      store.startDailyClaimTimer();
    },
    signedOut: (switchingProfile) => {
      autoTopUp.stop();
      store.stopAutoRefresh();
      if (!switchingProfile) store.resetWallet();
    },
    observe,
  };
}
