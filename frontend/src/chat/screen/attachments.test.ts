import { describe, expect, it, vi } from 'vitest';
import {
  checkEmployeeAttachments,
  detectPromptImages,
  downscale,
  kFileBase64Limit,
  kPickerOptions,
  pickAndReadAttachments,
  settlePick,
  readDroppedFile,
  readPath,
  type Attachment,
  type ImageScaler,
} from './attachments';

// Records what it was asked to draw; the "pixels" are the sizes it is told.
function fakeScaler(width: number, height: number) {
  const drawn: Array<{ width: number; height: number; mimeType: string }> = [];
  const scaler: ImageScaler = {
    dimensions: async () => ({ width, height }),
    draw: async (_attachment, w, h, mimeType) => {
      drawn.push({ width: w, height: h, mimeType });
      return `scaled-${w}x${h}`;
    },
  };
  return { scaler, drawn };
}

const file = (name: string, mimeType: string, base64 = 'QUJD'): Attachment => ({ name, mimeType, base64 });

describe('reading attachments', () => {
  it('takes a TXT file as text and refuses a zip archive with its text', async () => {
    const { scaler } = fakeScaler(10, 10);
    const ports = { readFileBase64: async () => 'aGk=', scaler };
    expect(await readPath('/home/u/NOTES.TXT', ports)).toEqual({ name: 'NOTES.TXT', mimeType: 'text/plain', base64: 'aGk=' });
    await expect(readPath('C:\\files\\bundle.zip', ports)).rejects.toThrow('Unsupported file format: .zip');
  });

  it('opens the picker with its title and filters, names each file it cannot read with its reason, and names a missing dialog', async () => {
    const { scaler } = fakeScaler(10, 10);
    const open = vi.fn(async () => ['/a/one.md', '/a/two.zip', '/a/big.pdf']);
    const log = vi.fn();
    const readFileBase64 = async (path: string) => {
      if (path.endsWith('.pdf')) throw new Error('Failed to read file: larger than 16 MiB');
      return 'eA==';
    };
    const picked = await settlePick(() => pickAndReadAttachments({ open, readFileBase64, scaler, log }));
    expect(picked.refusal).toBe('Could not attach two.zip: Unsupported file format: .zip; Could not attach big.pdf: Failed to read file: larger than 16 MiB');
    const read = picked.attachments;
    expect(open).toHaveBeenCalledWith(kPickerOptions);
    expect(kPickerOptions.filters!.map((filter) => filter.name)).toEqual([
      'All Supported',
      'Images',
      'Documents',
      'Office Documents',
      'Video',
      'Text & Code',
    ]);
    expect(read.map((attachment) => attachment.name)).toEqual(['one.md']);
    expect(log).toHaveBeenCalledWith('[attachments] Failed to read file /a/two.zip:', expect.any(Error));
    await expect(pickAndReadAttachments({ open: null, readFileBase64: async () => '', scaler })).rejects.toThrow(
      'Failed to open file picker: File dialog not available - dialog plugin may not be initialized',
    );
  });

  it('refuses a dropped file over its limit from its size, before reading its bytes', async () => {
    const { scaler } = fakeScaler(10, 10);
    const arrayBuffer = vi.fn(async () => new ArrayBuffer(0));
    const overVideo = { name: 'talk.mp4', size: 210_000_000, arrayBuffer };
    await expect(readDroppedFile(overVideo, scaler)).rejects.toThrow('File too large (max 200MB)');
    const overPdf = { name: 'scan.pdf', size: (kFileBase64Limit / 4) * 3 + 1, arrayBuffer };
    await expect(readDroppedFile(overPdf, scaler)).rejects.toThrow('File too large (max 20MB)');
    expect(arrayBuffer).not.toHaveBeenCalled();
    const small = { name: 'a.txt', size: 3, arrayBuffer: async () => new TextEncoder().encode('abc').buffer as ArrayBuffer };
    expect(await readDroppedFile(small, scaler)).toEqual({ name: 'a.txt', mimeType: 'text/plain', base64: 'YWJj' });
  });

  it.each([
    ['a 3,000 × 1,500 PNG to a 1,024 × 512 PNG', 'image/png', 3000, 1500, { width: 1024, height: 512, mimeType: 'image/png' }],
    ['a 3,000 × 1,500 WEBP to a 1,024 × 512 JPEG', 'image/webp', 3000, 1500, { width: 1024, height: 512, mimeType: 'image/jpeg' }],
    ['a tall JPEG by its height', 'image/jpeg', 1000, 4000, { width: 256, height: 1024, mimeType: 'image/jpeg' }],
    ['a large GIF not at all', 'image/gif', 3000, 1500, null],
    ['a 1,024 × 1,024 PNG not at all', 'image/png', 1024, 1024, null],
  ])('scales %s', async (_label, mimeType, width, height, expected) => {
    const { scaler, drawn } = fakeScaler(width, height);
    const result = await downscale(file('x', mimeType), scaler);
    expect(drawn).toEqual(expected === null ? [] : [expected]);
    expect(result.mimeType).toBe(expected?.mimeType ?? mimeType);
  });
});

describe('the employee check', () => {
  it('accepts ten files and refuses the eleventh, an empty PDF and a kind it does not take', () => {
    const eleven = Array.from({ length: 11 }, (_, index) => file(`f${index}.pdf`, 'application/pdf'));
    const { accepted, refusals } = checkEmployeeAttachments(eleven);
    expect(accepted).toHaveLength(10);
    expect(refusals).toEqual(['“f10.pdf” wasn’t attached: a message can carry at most 10 files.']);

    const mixed = checkEmployeeAttachments([file('empty.pdf', 'application/pdf', ''), file('a.zip', 'application/zip'), file('n.MD', '')], 9);
    expect(mixed.refusals).toEqual([
      '“empty.pdf” is empty.',
      '“a.zip” can’t be sent to an Employee. Attach a PDF, Word, Excel, PowerPoint, image, text, CSV, Markdown, or JSON file.',
    ]);
    expect(mixed.accepted.map((attachment) => attachment.name)).toEqual(['n.MD']);
    expect(checkEmployeeAttachments([file('big.png', 'image/png', 'A'.repeat(28_000_000))]).refusals).toEqual([
      '“big.png” is larger than 20 MB.',
    ]);
  });
});

describe('prompt images', () => {
  const existing = new Set(['/home/u/My Shots/screen 1.png', '/tmp/a.png', '/tmp/b.jpg', '/tmp/c.gif', '/tmp/d.webp', '/tmp/e.png']);
  const ports = () => {
    const { scaler } = fakeScaler(10, 10);
    return {
      pathExists: vi.fn(async (path: string) => existing.has(path)),
      readFileBase64: async () => 'iVBO',
      scaler,
      log: vi.fn(),
    };
  };

  it('finds a path with escaped spaces and ignores one that does not exist', async () => {
    const found = await detectPromptImages('look at /home/u/My\\ Shots/screen\\ 1.png and ./missing.png', [], ports());
    expect(found.map((image) => image.name)).toEqual(['screen 1.png']);
  });

  it('stops at four images and skips a name already attached', async () => {
    const prompt = '/tmp/a.png /tmp/b.jpg /tmp/c.gif /tmp/d.webp /tmp/e.png';
    expect((await detectPromptImages(prompt, [], ports())).map((image) => image.name)).toEqual(['a.png', 'b.jpg', 'c.gif', 'd.webp']);
    const attached = [file('A.PNG', 'image/png')];
    expect((await detectPromptImages(prompt, attached, ports())).map((image) => image.name)).toEqual(['b.jpg', 'c.gif', 'd.webp', 'e.png']);
  });
});
