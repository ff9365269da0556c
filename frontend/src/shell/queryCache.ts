// The page's server cache (React Query) as the shell holds it: made by the first view that reads
// server data (the skills explorer), with the client's code, and cleared at a sign-out. Until then
// there is nothing to clear.
import type { QueryClient } from '@tanstack/react-query';

export interface QueryCache {
  // The client once a view has made it.
  client: () => QueryClient | null;
  // The client, made with `make` the first time.
  ensure: (make: () => QueryClient) => QueryClient;
  clear: () => void;
}

export function createQueryCache(): QueryCache {
  let made: QueryClient | null = null;
  return {
    client: () => made,
    ensure: (make) => (made ??= make()),
    clear: () => made?.clear(),
  };
}
