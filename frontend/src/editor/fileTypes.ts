// What a path is for the editor: picture, PDF, Markdown or text, and which language text gets.

function baseName(path: string): string {
  return path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
}

// A name whose only dot is its first or last character has no extension (".bashrc", "notes.").
function extensionOf(path: string): string | null {
  const name = baseName(path);
  const dot = name.lastIndexOf('.');
  if (dot <= 0 || dot === name.length - 1) return null;
  return name.slice(dot + 1).toLowerCase();
}

const kImageExtensions = new Set([
  'png', 'jpg', 'jpeg', 'jpe', 'jfif', 'gif', 'svg', 'webp', 'bmp', 'dib', 'ico', 'cur', 'tif', 'tiff', 'heic', 'heif', 'avif',
]);

export function isImagePath(path: string): boolean {
  const extension = extensionOf(path);
  return extension !== null && kImageExtensions.has(extension);
}

export function isPdfPath(path: string): boolean {
  return path.toLowerCase().endsWith('.pdf');
}

export function isMarkdownPath(path: string): boolean {
  const lower = path.toLowerCase();
  return lower.endsWith('.md') || lower.endsWith('.markdown');
}

// Pictures and PDFs are shown, never edited as text.
export function isBinaryView(path: string): boolean {
  return isImagePath(path) || isPdfPath(path);
}

const kMimeTypes: Record<string, string> = {
  png: 'image/png',
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
  jpe: 'image/jpeg',
  jfif: 'image/jpeg',
  gif: 'image/gif',
  svg: 'image/svg+xml',
  webp: 'image/webp',
  bmp: 'image/bmp',
  dib: 'image/bmp',
  ico: 'image/x-icon',
  cur: 'image/x-icon',
  tif: 'image/tiff',
  tiff: 'image/tiff',
  heic: 'image/heic',
  heif: 'image/heif',
  avif: 'image/avif',
};

export function imageMimeType(path: string): string {
  return kMimeTypes[extensionOf(path) ?? ''] ?? 'application/octet-stream';
}

const kLanguages: Record<string, string> = {
  ts: 'typescript',
  tsx: 'typescript',
  js: 'javascript',
  jsx: 'javascript',
  json: 'json',
  html: 'html',
  css: 'css',
  scss: 'scss',
  less: 'less',
  md: 'markdown',
  py: 'python',
  rs: 'rust',
  go: 'go',
  java: 'java',
  c: 'c',
  cpp: 'cpp',
  h: 'c',
  hpp: 'cpp',
  cs: 'csharp',
  rb: 'ruby',
  php: 'php',
  swift: 'swift',
  kt: 'kotlin',
  scala: 'scala',
  sql: 'sql',
  sh: 'shell',
  bash: 'shell',
  zsh: 'shell',
  yaml: 'yaml',
  yml: 'yaml',
  toml: 'toml',
  xml: 'xml',
  svg: 'xml',
  dockerfile: 'dockerfile',
  makefile: 'makefile',
  gitignore: 'ignore',
};

// The text after the last dot of the whole path, so "/home/u/project/Dockerfile" stays plain text
// while a bare "Dockerfile" and "app.dockerfile" are Dockerfiles.
export function languageForPath(path: string | null | undefined): string {
  if (path === null || path === undefined || path === '') return 'plaintext';
  const dot = path.lastIndexOf('.');
  const key = (dot < 0 ? path : path.slice(dot + 1)).toLowerCase();
  return Object.hasOwn(kLanguages, key) ? (kLanguages[key] as string) : 'plaintext';
}

export function fileNameOf(path: string): string {
  const slash = path.lastIndexOf('/');
  return slash < 0 ? path : path.slice(slash + 1);
}
