/**
 * The full-length picture's checks before upload: the same refusals as the backend's (type,
 * empty, 5 MiB), then the dimensions as displayed, which only the page checks. Every problem of a
 * step is listed together.
 */

export const kMaxPictureBytes = 5_242_880;
export const kMaxPicturePixels = 16_777_216;
export const kMinPictureWidth = 800;
const kMinRatio = 0.64;
const kMaxRatio = 0.7;
const kPictureTypes = new Set(['image/png', 'image/jpeg', 'image/webp']);

export interface PictureFileFacts {
  name: string;
  type: string;
  size: number;
}

function extensionOf(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot > 0 && dot < name.length - 1 ? name.slice(dot + 1) : '';
}

/** Megabytes of 1,048,576 bytes with one decimal, always rounded up. */
export function mebibytesUp(bytes: number): string {
  return (Math.ceil((bytes / 1_048_576) * 10) / 10).toFixed(1);
}

export function pictureFileProblems(file: PictureFileFacts): string[] {
  const problems: string[] = [];
  const type = file.type.toLowerCase();
  if (!kPictureTypes.has(type)) {
    const shown = extensionOf(file.name).toUpperCase() || file.type || 'unknown';
    problems.push(`This file is ${shown}. Employee pictures are PNG, JPEG or WebP.`);
  }
  if (file.size === 0) problems.push('This file is empty. Choose a picture.');
  else if (file.size > kMaxPictureBytes)
    problems.push(`This picture is ${mebibytesUp(file.size)} MiB. Employee pictures are up to 5 MiB.`);
  return problems;
}

/** Dimension problems of a picture measured as displayed; null dimensions are unreadable. */
export function pictureDimensionProblems(size: { width: number; height: number } | null): string[] {
  const valid =
    size !== null &&
    Number.isInteger(size.width) &&
    Number.isInteger(size.height) &&
    size.width > 0 &&
    size.height > 0;
  if (!valid) return ['This picture could not be read. Choose a PNG, JPEG or WebP picture.'];
  const { width, height } = size;
  const problems: string[] = [];
  const pixels = width * height;
  if (pixels > kMaxPicturePixels) {
    problems.push(
      `This picture is ${pixels.toLocaleString('en-US')} pixels. Use a picture with no more than 16,777,216 pixels.`,
    );
  }
  if (width < kMinPictureWidth) {
    problems.push(
      `This picture is ${width} pixels wide. Use a full-length picture at least 800 pixels wide, such as 800 by 1200 pixels.`,
    );
  }
  const ratio = width / height;
  if (ratio < kMinRatio || ratio > kMaxRatio) {
    problems.push(
      `This picture is ${width} × ${height}. Use a full-length 2:3 picture with width divided by height between 0.64-0.70.`,
    );
  }
  return problems;
}

/**
 * The picture's size as displayed: the browser applies the stored orientation when it decodes
 * (`imageOrientation: 'from-image'`); when that fails, the image element's natural size.
 */
export async function measurePicture(blob: Blob): Promise<{ width: number; height: number } | null> {
  try {
    if (typeof createImageBitmap === 'function') {
      const bitmap = await createImageBitmap(blob, { imageOrientation: 'from-image' });
      const size = { width: bitmap.width, height: bitmap.height };
      bitmap.close();
      return size;
    }
  } catch {
    // fall through to the element
  }
  if (typeof Image === 'undefined' || typeof URL.createObjectURL !== 'function') return null;
  const url = URL.createObjectURL(blob);
  try {
    return await new Promise((resolve) => {
      const image = new Image();
      image.onload = () => resolve({ width: image.naturalWidth, height: image.naturalHeight });
      image.onerror = () => resolve(null);
      image.src = url;
    });
  } finally {
    URL.revokeObjectURL(url);
  }
}
