// Files attached to a chat message: which kinds are taken, their limits, reading a picked path or a
// dropped file into Base64, shrinking large images, what an employee accepts, and the images a
// prompt names by path.
import { decodedSize, employeeAttachmentRefusal } from '../../conversations/employeePort';
import { PickRefused } from '../../conversations/views/pickRefusals';
import type { DialogFilter, OpenDialogOptions } from '../../bridge/dialog';
import type { ImageAttachment } from '../../conversations/messages';

export type Attachment = ImageAttachment;

const kGroups: Array<[string, Array<[string[], string]>]> = [
  [
    'Images',
    [
      [['png'], 'image/png'],
      [['jpg', 'jpeg'], 'image/jpeg'],
      [['gif'], 'image/gif'],
      [['webp'], 'image/webp'],
    ],
  ],
  ['Documents', [[['pdf'], 'application/pdf']]],
  [
    'Office Documents',
    [
      [['doc'], 'application/msword'],
      [['docx'], 'application/vnd.openxmlformats-officedocument.wordprocessingml.document'],
      [['xls'], 'application/vnd.ms-excel'],
      [['xlsx'], 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet'],
      [['ppt'], 'application/vnd.ms-powerpoint'],
      [['pptx'], 'application/vnd.openxmlformats-officedocument.presentationml.presentation'],
    ],
  ],
  [
    'Video',
    [
      [['mp4'], 'video/mp4'],
      [['mov'], 'video/quicktime'],
      [['webm'], 'video/webm'],
      [['avi'], 'video/x-msvideo'],
      [['mkv'], 'video/x-matroska'],
    ],
  ],
  [
    'Text & Code',
    [
      [['txt'], 'text/plain'],
      [['md'], 'text/markdown'],
      [['csv'], 'text/csv'],
      [['json'], 'application/json'],
      [['xml'], 'application/xml'],
      [['yaml', 'yml'], 'text/yaml'],
      [['toml', 'ini', 'cfg', 'conf', 'env', 'log'], 'text/plain'],
      [['html', 'htm'], 'text/html'],
      [['css'], 'text/css'],
      [['svg'], 'image/svg+xml'],
      [['js', 'jsx'], 'text/javascript'],
      [['ts', 'tsx'], 'text/typescript'],
      [['py'], 'text/x-python'],
      [['rs'], 'text/x-rust'],
      [['go'], 'text/x-go'],
      [['java'], 'text/x-java'],
      [['c', 'h'], 'text/x-c'],
      [['cpp', 'hpp'], 'text/x-c++'],
      [['cs'], 'text/x-csharp'],
      [['rb'], 'text/x-ruby'],
      [['swift'], 'text/x-swift'],
      [['kt'], 'text/x-kotlin'],
      [['r'], 'text/x-r'],
      [['lua'], 'text/x-lua'],
      [['sh', 'bash', 'zsh'], 'text/x-shellscript'],
      [['ps1'], 'text/x-powershell'],
      [['sql'], 'text/x-sql'],
      [['graphql'], 'text/x-graphql'],
      [['proto'], 'text/x-protobuf'],
    ],
  ],
];

const kMimeByExtension = new Map(kGroups.flatMap(([, rows]) => rows.flatMap(([exts, mime]) => exts.map((ext) => [ext, mime] as const))));

export const kSupportedExtensions: readonly string[] = kGroups.flatMap(([, rows]) => rows.flatMap(([exts]) => exts));

export const kPickerFilters: readonly DialogFilter[] = [
  { name: 'All Supported', extensions: [...kSupportedExtensions] },
  ...kGroups.map(([name, rows]) => ({ name, extensions: rows.flatMap(([exts]) => exts) })),
];

export const kPickerOptions: OpenDialogOptions = { title: 'Attach Files', multiple: true, filters: [...kPickerFilters] };

export const kVideoBase64Limit = 279_969_792;
export const kFileBase64Limit = 28_311_552;
export const kMaxImageSide = 1_024;

export function extensionOf(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
}

export const mimeOf = (name: string): string | undefined => kMimeByExtension.get(extensionOf(name));
export const isImage = (mime: string) => mime.startsWith('image/');
export const isPromptImage = (mime: string) => isImage(mime) && mime !== 'image/svg+xml';
export const isVideo = (mime: string) => mime.startsWith('video/');
export const isDocument = (mime: string) =>
  ['application/pdf', 'application/msword', 'application/vnd.ms-excel', 'application/vnd.ms-powerpoint'].includes(mime) ||
  mime.startsWith('application/vnd.openxmlformats-officedocument') ||
  isVideo(mime);
export const isText = (mime: string) => mime.startsWith('text/') || mime === 'application/json' || mime === 'application/xml';
export const dataUrlOf = (attachment: Attachment) => `data:${attachment.mimeType};base64,${attachment.base64}`;
export const baseName = (path: string) => path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);

