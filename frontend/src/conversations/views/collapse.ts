// Long build logs and directory listings fold behind a one-line summary, so a reply that pasted a
// compiler's output does not push its answer off the screen.
const kRunLength = 5;
const kSummaryStyle = 'cursor:pointer;padding:0.25em 0;font-size:0.85em';

function unescapeHtml(html: string): string {
  return html
    .replace(/<[^>]*>/g, '')
    .replace(/&lt;/g, '<')
    .replace(/&gt;/g, '>')
    .replace(/&quot;/g, '"')
    .replace(/&#39;/g, "'")
    .replace(/&amp;/g, '&');
}

const kFileError = /(: Operation not permitted|Permission denied|No such file|Is a directory|Not a directory)/;
const kDirectoryLine: readonly RegExp[] = [
  /^[-dlcbps][rwxsStT-]{9}[@+.]?\s/,
  /^total \d+$/,
  kFileError,
  /^(find|ls|stat):/,
  /^[│├└─\s]{2,}/,
  /^\/[\w.~@+-]/,
  /^[A-Za-z]:[\\/]/,
  /^[\w.~@+-]+\/[\w.~@+/-]*$/,
];

const kBuildLine: readonly RegExp[] = [
  /^(Compiling|Downloading|Downloaded|Locking|Updating|Fetching|Unpacking|Fresh)\s+\w/,
  /^(added|removed|updated|npm warn|npm info|packages in)\s/i,
  /^(Collecting|Downloading|Installing|Using cached|Requirement already satisfied)/i,
  /^go: (downloading|extracting|finding)/,
];

interface CollapseKind {
  className: string;
  matches: (line: string) => boolean;
  label: (matching: string[]) => string;
}

const plural = (count: number, one: string, many: string) => `${count} ${count === 1 ? one : many}`;

function buildKind(lines: string[]): string {
  let kind = 'Build';
  for (const line of lines) {
    if (/^Compiling\b/.test(line)) kind = 'Cargo build';
    else if (/^Downloading\b/.test(line) && kind === 'Build') kind = 'Download';
    else if (/^(added|npm)\b/i.test(line)) kind = 'npm install';
    else if (/^(Collecting|pip)\b/i.test(line)) kind = 'pip install';
    else if (/^go:/.test(line)) kind = 'Go build';
  }
  return kind;
}

const kDirectoryListing: CollapseKind = {
  className: 'dir-listing',
  matches: (line) => kDirectoryLine.some((pattern) => pattern.test(line)),
  label: (matching) =>
    matching.some((line) => kFileError.test(line))
      ? `File listing with errors (${plural(matching.length, 'line', 'lines')})`
      : `File listing (${plural(matching.length, 'entry', 'entries')})`,
};

const kBuildOutput: CollapseKind = {
  className: 'build-output',
  matches: (line) => kBuildLine.some((pattern) => pattern.test(line)),
  label: (matching) => `${buildKind(matching)} output (${plural(matching.length, 'line', 'lines')})`,
};

// The matching lines when five non-empty lines in a row match, else null.
function qualifying(text: string, kind: CollapseKind): string[] | null {
  const lines = text.split('\n').map((line) => line.trim()).filter((line) => line !== '');
  let streak = 0;
  let found = false;
  for (const line of lines) {
    streak = kind.matches(line) ? streak + 1 : 0;
    if (streak >= kRunLength) found = true;
  }
  return found ? lines.filter((line) => kind.matches(line)) : null;
}

const summary = (label: string) => `<summary style="${kSummaryStyle}">${label}</summary>`;

function collapseKind(html: string, kind: CollapseKind): string {
  let changed = false;
  const out = html.replace(/(<\/summary>)?(<pre><code[^>]*>([\s\S]*?)<\/code><\/pre>)/g, (whole, folded, block, inner) => {
    if (folded !== undefined) return whole;
    const matching = qualifying(unescapeHtml(inner), kind);
    if (matching === null) return whole;
    changed = true;
    return `<details class="${kind.className}-collapse">${summary(kind.label(matching))}${block}</details>`;
  });
  if (changed || out.includes('<pre')) return out;
  const parts = out.split(/<br\s*\/?>/);
  if (parts.length < kRunLength) return out;
  const matching = qualifying(parts.map(unescapeHtml).join('\n'), kind);
  if (matching === null) return out;
  return (
    `<details class="${kind.className}-collapse">${summary(kind.label(matching))}` +
    `<pre style="white-space:pre-wrap;margin:0.5em 0;font-size:12px;color:inherit">${out}</pre></details>`
  );
}

export function collapseLongOutput(html: string): string {
  return collapseKind(collapseKind(html, kDirectoryListing), kBuildOutput);
}
