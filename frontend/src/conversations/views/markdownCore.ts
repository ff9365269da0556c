// Model output is markdown written by a model, so nothing in it may reach the page as markup of its
// own: raw HTML is shown as text, dangerous link schemes lose their link, and images become links
// (an <img> would fetch a model-chosen address the moment it is shown, leaking whatever it encodes).
import type { Marked, Tokens } from 'marked';
import { currentHighlighter, currentParser } from './highlightSlot';

export const kWholeTextLimit = 200_000;
export const kAutoFenceLimit = 50_000;
export const kHighlightLimit = 100_000;
export const kAutoDetectLimit = 10_000;

const kEscapes: Readonly<Record<string, string>> = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
const kEscapable = /[&<>"']/;
const kEscapableAll = /[&<>"']/g;

// One pass, and none for text with nothing to escape (most prose and much code).
export function escapeHtml(text: string): string {
  return kEscapable.test(text) ? text.replace(kEscapableAll, (character) => kEscapes[character]!) : text;
}

// Browsers drop control characters and spaces inside a scheme ("java\nscript:"), so they are dropped
// before the scheme is compared.
function blockedTarget(href: string): boolean {
  const squeezed = href.replace(/[\u0000-\u0020]/g, '').toLowerCase();
  if (squeezed === '') return true;
  return squeezed.startsWith('javascript:') || squeezed.startsWith('data:') || squeezed.startsWith('vbscript:');
}

function linkHtml(href: string, title: string | null | undefined, text: string): string {
  if (blockedTarget(href)) return escapeHtml(text);
  const target = escapeHtml(href);
  const titled = title ? ` title="${escapeHtml(title)}"` : '';
  return `<a href="${target}"${titled} class="external-link" data-external-url="${target}">${escapeHtml(text)}</a>`;
}

const kCopyIcon =
  '<svg width="14" height="14" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" aria-hidden="true"><rect x="9" y="9" width="13" height="13" rx="2"/><path d="M5 15H4a2 2 0 0 1-2-2V4a2 2 0 0 1 2-2h9a2 2 0 0 1 2 2v1"/></svg>';

// Off while a render is for the page's thread alone: its code shows escaped until the highlighted
// render (the worker's, or one in idle time) takes its place. Set only around one parse.
let highlighting = true;

// The highlighting code loads on first use: a render that wants it before it is there shows the
// code escaped, as a render without highlighting does, and asks for it; `watchHighlighter` tells the
// views to render again once it is in. Importing `markdown.ts` installs it at once.
let loading: Promise<unknown> | null = null;
export function loadHighlighter(): Promise<unknown> {
  loading ??= import('./highlighting').catch((error: unknown) => {
    loading = null;
    console.warn('[markdown] Loading the code highlighter failed:', error);
  });
  return loading;
}

// `escaped` is the code escaped, shown where it is not highlighted.
function highlighted(code: string, language: string, escaped: string): string {
  if (!highlighting || code.length > kHighlightLimit) return escaped;
  const hljs = currentHighlighter();
  if (hljs === null) {
    void loadHighlighter();
    return escaped;
  }
  if (language !== '' && hljs.getLanguage(language) !== undefined) {
    return hljs.highlight(code, { language, ignoreIllegals: true }).value;
  }
  if (code.length <= kAutoDetectLimit) return hljs.highlightAuto(code).value;
  return escaped;
}

function codeBlockHtml(code: string, lang: string | undefined): string {
  const language = (lang ?? '').match(/^\S*/)?.[0] ?? '';
  const label = language === '' ? 'text' : escapeHtml(language);
  const codeClass = language === '' ? '' : ` class="language-${escapeHtml(language)}"`;
  const escaped = escapeHtml(code);
  return (
    '<div class="code-block-wrapper"><div class="code-block-header">' +
    `<span class="code-block-lang">${label}</span>` +
    `<button class="code-copy-btn" data-code="${escaped}" title="Copy code">${kCopyIcon}<span>Copy</span></button>` +
    `</div><pre><code${codeClass}>${highlighted(code, language, escaped)}</code></pre></div>`
  );
}

// The parser loads on first use too: a render before it is in shows the text as it is, escaped,
// and sends for it; the same watchers hear when it is in. Importing `markdown.ts` installs it at once.
let parserLoading: Promise<unknown> | null = null;
export function loadMarkdownParser(): Promise<unknown> {
  parserLoading ??= import('./markdownParser').catch((error: unknown) => {
    parserLoading = null;
    console.warn('[markdown] Loading the markdown parser failed:', error);
  });
  return parserLoading;
}

let parser: Marked | null = null;
function readyParser(): Marked | null {
  if (parser !== null) return parser;
  const code = currentParser();
  if (code === null) {
    void loadMarkdownParser();
    return null;
  }
  parser = new code.Marked({
    gfm: true,
    breaks: true,
    renderer: {
      html: ({ text }: Tokens.HTML | Tokens.Tag) => escapeHtml(text),
      link: ({ href, title, text }: Tokens.Link) => linkHtml(href, title, text),
      image: ({ href, title, text }: Tokens.Image) => linkHtml(href, title, text === '' ? href : text),
      code: ({ text, lang }: Tokens.Code) => codeBlockHtml(text, lang),
    },
  });
  return parser;
}

const kHeadingLine = /^#{1,6} /;
const kFenceLine = /^(`{3,}|~{3,})/;

// A heading or fence written right under a paragraph line would otherwise be read as part of it.
// Inside a fence nothing moves: a blank line there would change the code itself.
function separateBlocks(text: string): string {
  const lines = text.split('\n');
  const out: string[] = [];
  let inFence = false;
  lines.forEach((line, index) => {
    const fence = kFenceLine.test(line);
    const opens = !inFence && (fence || kHeadingLine.test(line));
    if (opens && (lines[index - 1] ?? '').trim() !== '') out.push('');
    if (fence) inFence = !inFence;
    out.push(line);
  });
  return out.join('\n');
}

const kCodeLikeLines: readonly RegExp[] = [
  /^\/\*\*?/,
  /^#!\//,
  /^(export\s+(default\s+)?)?(type|interface|(abstract\s+)?class|(async\s+)?function\*?|const|let|var|enum)\s+[\w${[*]/,
  /^import\s+([\w$]|\{|\*|type\b)/,
  /^(async\s+)?def\s+\w/,
  /^class\s+\w+\s*[:(]/,
  /^from\s+[\w.]+\s+import\b/,
  /^(assert|raise|yield|return|pass)\b/,
  /^(for|while|with|try|except)\s+\S.*:$/,
  /^(elif|else|except|finally)\s*:$/,
  /^elif\s+\S.*:$/,
  /^if\s+\S.*:$/,
  /^@\w/,
  /^(pub(\([^)]*\))?\s+)?(fn|struct|enum|trait|impl|mod|use|type)\b/,
  /^let(\s+mut)?\s/,
  /^(func|package)\b/,
  /^[})][;,]?$/,
  /^\]$/,
  /^\d{3,4}:\s*\w/,
];

// The patterns as one alternation: one match per line instead of one a pattern.
const kCodeLikeLine = new RegExp(kCodeLikeLines.map((pattern) => `(?:${pattern.source})`).join('|'));

export function codeLike(trimmed: string): boolean {
  if (kCodeLikeLine.test(trimmed)) return true;
  return trimmed.endsWith(';') && !/^[A-Z]\w*\s+[a-z]/.test(trimmed);
}

// Runs of code the model left unfenced are fenced, so they keep their lines and get a copy button.
export function autoFence(text: string): string {
  const out: string[] = [];
  let held: string[] = [];
  let run: string[] = [];
  let inFence = false;
  let inComment = false;
  const flush = () => {
    while (run.length > 0 && (run.at(-1) ?? '').trim() === '') held.unshift(run.pop()!);
    if (run.length >= 2) out.push('```', ...run, '```');
    else out.push(...run);
    run = [];
  };
  const release = () => {
    out.push(...held);
    held = [];
  };
  for (const line of text.split('\n')) {
    const trimmed = line.trim();
    if (/^(`{3,}|~{3,})/.test(trimmed)) {
      if (!inFence) {
        flush();
        release();
      }
      inFence = !inFence;
      out.push(line);
      continue;
    }
    if (inFence) {
      out.push(line);
      continue;
    }
    if (trimmed === '') {
      held.push(line);
      continue;
    }
    const isCode = codeLike(trimmed) || (inComment && (trimmed.startsWith('*/') || trimmed.startsWith('* ')));
    if (inComment) {
      if (trimmed.includes('*/')) inComment = false;
    } else if (trimmed.includes('/*') && !trimmed.slice(trimmed.indexOf('/*') + 2).includes('*/')) {
      inComment = true;
    }
    if (isCode) {
      if (run.length === 0) release();
      run.push(...held, line);
      held = [];
    } else {
      flush();
      release();
      out.push(line);
    }
  }
  flush();
  release();
  return out.join('\n');
}

// `autoFence: false` is for a piece of a longer text, which as a whole is past the auto-fencing limit;
// `highlight: false` leaves code blocks escaped, otherwise the same HTML.
export function renderMarkdown(text: string, options: { autoFence?: boolean; highlight?: boolean } = {}): string {
  if (text.length > kWholeTextLimit) {
    return `<pre style="white-space:pre-wrap;word-break:break-word">${escapeHtml(text)}</pre>`;
  }
  const ready = readyParser();
  if (ready === null) return `<div class="markdown-plain" style="white-space:pre-wrap;word-break:break-word">${escapeHtml(text)}</div>`;
  let source = separateBlocks(text);
  if (options.autoFence !== false && source.length <= kAutoFenceLimit) source = autoFence(source);
  highlighting = options.highlight !== false;
  try {
    const html = ready.parse(source, { async: false });
    return typeof html === 'string' ? html : '';
  } finally {
    highlighting = true;
  }
}
