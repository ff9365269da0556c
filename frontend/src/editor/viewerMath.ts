// The viewers' small rules: zoom steps and bounds, when a press becomes a drag, the page field.

export const kImageZoom = { min: 25, max: 400, step: 25 };
export const kPdfZoom = { min: 50, max: 300, step: 25 };
export const kDragThreshold = 4;

export function stepZoom(zoom: number, direction: 1 | -1, bounds: { min: number; max: number; step: number }): number {
  return Math.min(bounds.max, Math.max(bounds.min, zoom + direction * bounds.step));
}

// Moved more than 4 px on either axis since the press.
export function isDrag(dx: number, dy: number): boolean {
  return Math.abs(dx) > kDragThreshold || Math.abs(dy) > kDragThreshold;
}

// A typed page number within 1..count, else the page stays.
export function pageFromField(text: string, current: number, count: number): number {
  if (!/^\s*\d+\s*$/.test(text)) return current;
  const page = Number.parseInt(text, 10);
  return page >= 1 && page <= count ? page : current;
}

export function base64ToBytes(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}
