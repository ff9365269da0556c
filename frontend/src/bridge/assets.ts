// A local file as the page may load it: the shell's asset scheme, the absolute path encoded as one
// URI component (the shell decodes it and checks it against the asset scope).
export function toAssetUrl(path: string): string {
  return `asset://localhost/${encodeURIComponent(path)}`;
}
