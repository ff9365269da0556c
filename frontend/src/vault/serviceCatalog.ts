// The known services: entry templates of the editor, the service name of a saved entry, and the
// services of the agent-bindings block. Fixed data.
export interface CatalogService {
  id: string;
  name: string;
  icon: string;
  accent: string;
  prefixes: readonly string[];
  knownNames: readonly string[];
  defaultVariables: readonly string[];
}

export const kServiceCatalog: readonly CatalogService[] = [
  {
    id: 'polymarket',
    name: 'Polymarket',
    icon: '🤖',
    accent: 'fuchsia',
    prefixes: ['POLY_', 'POLYMARKET_'],
    knownNames: ['POLY_API_KEY', 'POLY_PASSPHRASE', 'POLY_SECRET', 'POLY_PRIVATE_KEY', 'POLYMARKET_PRIVATE_KEY', 'POLYMARKET_WALLET_ADDRESS'],
    defaultVariables: ['POLY_API_KEY', 'POLY_PASSPHRASE', 'POLY_SECRET', 'POLY_PRIVATE_KEY'],
  },
  {
    id: 'kraken',
    name: 'Kraken',
    icon: '⚓',
    accent: 'skyblue',
    prefixes: ['KRAKEN_'],
    knownNames: ['KRAKEN_API_KEY', 'KRAKEN_API_SECRET', 'KRAKEN_API_SECRET_KEY'],
    defaultVariables: ['KRAKEN_API_KEY', 'KRAKEN_API_SECRET'],
  },
  {
    id: 'alpaca',
    name: 'Alpaca',
    icon: '▰',
    accent: 'emerald',
    prefixes: ['APCA_'],
    knownNames: ['APCA_API_KEY_ID', 'APCA_API_SECRET_KEY', 'APCA_API_BASE_URL'],
    defaultVariables: ['APCA_API_KEY_ID', 'APCA_API_SECRET_KEY'],
  },
  {
    id: 'hyperliquid',
    name: 'Hyperliquid',
    icon: '₿',
    accent: 'purple',
    prefixes: ['HYPERLIQUID_'],
    knownNames: ['HYPERLIQUID_PRIVATE_KEY'],
    defaultVariables: ['HYPERLIQUID_PRIVATE_KEY'],
  },
  {
    id: 'payments',
    name: 'Payments',
    icon: '💳',
    accent: 'amber',
    prefixes: ['WISE_', 'VENMO_', 'PAYPAL_'],
    knownNames: ['WISE_API_TOKEN', 'VENMO_COOKIES', 'PAYPAL_CLIENT_ID', 'PAYPAL_CLIENT_SECRET'],
    defaultVariables: ['WISE_API_TOKEN', 'PAYPAL_CLIENT_ID'],
  },
  {
    id: 'tavro-api',
    name: 'Tavro API',
    icon: '⚡',
    accent: 'green',
    prefixes: [],
    knownNames: ['TAVRO_API_KEY', 'API_KEY'],
    defaultVariables: ['TAVRO_API_KEY'],
  },
];

export function isValidEnvName(name: string): boolean {
  return /^[_A-Z][_A-Z0-9]*$/.test(name.trim().toUpperCase());
}

// The first field that finds a row decides: a known name first, else a prefix the name begins with.
export function serviceForFields(names: readonly string[]): CatalogService | null {
  for (const raw of names) {
    const name = raw.trim().toUpperCase();
    const known = kServiceCatalog.find((service) => service.knownNames.includes(name));
    if (known !== undefined) return known;
    const prefixed = kServiceCatalog.find((service) => service.prefixes.some((prefix) => name.startsWith(prefix)));
    if (prefixed !== undefined) return prefixed;
  }
  return null;
}
