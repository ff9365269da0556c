/**
 * The intro videos of a published template as the panel drives them: the vendor's record, the
 * limit and placement rules, the published videos' media addresses, the draft's media as object
 * addresses, and every vendor call with the text a failure falls back to. The file checks and
 * WebVTT are in introVideo.ts, the backend commands in mediaCommands.ts.
 */
import type { FetchFunction } from '../api/apiFetch';
import { kExpectedStatusHeader } from '../api/apiFetch';
import { createEmployeesClient, envelopeData, kAgentBase, kOrgBase, type ApiRequest } from './client';
import { EmployeeMediaError, mediaError } from './mediaErrors';
import { isObject } from './records';

// ---- the record ------------------------------------------------------------------------------

export type VideoShape = '9:16' | '2:3';
export type DraftState = 'uploading' | 'processing' | 'ready' | 'refused';
export type Placement = 'add' | { replace: string };

export interface IntroVideoItem {
  id: string;
  position: number;
  hasCaptions: boolean;
  width: number;
  height: number;
  shape: VideoShape | null;
  durationMs: number;
}

export interface DraftCaptions {
  state: string;
  text: string | null;
  failure: string | null;
}

export interface IntroDraft {
  uploadId: string;
  state: DraftState;
  progressPercent: number;
  refusalMessage: string | null;
  replacesVideoId: string | null;
  posterAtMs: number;
  width: number;
  height: number;
  captions: DraftCaptions;
}

export interface IntroVideoRecord {
  /** Sorted by position: the order the website plays them. */
  videos: IntroVideoItem[];
  maxVideos: number;
  draft: IntroDraft | null;
}

const num = (value: unknown, fallback = 0) => (typeof value === 'number' && Number.isFinite(value) ? value : fallback);
const str = (value: unknown) => (typeof value === 'string' ? value : null);
const kStates: readonly DraftState[] = ['uploading', 'processing', 'ready', 'refused'];

function readDraft(value: unknown): IntroDraft | null {
  if (!isObject(value)) return null;
  const captions = isObject(value.captions) ? value.captions : {};
  const state = kStates.find((known) => known === value.state) ?? 'uploading';
  return {
    uploadId: str(value.upload_id) ?? '',
    state,
    progressPercent: num(value.progress_percent),
    refusalMessage: isObject(value.refusal) ? str(value.refusal.message) : null,
    replacesVideoId: str(value.replaces_video_id),
    posterAtMs: num(value.poster_at_ms),
    width: num(value.width),
    height: num(value.height),
    captions: { state: str(captions.state) ?? '', text: str(captions.text), failure: str(captions.failure) },
  };
}

export function readIntroVideoRecord(body: unknown): IntroVideoRecord {
  const data = envelopeData(body) ?? body;
  const record = isObject(data) ? data : {};
  const rows = Array.isArray(record.videos) ? record.videos : [];
  const videos = rows
    .filter(isObject)
    .map((row) => ({
      id: str(row.object_id) ?? '',
      position: num(row.position),
      hasCaptions: row.has_captions !== false,
      width: num(row.width),
      height: num(row.height),
      shape: row.shape === '9:16' || row.shape === '2:3' ? (row.shape as VideoShape) : null,
      durationMs: num(row.duration_ms),
    }))
    .filter((video) => video.id !== '')
    .sort((a, b) => a.position - b.position);
  return { videos, maxVideos: num(record.max_videos), draft: readDraft(record.draft) };
}

// ---- the rules -------------------------------------------------------------------------------

export const limitText = (max: number) => `This Employee has the most intro videos Tavro allows (${max}). Remove or replace one.`;

export const limitApplies = (record: IntroVideoRecord) => record.videos.length >= record.maxVideos;

export const draftPlacement = (draft: IntroDraft): Placement =>
  draft.replacesVideoId !== null ? { replace: draft.replacesVideoId } : 'add';

/** 1-based place of a published video, or 0 when it is no longer published. */
export function videoNumber(record: IntroVideoRecord, videoId: string): number {
  return record.videos.findIndex((video) => video.id === videoId) + 1;
}

/** Whether a new video in this placement would break the limit. */
export function placementBlocked(record: IntroVideoRecord, placement: Placement): boolean {
  if (!limitApplies(record)) return false;
  return placement === 'add' || videoNumber(record, placement.replace) === 0;
}

export function draftBlocked(record: IntroVideoRecord): boolean {
  return record.draft !== null && placementBlocked(record, draftPlacement(record.draft));
}

/** "Publishing replaces video 2." and friends; the limit text when the placement is blocked. */
export function placementLine(record: IntroVideoRecord, placement: Placement, verb: 'Publishing' | 'Uploading'): string {
  if (placementBlocked(record, placement)) return limitText(record.maxVideos);
  const replaced = placement === 'add' ? 0 : videoNumber(record, placement.replace);
  if (replaced > 0) return `${verb} replaces video ${replaced}.`;
  const n = record.videos.length + 1;
  return `${verb} adds this as video ${n} of ${n}.`;
}