function checkLength(mime: string, base64Length: number): void {
  if (base64Length <= (isVideo(mime) ? kVideoBase64Limit : kFileBase64Limit)) return;
  throw new Error(isVideo(mime) ? 'File too large (max 200MB)' : 'File too large (max 20MB)');
}

function mimeOrFail(name: string): string {
  const mime = mimeOf(name);
  if (mime === undefined) throw new Error(`Unsupported file format: .${extensionOf(name)}`);
  return mime;
}

// Shrinks an image to the longest side allowed; the browser's decoder and canvas do the work.
export interface ImageScaler {
  dimensions: (attachment: Attachment) => Promise<{ width: number; height: number }>;
  draw: (attachment: Attachment, width: number, height: number, mimeType: string) => Promise<string>;
}

export function scaledSize(width: number, height: number): { width: number; height: number } | null {
  if (width <= kMaxImageSide && height <= kMaxImageSide) return null;
  const scale = kMaxImageSide / Math.max(width, height);
  return width >= height
    ? { width: kMaxImageSide, height: Math.round(height * scale) }
    : { width: Math.round(width * scale), height: kMaxImageSide };
}

export async function downscale(attachment: Attachment, scaler: ImageScaler): Promise<Attachment> {
  if (!isPromptImage(attachment.mimeType) || attachment.mimeType === 'image/gif') return attachment;
  const { width, height } = await scaler.dimensions(attachment);
  const target = scaledSize(width, height);
  if (target === null) return attachment;
  const mimeType = attachment.mimeType === 'image/png' ? 'image/png' : 'image/jpeg';
  return { ...attachment, mimeType, base64: await scaler.draw(attachment, target.width, target.height, mimeType) };
}

export interface ReadPorts {
  readFileBase64: (path: string) => Promise<string>;
  scaler: ImageScaler;
}

export async function readPath(path: string, ports: ReadPorts): Promise<Attachment> {
  const name = baseName(path);
  const mimeType = mimeOrFail(name);
  const base64 = await ports.readFileBase64(path);
  checkLength(mimeType, base64.length);
  return downscale({ name, mimeType, base64 }, ports.scaler);
}

const kDropChunk = 32_768;

// The limit is checked from the file's size first, so a too-large video is never loaded.
export async function readDroppedFile(file: Pick<File, 'name' | 'size' | 'arrayBuffer'>, scaler: ImageScaler): Promise<Attachment> {
  const mimeType = mimeOrFail(file.name);
  checkLength(mimeType, 4 * Math.ceil(file.size / 3));
  const bytes = new Uint8Array(await file.arrayBuffer());
  let binary = '';
  for (let at = 0; at < bytes.length; at += kDropChunk) binary += String.fromCharCode(...bytes.subarray(at, at + kDropChunk));
  return downscale({ name: file.name, mimeType, base64: btoa(binary) }, scaler);
}

export interface PickPorts extends ReadPorts {
  // Null when the dialog facility is missing.
  open: ((options: OpenDialogOptions) => Promise<string | string[] | null>) | null;
  log?: (message: string, error: unknown) => void;
}

function reasonOf(error: unknown): string {
  const message = typeof error === 'object' && error !== null ? (error as { message?: unknown }).message : undefined;
  const text = typeof error === 'string' ? error : typeof message === 'string' ? message : String(error);
  return text === '' ? 'it could not be read' : text;
}

export async function pickAndReadAttachments(ports: PickPorts): Promise<Attachment[]> {
  let chosen: string | string[] | null;
  try {
    if (ports.open === null) throw new Error('File dialog not available - dialog plugin may not be initialized');
    chosen = await ports.open(kPickerOptions);
  } catch (error) {
    throw new Error(`Failed to open file picker: ${error instanceof Error ? error.message : String(error)}`);
  }
  if (chosen === null) return [];
  const log = ports.log ?? ((message: string, error: unknown) => console.warn(message, error));
  const read: Attachment[] = [];
  const refused: Array<{ name: string; reason: string }> = [];
  for (const path of typeof chosen === 'string' ? [chosen] : chosen) {
    try {
      read.push(await readPath(path, ports));
    } catch (error) {
      log(`[attachments] Failed to read file ${path}:`, error);
      refused.push({ name: baseName(path), reason: reasonOf(error) });
    }
  }
  if (refused.length > 0) throw new PickRefused(read, refused);
  return read;
}

