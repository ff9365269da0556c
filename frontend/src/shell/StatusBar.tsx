// The window's status bar: the VezarEvezu balance while "showBalance" is on.
import { useStore } from 'zustand';
import { useServices } from './useServices';
import { kOpenDepositEvent, type WalletArea } from '../wallet/area';
import { lazyView } from '../frame/components/Loading';
import { OnceShown } from './OnceShown';

// The balance loads with the first balance read.
const BalanceButton = lazyView(async () => (await import('../wallet/WalletScreens')).BalanceButton, { quiet: true });

export function StatusBar() {
  const { wallet, settings } = useServices();
  const showBalance = useStore(settings.store, (state) => state.app.showBalance);
  const lowThreshold = useStore(settings.store, (state) => state.app.lowBalanceThreshold);
  if (wallet === undefined || !showBalance) return null;
  return (
    <footer className="status-bar" aria-label="Status bar">
      <Balance wallet={wallet} lowThreshold={lowThreshold} />
    </footer>
  );
}

function Balance({ wallet, lowThreshold }: { wallet: WalletArea; lowThreshold: number }) {
  const read = useStore(wallet.store, () => wallet.store.active().balance_usd !== null);
  return (
    <OnceShown when={read}>
      <BalanceButton wallet={wallet} lowThreshold={lowThreshold} onOpen={() => window.dispatchEvent(new CustomEvent(kOpenDepositEvent))} />
    </OnceShown>
  );
}