/** Processing, or captions still being drafted: the record is read again. */
export function needsReread(record: IntroVideoRecord | null): boolean {
  const draft = record?.draft;
  if (draft == null) return false;
  return draft.state === 'processing' || (draft.state === 'ready' && draft.captions.state === 'drafting');
}

/** The whole id order after swapping one video with its neighbour (-1 earlier, +1 later). */
export function movedOrder(record: IntroVideoRecord, index: number, step: -1 | 1): string[] | null {
  const other = index + step;
  if (index < 0 || other < 0 || other >= record.videos.length) return null;
  const ids = record.videos.map((video) => video.id);
  [ids[index], ids[other]] = [ids[other]!, ids[index]!];
  return ids;
}

/** "m:ss" of a time in milliseconds. */
export function clockText(ms: number): string {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
}

/** A player's frame as width to height: the vendor's shape, else the size, else 2:3. */
export function frameRatio(shape: VideoShape | null, width: number, height: number): string {
  if (shape !== null) return shape.replace(':', ' / ');
  if (width > 0 && height > 0) return `${width} / ${height}`;
  return '2 / 3';
}

// ---- published media addresses -----------------------------------------------------------------

export interface PublishedVideo extends IntroVideoItem {
  url: string;
  posterUrl: string;
  captionsUrl: string;
}

export function publishedVideos(record: IntroVideoRecord, apiBase: string, slug: string): PublishedVideo[] {
  const root = `${apiBase.replace(/\/+$/, '')}${kAgentBase}/templates/${encodeURIComponent(slug)}/intro-video`;
  return record.videos.map((video) => {
    const query = `?object_id=${encodeURIComponent(video.id)}`;
    return { ...video, url: `${root}${query}`, posterUrl: `${root}/poster${query}`, captionsUrl: `${root}/captions${query}` };
  });
}

// ---- the vendor calls ------------------------------------------------------------------------

export interface UploadTicket {
  uploadId: string;
  uploadUrl: string;
  method: string;
  headers: Record<string, string>;
}

export interface ObjectUrls {
  create: (blob: Blob) => string;
  revoke: (url: string) => void;
}

export const kBrowserObjectUrls: ObjectUrls = {
  create: (blob) => URL.createObjectURL(blob),
  revoke: (url) => URL.revokeObjectURL(url),
};

/** The draft's media as object addresses; the still and captions are left out when their read fails. */
export interface DraftMedia {
  videoUrl: string;
  posterUrl: string | null;
  captionsUrl: string | null;
}

export function releaseDraftMedia(media: DraftMedia | null, urls: ObjectUrls): void {
  if (media === null) return;
  for (const url of [media.videoUrl, media.posterUrl, media.captionsUrl]) if (url !== null) urls.revoke(url);
}

// Media replies are bounded: a video of the upload limit plus room for its transcoded form.
const kMaxDraftVideoBytes = 300_000_000;
const kMaxStillBytes = 20_000_000;
const kMaxCaptionReadBytes = 1_000_000;
// A media read that stalls is given up.
const kMediaReadTimeoutMs = 120_000;

// Read in chunks so a reply without a length, or with a false one, stops at the limit.
async function boundedBlob(response: Response, limit: number, type: string): Promise<Blob> {
  const declared = Number(response.headers.get('content-length') ?? '');
  if (Number.isFinite(declared) && declared > limit) throw new Error('too large');
  const blobType = type !== '' ? type : (response.headers.get('content-type') ?? '');
  if (response.body === null) return new Blob([], { type: blobType });
  const reader = response.body.getReader();
  const chunks: Uint8Array[] = [];
  let size = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    size += value.byteLength;
    if (size > limit) {
      await reader.cancel().catch(() => {});
      throw new Error('too large');
    }
    chunks.push(value);
  }
  return new Blob(chunks as BlobPart[], { type: blobType });
}

function withTimeout(signal: AbortSignal | undefined, ms: number): { signal: AbortSignal; done: () => void } {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), ms);
  const forward = () => controller.abort();
  signal?.addEventListener('abort', forward);
  if (signal?.aborted) controller.abort();
  return {
    signal: controller.signal,
    done: () => {
      clearTimeout(timer);
      signal?.removeEventListener('abort', forward);
    },
  };
}

