// The server cache's client, loaded with the first view that reads server data.
import { QueryClient } from '@tanstack/react-query';

// Server data stays fresh for five minutes and is kept an hour after its last use; switching
// windows is no reason to refetch.
export function createQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: { staleTime: 300_000, gcTime: 3_600_000, refetchOnWindowFocus: false, retry: 1 },
    },
  });
}
