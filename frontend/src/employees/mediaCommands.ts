/**
 * The backend's employee media commands as the page calls them. The picture goes as the raw body
 * of its command (the bytes never pass through JSON); an intro video is streamed by the backend
 * from the chosen file, with progress events by upload id.
 */
import { invoke, invokeRaw, isNativeShell, listen } from '../bridge/native';

export const kUploadProgressEvent = 'employee-media://upload-progress';
export const kNeedsDesktop = 'Uploading needs the Tavro Desktop app.';

export interface PictureUploadRequest {
  bytes: Uint8Array;
  fileName: string;
  contentType: string;
  profileId: string;
  organizationId: string;
  templateSlug: string;
}

interface VornReply {
  status: number;
  body: string;
}

export class MediaCommandError extends Error {
  constructor(
    message: string,
    readonly status?: number,
    readonly body?: unknown,
  ) {
    super(message);
  }
}

const text = (error: unknown) => (typeof error === 'string' ? error : error instanceof Error ? error.message : String(error));

/** The updated picture record ("data" of the vendor's answer), or a MediaCommandError. */
export async function uploadEmployeePicture(request: PictureUploadRequest): Promise<unknown> {
  if (!isNativeShell()) throw new MediaCommandError(kNeedsDesktop);
  let reply: VornReply;
  try {
    reply = await invokeRaw<VornReply>('employee_media_upload_picture', request.bytes, {
      'x-file-name': encodeURIComponent(request.fileName),
      'x-profile-id': request.profileId,
      'x-organization-id': request.organizationId,
      'x-template-slug': encodeURIComponent(request.templateSlug),
      'x-content-type': request.contentType,
    });
  } catch (error) {
    throw new MediaCommandError(text(error));
  }
  let body: unknown = reply.body;
  try {
    body = JSON.parse(reply.body);
  } catch {
    // a body that is not JSON stays text
  }
  if (reply.status < 200 || reply.status > 299) throw new MediaCommandError(`HTTP ${reply.status}`, reply.status, body);
  if (body === null || typeof body !== 'object' || !('data' in body)) {
    throw new MediaCommandError('The picture upload answer could not be read.', reply.status, body);
  }
  return (body as { data: unknown }).data;
}

export interface MediaFileInfo {
  fileName: string;
  sizeBytes: number;
}

export async function mediaFileInfo(path: string): Promise<MediaFileInfo> {
  if (!isNativeShell()) throw new MediaCommandError(kNeedsDesktop);
  try {
    return await invoke<MediaFileInfo>('employee_media_file_info', { path });
  } catch (error) {
    throw new MediaCommandError(text(error));
  }
}

export interface VideoSendRequest {
  uploadId: string;
  path: string;
  uploadUrl: string;
  method: string;
  headers: Record<string, string>;
  sizeBytes: number;
}

interface UploadProgress {
  uploadId: string;
  sentBytes: number;
  totalBytes: number;
}

/** Streams the chosen file; `onProgress` hears only this upload's events. The listener always goes. */
export async function sendIntroVideo(
  request: VideoSendRequest,
  onProgress: (sentBytes: number, totalBytes: number) => void,
): Promise<void> {
  if (!isNativeShell()) throw new MediaCommandError(kNeedsDesktop);
  const unlisten = await listen<UploadProgress>(kUploadProgressEvent, ({ payload }) => {
    if (payload?.uploadId === request.uploadId) onProgress(payload.sentBytes, payload.totalBytes);
  });
  try {
    await invoke('employee_media_send_intro_video', { ...request });
  } catch (error) {
    throw new MediaCommandError(text(error));
  } finally {
    unlisten();
  }
}

export async function cancelIntroVideo(uploadId: string): Promise<void> {
  try {
    await invoke('employee_media_cancel_intro_video', { uploadId });
  } catch (error) {
    throw new MediaCommandError(text(error));
  }
}
