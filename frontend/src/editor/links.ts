// File links as chat replies and transcripts write them: "src/app.ts#L10-L20", "src/app.ts:10:2".
// The editor opens the file and does not move to the line.

const kHashLines = /#L\d+(?:-L?\d+)?$/;
const kColonLines = /:\d+(?::\d+)?$/;

export function stripLineSuffix(link: string): string {
  if (kHashLines.test(link)) return link.replace(kHashLines, '');
  return link.replace(kColonLines, '');
}

// A folder without trailing slashes; "/" when nothing remains.
export function normalizeFolder(folder: string): string {
  const trimmed = folder.replace(/\/+$/, '');
  return trimmed === '' ? '/' : trimmed;
}

export function folderOf(path: string): string {
  const slash = path.lastIndexOf('/');
  return slash <= 0 ? '/' : normalizeFolder(path.slice(0, slash));
}