export function checkEmployeeAttachments(
  attachments: readonly Attachment[],
  alreadyAttached = 0,
): { accepted: Attachment[]; refusals: string[] } {
  const accepted: Attachment[] = [];
  const refusals: string[] = [];
  for (const attachment of attachments) {
    const refusal = employeeAttachmentRefusal(attachment.name, attachment.mimeType, decodedSize(attachment.base64), alreadyAttached + accepted.length);
    if (refusal === null) accepted.push(attachment);
    else refusals.push(refusal);
  }
  return { accepted, refusals };
}

const kImageMatch = /\.(png|jpe?g|gif|webp)\b/gi;
// Drive letter, "~", "." or ".." followed by a slash, or a lone slash.
const kPathStart = /(?:[A-Za-z]:[\\/]|~[\\/]|\.\.?[\\/]|[\\/])/g;
const kMaxMatches = 6;
const kStartsPerMatch = 8;
const kMaxFound = 4;
const kMaxPathLength = 1_024;

export function promptImageCandidates(prompt: string): string[][] {
  const matches: string[][] = [];
  for (const line of prompt.split('\n')) {
    let previousEnd = 0;
    for (const match of line.matchAll(kImageMatch)) {
      if (matches.length >= kMaxMatches) return matches;
      const end = match.index + match[0].length;
      const starts: number[] = [];
      const region = line.slice(previousEnd, match.index);
      for (const start of region.matchAll(kPathStart)) starts.push(previousEnd + start.index);
      const candidates = starts
        .slice(-kStartsPerMatch)
        .map((start) => line.slice(start, end).replace(/\\ /g, ' ').trim())
        .filter((text) => text !== '' && text.length <= kMaxPathLength);
      if (candidates.length > 0) matches.push(candidates);
      previousEnd = end;
    }
  }
  return matches;
}

export interface PromptImagePorts extends ReadPorts {
  pathExists: (path: string) => Promise<boolean>;
  log?: (message: string, error: unknown) => void;
}

export async function detectPromptImages(prompt: string, current: readonly Attachment[], ports: PromptImagePorts): Promise<Attachment[]> {
  const log = ports.log ?? ((message: string, error: unknown) => console.warn(message, error));
  const found: Attachment[] = [];
  const taken = (name: string) =>
    [...current, ...found].some((attachment) => attachment.name.toLowerCase() === name.toLowerCase());
  for (const candidates of promptImageCandidates(prompt)) {
    if (found.length >= kMaxFound) break;
    for (const path of candidates) {
      let exists: boolean;
      try {
        exists = await ports.pathExists(path);
      } catch (error) {
        log(`[prompt-images] path_exists failed for ${path}:`, error);
        continue;
      }
      if (!exists) continue;
      let image: Attachment;
      try {
        image = await readPath(path, ports);
      } catch (error) {
        log(`[prompt-images] Failed to read ${path}:`, error);
        continue;
      }
      if (!isPromptImage(image.mimeType) || taken(image.name)) continue;
      found.push(image);
      break;
    }
  }
  return found;
}

// The page's scaler: the image is decoded by the browser and drawn on a canvas.
export const kCanvasScaler: ImageScaler = {
  dimensions: (attachment) =>
    new Promise((resolve, reject) => {
      const image = new Image();
      image.onload = () => resolve({ width: image.naturalWidth, height: image.naturalHeight });
      image.onerror = () => reject(new Error('Failed to load image for resizing'));
      image.src = dataUrlOf(attachment);
    }),
  draw: (attachment, width, height, mimeType) =>
    new Promise((resolve, reject) => {
      const image = new Image();
      image.onload = () => {
        const canvas = document.createElement('canvas');
        canvas.width = width;
        canvas.height = height;
        const context = canvas.getContext('2d');
        if (context === null) {
          reject(new Error('Failed to create canvas context'));
          return;
        }
        context.drawImage(image, 0, 0, width, height);
        const url = canvas.toDataURL(mimeType, mimeType === 'image/jpeg' ? 0.85 : undefined);
        resolve(url.slice(url.indexOf(',') + 1));
      };
      image.onerror = () => reject(new Error('Failed to load image for resizing'));
      image.src = dataUrlOf(attachment);
    }),
};

export { PickRefused, settlePick } from '../../conversations/views/pickRefusals';
