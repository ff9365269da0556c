// The size, date and capture texts the card and the recordings list share.
import type { RecordingCaptureStats } from './types';

const kUnits = ['B', 'KB', 'MB', 'GB'];

export function sizeText(bytes: number | null | undefined): string {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes <= 0) return '';
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < kUnits.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const shown = unit === 0 || value >= 10 ? Math.round(value).toString() : value.toFixed(1);
  return `${shown} ${kUnits[unit]}`;
}

export function dateText(ms: number | null | undefined): string {
  if (typeof ms !== 'number' || !Number.isFinite(ms) || ms <= 0) return '';
  return new Date(ms).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
}

export function captureSummary(stats: RecordingCaptureStats | null | undefined): string {
  if (stats === null || stats === undefined || typeof stats !== 'object') return '';
  const parts: string[] = [];
  if (typeof stats.framesEncoded === 'number') parts.push(`${stats.framesEncoded} encoded`);
  if (typeof stats.effectiveFps === 'number') parts.push(`${stats.effectiveFps.toFixed(1)} fps`);
  if (typeof stats.framesSkipped === 'number' && stats.framesSkipped > 0) parts.push(`${stats.framesSkipped} skipped`);
  return parts.length > 0 ? parts.join(' - ') : (stats.backend ?? '');
}

export function reportPayload(error: unknown): { message: string; stack?: string[] } {
  const message = error instanceof Error ? error.message : String(error);
  const stack = error instanceof Error && typeof error.stack === 'string' ? [error.stack] : undefined;
  return stack === undefined ? { message } : { message, stack };
}
