/**
 * An intro video's checks before upload and its captions as WebVTT. Pure: the panel measures the
 * file (a hidden player) and sends it through the backend (mediaCommands.ts).
 */

export const kMaxVideoBytes = 250_000_000;
export const kMaxVideoWidth = 2160;
export const kMinVideoWidth = 480;
export const kMaxCaptionBytes = 102_400;
/** The hidden player gives up after this long; the measurement is then unknown. */
export const kMeasureTimeoutMs = 15_000;

const kVideoTypes: Record<string, string> = { mp4: 'video/mp4', mov: 'video/quicktime', webm: 'video/webm' };

export interface VideoMeasurement {
  width: number;
  height: number;
  durationMs: number;
}

function extensionOf(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot >= 0 && dot < name.length - 1 ? name.slice(dot + 1).toLowerCase() : '';
}

export function videoContentType(fileName: string): string | undefined {
  return kVideoTypes[extensionOf(fileName)];
}

/** Megabytes of 1,000,000 bytes to the nearest tenth, without a trailing ".0". */
export function megabytes(bytes: number): string {
  return String(Math.round(bytes / 100_000) / 10);
}

/** Whole seconds, half a second and more counting as a full one. */
export function wholeSeconds(durationMs: number): number {
  return Math.floor(durationMs / 1000 + 0.5);
}

export function videoFileProblems(fileName: string, sizeBytes: number): string[] {
  const problems: string[] = [];
  const extension = extensionOf(fileName);
  if (kVideoTypes[extension] === undefined) {
    const shown = extension === '' ? 'of an unrecognized type' : `.${extension}`;
    problems.push(`This file is ${shown}. Employee videos are MP4 or MOV (H.264 or HEVC), or WebM (VP9).`);
  }
  if (sizeBytes < 1) problems.push('This file is empty. Choose a video.');
  else if (sizeBytes > kMaxVideoBytes) {
    problems.push(`This file is ${megabytes(sizeBytes)} MB. Employee videos are up to ${megabytes(kMaxVideoBytes)} MB.`);
  }
  return problems;
}

function gcd(a: number, b: number): number {
  let x = Math.abs(a);
  let y = Math.abs(b);
  while (y !== 0) [x, y] = [y, x % y];
  return x;
}

export function videoMeasurementProblems(measured: VideoMeasurement): string[] {
  const { width, height } = measured;
  const problems: string[] = [];
  const ratio = height === 0 ? 0 : width / height;
  if (ratio < 0.54 || ratio > 0.7) {
    const divisor = gcd(width, height) || 1;
    problems.push(
      `This video is ${width} × ${height} (${width / divisor}:${height / divisor}). Employee videos are portrait, from 9:16 (for example 1080 × 1920) to 2:3 (for example 1080 × 1620).`,
    );
  }
  if (width < kMinVideoWidth || width > kMaxVideoWidth) {
    problems.push(`This video is ${width} pixels wide. Employee videos are 480 to ${kMaxVideoWidth} pixels wide.`);
  }
  const seconds = wholeSeconds(measured.durationMs);
  if (seconds < 5 || seconds > 60) {
    problems.push(`This video is ${seconds} second${seconds === 1 ? '' : 's'} long. Employee videos are 5 to 60 seconds long.`);
  }
  return problems;
}

/**
 * Loads the file's metadata in a hidden muted player; null when it cannot, or after 15 s.
 * `makePlayer` is the document's video element factory (a test passes its own).
 */
export function measureVideo(
  url: string,
  makePlayer: () => HTMLVideoElement = () => document.createElement('video'),
  timeoutMs = kMeasureTimeoutMs,
): Promise<VideoMeasurement | null> {
  return new Promise((resolve) => {
    const player = makePlayer();
    let settled = false;
    const finish = (value: VideoMeasurement | null) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      player.removeAttribute('src');
      player.load?.();
      resolve(value);
    };
    const timer = setTimeout(() => finish(null), timeoutMs);
    player.muted = true;
    player.preload = 'metadata';
    player.onloadedmetadata = () =>
      finish({
        width: player.videoWidth,
        height: player.videoHeight,
        durationMs: Number.isFinite(player.duration) ? Math.round(player.duration * 1000) : 0,
      });
    player.onerror = () => finish(null);
    player.src = url;
  });
}

export interface CaptionCue {
  timing: string;
  text: string;
}

const kHeader = /^WEBVTT(?:[ \t][^\n]*)?(?:\n|$)/;

/** The cues of a WebVTT text, or null when it is not WebVTT. */
export function parseWebVtt(source: string): CaptionCue[] | null {
  const text = source.replace(/^\uFEFF/, '').replace(/\r\n?/g, '\n');
  const header = kHeader.exec(text);
  if (header === null) return null;
  const cues: CaptionCue[] = [];
  // The line feed that ends the file ends the last cue, not its text.
  for (const block of text.slice(header[0].length).replace(/\n+$/, '').split(/\n(?:[ \t]*\n)+/)) {
    const lines = block.split('\n');
    const at = lines.findIndex((line) => line.trim() !== '' && line.includes('-->'));
    if (at < 0) continue;
    cues.push({ timing: lines[at]!.trim(), text: lines.slice(at + 1).join('\n') });
  }
  return cues;
}

export function writeWebVtt(cues: CaptionCue[]): string {
  const blocks = cues.map((cue) => `${cue.timing}\n${cue.text.replace(/\n{2,}/g, '\n').trim()}`);
  return `WEBVTT\n\n${blocks.join('\n\n')}\n`;
}

export function captionProblems(text: string): string[] {
  if (parseWebVtt(text) === null) return ['Captions must be a WebVTT file that starts with WEBVTT.'];
  if (new TextEncoder().encode(text).length > kMaxCaptionBytes) return ['Captions can be at most 100 KB.'];
  return [];
}

/** Percent of a progress event, the fraction dropped; 0 for an empty file. */
export function progressPercent(sentBytes: number, totalBytes: number): number {
  return totalBytes === 0 ? 0 : Math.floor((sentBytes * 100) / totalBytes);
}
