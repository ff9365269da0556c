// The Passwords section's search over 10,000 entry summaries, run per keystroke (every word must
// occur in title, kind or tags; ranked; the best 12), against a plain case-insensitive substring
// filter of the titles of the same list.
import { describe } from 'vitest';
import { bench } from './bench';
import { searchEntries } from '../../frontend/src/vault/vaultSearch';
import type { VaultEntrySummary } from '../../frontend/src/vault/vaultApi';

const kinds = ['api_credential', 'login', 'secure_note', 'card'];
const words = ['kraken', 'polymarket', 'alpaca', 'github', 'mail', 'bank', 'server', 'wallet', 'staging', 'prod'];
const entries: VaultEntrySummary[] = Array.from({ length: 10_000 }, (_, index) => ({
  vaultId: 'v',
  itemId: `item-${index}`,
  title: `${words[index % words.length]} ${words[(index * 7) % words.length]} key ${index}`,
  itemKind: kinds[index % kinds.length]!,
  tags: index % 3 === 0 ? ['work', words[(index * 3) % words.length]!] : [],
}));
// What a user types, one keystroke at a time.
const keystrokes = ['k', 'kr', 'kra', 'krak', 'kraken', 'kraken ', 'kraken p', 'kraken pr', 'kraken pro', 'kraken prod'];

describe('searching 10,000 vault entries per keystroke', () => {
  bench('a plain substring filter of the titles', () => {
    let found = 0;
    for (const query of keystrokes) {
      const needle = query.trim().toLowerCase();
      found += entries.filter((entry) => entry.title.toLowerCase().includes(needle)).length;
    }
    if (found === 0) throw new Error('nothing found');
  });

  bench('the vault search', () => {
    let found = 0;
    for (const query of keystrokes) found += searchEntries(entries, query).total;
    if (found === 0) throw new Error('nothing found');
  });
});
