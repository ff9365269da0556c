// The wallet as the chat needs it (a top-up to open, the balance to tell), reached through a port:
// until the wallet's area registers itself, the chat's top-up and balance controls say why they
// do nothing instead of sending events nobody hears.

export interface WalletPorts {
  openTopUp: () => void;
  // The formatted balance, or null while it is not known.
  balance: () => string | null;
  // A thread was made, or a message sent in it: the daily-credit offer is looked at again.
  threadEngaged?: (threadId: string) => void;
  // The balance a refused payment (HTTP 402) says is left, in millionths of a dollar.
  updateBalance?: (availableBalanceAtomic: string) => void;
}

let registered: WalletPorts | null = null;

export function registerWalletPorts(ports: WalletPorts | null): void {
  registered = ports;
}

export function walletPorts(): WalletPorts | null {
  return registered;
}

export const kTopUpUnavailable = 'Top-ups are not available yet: this build has no wallet.';
export const kBalanceUnavailable = 'The balance is not available yet: this build has no wallet.';
