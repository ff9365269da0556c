// The page's one holder of the connected browser crypto wallet, in memory only: a reload forgets it,
// and signing out or switching profiles leaves it alone. The wallet kit that connects one is not part
// of this build, so nothing sets `isConfigured` yet and the screens that need a wallet say so.
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { TypedDataAccount } from './x402';

export interface CryptoWalletState {
  address: string | null;
  isConfigured: boolean;
  isLoading: boolean;
  error: string | null;
  usdcBalance: string | null;
  balanceLoading: boolean;
  // The connected account (address and typed-data signing), kept beside the fields.
  account: TypedDataAccount | null;
}

export type CryptoWalletStore = StoreApi<CryptoWalletState>;

export const kInitialCryptoWallet: CryptoWalletState = {
  address: null,
  isConfigured: false,
  isLoading: false,
  error: null,
  usdcBalance: null,
  balanceLoading: false,
  account: null,
};

export function createCryptoWalletStore(): CryptoWalletStore {
  return createStore<CryptoWalletState>()(() => ({ ...kInitialCryptoWallet }));
}

export const getAccount = (store: CryptoWalletStore): TypedDataAccount | null =>
  store.getState().isConfigured ? store.getState().account : null;
