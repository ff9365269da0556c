// The window's status bar: the VezarEvezu balance while "showBalance" is on.
import { useStore } from 'zustand';
import { useServices } from './useServices';
import { kOpenDepositEvent } from '../wallet/area';
import { BalanceButton } from '../wallet/WalletScreens';

export function StatusBar() {
  const { wallet, settings } = useServices();
  const showBalance = useStore(settings.store, (state) => state.app.showBalance);
  const lowThreshold = useStore(settings.store, (state) => state.app.lowBalanceThreshold);
  if (wallet === undefined || !showBalance) return null;
  return (
    <footer className="status-bar" aria-label="Status bar">
      <BalanceButton wallet={wallet} lowThreshold={lowThreshold} onOpen={() => window.dispatchEvent(new CustomEvent(kOpenDepositEvent))} />
    </footer>
  );
}
