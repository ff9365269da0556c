import { describe, expect, it, vi } from 'vitest';
import { importFiles, type ImportFile } from './editorDraft';
import { walkDropped, type DropEntry } from './instructionDrop';

const fileEntry = (fullPath: string, text: string): DropEntry => ({
  isFile: true,
  isDirectory: false,
  name: fullPath.split('/').pop()!,
  fullPath,
  file: (done) => done(new File([text], fullPath.split('/').pop()!)),
});
// A folder that answers its children in batches of two, then an empty batch.
const folder = (fullPath: string, children: DropEntry[]): DropEntry => ({
  isFile: false,
  isDirectory: true,
  name: fullPath.split('/').pop()!,
  fullPath,
  createReader: () => {
    const left = [...children];
    return { readEntries: (done) => done(left.splice(0, 2)) };
  },
});
const read = async (file: ImportFile) => new TextDecoder().decode('bytes' in file ? file.bytes : await file.read());

describe('walking dropped folders', () => {
  it('lists every file under its path without the leading slash, across batches', async () => {
    const drop = [
      folder('/bot', [fileEntry('/bot/SKILL.md', '# Bot'), fileEntry('/bot/a.txt', 'a'), folder('/bot/docs', [fileEntry('/bot/docs/b.txt', 'b')]), fileEntry('/bot/c.txt', 'c')]),
      fileEntry('/SOUL.md', 'Be kind.'),
    ];
    const walked = await walkDropped(drop);
    expect(walked.truncated).toBe(false);
    expect(walked.files.map((file) => file.path)).toEqual(['bot/SKILL.md', 'bot/a.txt', 'bot/docs/b.txt', 'bot/c.txt', 'SOUL.md']);
    expect(await read(walked.files[2]!)).toBe('b');
  });

  it.each([
    ['depth', { maxDepth: 1 }, ['top.txt']],
    ['entries', { maxEntries: 3 }, ['top.txt']],
  ])('stops at its %s bound and says so', async (_, options, paths) => {
    const deep = folder('/a', [fileEntry('/a/top.txt', 't'), folder('/a/b', [fileEntry('/a/b/deep.txt', 'd'), fileEntry('/a/b/more.txt', 'm')])]);
    const walked = await walkDropped([{ ...deep, fullPath: '/a' }], options);
    expect(walked.truncated).toBe(true);
    expect(walked.files.map((file) => file.path.split('/').pop())).toEqual(paths);
  });

  it('stops when its time is up and passes over a file it cannot open', async () => {
    let clock = 0;
    const broken: DropEntry = { ...fileEntry('/x/broken.txt', ''), file: (_done, failed) => failed?.(new Error('gone')) };
    const slow = folder('/x', [broken, fileEntry('/x/ok.txt', 'ok'), fileEntry('/x/late.txt', 'late')]);
    const walked = await walkDropped([slow], {
      now: () => {
        clock += 2_000;
        return clock;
      },
    });
    expect(walked.truncated).toBe(true);
    expect(walked.files.map((file) => file.path)).toEqual(['x/ok.txt']);
  });
});

describe('importing files read on demand', () => {
  const context = { creating: true, nameBlank: true, slugEdited: false, sections: {}, resources: [], source: 'drop' as const };
  it('never reads a file the limits turn away, and a failed or grown read is reported', async () => {
    const huge = vi.fn(async () => new Uint8Array(9 * 1_048_576));
    const result = await importFiles(
      [
        { path: 'photo.png', size: 9 * 1_048_576, read: huge },
        { path: 'SKILL.md', size: 5, read: async () => new TextEncoder().encode('Skill') },
        { path: 'gone.txt', size: 3, read: async () => Promise.reject(new Error('gone')) },
        { path: 'grew.txt', size: 1, read: async () => new TextEncoder().encode('grown') },
      ],
      context,
    );
    expect(huge).not.toHaveBeenCalled();
    expect(result.skipped).toEqual(['photo.png (over 8 MB)', 'gone.txt (read failed)', 'grew.txt (read failed)']);
    expect(result.sections.skill).toBe('Skill');
  });
});