export function createIntroVideoService(deps: { fetch: FetchFunction; apiBase: string; organizationId: string; slug: string }) {
  const client = createEmployeesClient({ fetch: deps.fetch, apiBase: deps.apiBase });
  const root = '/organizations/{organization_id}/templates/{slug}';
  const pathParams = { organization_id: deps.organizationId, slug: deps.slug };
  const orgRoot = `${deps.apiBase.replace(/\/+$/, '')}/organizations/${encodeURIComponent(deps.organizationId)}/templates/${encodeURIComponent(deps.slug)}`;

  async function call(request: Omit<ApiRequest, 'base' | 'pathParams'> & { pathParams?: Record<string, string> }, fallback: string): Promise<unknown> {
    const result = await client.request({ ...request, base: kOrgBase, pathParams: { ...pathParams, ...request.pathParams } });
    if (result.response === undefined || !result.response.ok || result.error !== undefined) {
      throw mediaError(result.response?.status ?? null, result.error, fallback);
    }
    return result.data;
  }
  const record = async (request: Parameters<typeof call>[0], fallback: string) => readIntroVideoRecord(await call(request, fallback));

  async function media(path: string, signal: AbortSignal | undefined, read: (response: Response) => Promise<Blob>): Promise<Blob> {
    const bounded = withTimeout(signal, kMediaReadTimeoutMs);
    try {
      const response = await deps.fetch(`${orgRoot}/intro-video/draft/${path}`, { method: 'GET', signal: bounded.signal });
      if (!response.ok) throw new EmployeeMediaError(`HTTP ${response.status}`, response.status);
      return await read(response);
    } finally {
      bounded.done();
    }
  }

  return {
    read: () => record({ method: 'GET', path: `${root}/intro-video` }, 'The intro video could not be loaded'),

    async startUpload(file: { fileName: string; contentType: string; sizeBytes: number }, placement: Placement): Promise<UploadTicket> {
      const data = await call(
        {
          method: 'POST',
          path: `${root}/intro-video/uploads`,
          body: { file_name: file.fileName, content_type: file.contentType, size_bytes: file.sizeBytes, placement },
        },
        'The upload could not start',
      );
      const ticket = envelopeData(data) ?? data;
      if (!isObject(ticket) || typeof ticket.upload_id !== 'string' || typeof ticket.upload_url !== 'string') {
        throw new EmployeeMediaError('The upload could not start');
      }
      const headers: Record<string, string> = {};
      if (isObject(ticket.headers)) {
        for (const [name, value] of Object.entries(ticket.headers)) if (typeof value === 'string') headers[name] = value;
      }
      return { uploadId: ticket.upload_id, uploadUrl: ticket.upload_url, method: str(ticket.method) ?? 'PUT', headers };
    },

    completeUpload: (uploadId: string) =>
      record(
        { method: 'POST', path: `${root}/intro-video/uploads/{upload_id}/complete`, pathParams: { upload_id: uploadId } },
        'Vorn could not start checking the video',
      ),
    saveCaptions: (vtt: string) => record({ method: 'PUT', path: `${root}/intro-video/draft/captions`, body: { vtt } }, 'The captions could not be saved'),
    setStill: (atMs: number) => record({ method: 'PUT', path: `${root}/intro-video/draft/poster`, body: { at_ms: atMs } }, 'The still could not be changed'),
    publish: () => record({ method: 'POST', path: `${root}/intro-video/draft/publish` }, 'The video could not be published'),
    discard: () => record({ method: 'DELETE', path: `${root}/intro-video/draft` }, 'The draft could not be discarded'),
    remove: (videoId: string) =>
      record({ method: 'DELETE', path: `${root}/intro-videos/{video_id}`, pathParams: { video_id: videoId } }, 'The video could not be removed'),
    reorder: (videoIds: string[]) =>
      record({ method: 'PUT', path: `${root}/intro-videos/order`, body: { video_ids: videoIds } }, 'The videos could not be reordered'),

    /** Video, still and captions at once; only a failed video read fails the whole. */
    async readDraftMedia(urls: ObjectUrls, signal?: AbortSignal): Promise<DraftMedia> {
      const [video, poster, captions] = await Promise.allSettled([
        media('video', signal, (response) => boundedBlob(response, kMaxDraftVideoBytes, '')),
        media('poster', signal, (response) => boundedBlob(response, kMaxStillBytes, '')),
        media('captions', signal, async (response) => {
          const text = await (await boundedBlob(response, kMaxCaptionReadBytes, '')).text();
          return new Blob([text], { type: 'text/vtt' });
        }),
      ]);
      if (video.status === 'rejected') {
        const status = video.reason instanceof EmployeeMediaError ? video.reason.status : null;
        throw mediaError(status, null, 'The draft video could not be loaded');
      }
      return {
        videoUrl: urls.create(video.value),
        posterUrl: poster.status === 'fulfilled' ? urls.create(poster.value) : null,
        captionsUrl: captions.status === 'fulfilled' ? urls.create(captions.value) : null,
      };
    },
  };
}

export type IntroVideoService = ReturnType<typeof createIntroVideoService>;

/**
 * A published video's captions as a local text/vtt address; null when there are none (the vendor's
 * 404 is expected, not a failure) or the read fails.
 */
export async function readPublishedCaptions(fetch: FetchFunction, captionsUrl: string, urls: ObjectUrls, signal?: AbortSignal): Promise<string | null> {
  const bounded = withTimeout(signal, kMediaReadTimeoutMs);
  try {
    const response = await fetch(captionsUrl, { method: 'GET', headers: { [kExpectedStatusHeader]: '404' }, signal: bounded.signal });
    if (!response.ok) return null;
    const text = await (await boundedBlob(response, kMaxCaptionReadBytes, '')).text();
    return urls.create(new Blob([text], { type: 'text/vtt' }));
  } catch {
    return null;
  } finally {
    bounded.done();
  }
}
