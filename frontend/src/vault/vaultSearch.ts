// Search over the entry summaries in page memory, on every keystroke: every word of the query must
// occur in the title, kind and tags; the rank orders the matches, list order breaks ties.
import type { VaultEntrySummary } from './vaultApi';

export const kPlainListLimit = 20;
export const kSearchResultLimit = 12;

const normalise = (text: string) => text.trim().toLocaleLowerCase().replace(/_/g, ' ');

interface Normalised {
  title: string;
  kind: string;
  tags: string[];
  text: string;
}
// Each summary is normalised once: the lists are replaced, never changed in place, so a keystroke
// pays for the matching only.
const normalisedOf = new WeakMap<VaultEntrySummary, Normalised>();
function normalised(entry: VaultEntrySummary): Normalised {
  let found = normalisedOf.get(entry);
  if (found === undefined) {
    const title = normalise(entry.title);
    const kind = normalise(entry.itemKind);
    const tags = entry.tags.map(normalise);
    found = { title, kind, tags, text: [title, kind, ...tags].join(' ') };
    normalisedOf.set(entry, found);
  }
  return found;
}

function rank(entry: Normalised, query: string): number {
  const { title, tags } = entry;
  if (title === query) return 0;
  if (title.startsWith(query)) return 1;
  if (title.split(/\s+/).some((word) => word.startsWith(query))) return 2;
  if (title.includes(query)) return 3;
  if (tags.some((tag) => tag === query)) return 4;
  if (tags.some((tag) => tag.startsWith(query))) return 5;
  if (entry.kind.includes(query)) return 6;
  return 7;
}

export interface SearchResult {
  total: number;
  matches: VaultEntrySummary[];
}

export function searchEntries(entries: readonly VaultEntrySummary[], rawQuery: string, limit = kSearchResultLimit): SearchResult {
  const query = normalise(rawQuery);
  if (query === '') return { total: 0, matches: [] };
  const words = query.split(/\s+/).filter((word) => word !== '');
  const ranked: { entry: VaultEntrySummary; rank: number; index: number }[] = [];
  entries.forEach((entry, index) => {
    const norm = normalised(entry);
    if (words.every((word) => norm.text.includes(word))) ranked.push({ entry, rank: rank(norm, query), index });
  });
  ranked.sort((a, b) => a.rank - b.rank || a.index - b.index);
  return { total: ranked.length, matches: ranked.slice(0, limit).map((item) => item.entry) };
}
