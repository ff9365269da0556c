// The employee editor's import of 256 dropped files (hidden files, the file-count and size limits,
// path normalising, instruction collisions, each resource encoded and digested), against reading
// the same files' bytes alone.
import { describe } from 'vitest';
import { bench } from './bench';
import { importFiles, type ImportFile } from '../../frontend/src/employees/editorDraft';

const kResourceBytes = 16 * 1024;
const text = (value: string) => new TextEncoder().encode(value);
const resource = (index: number) => {
  const bytes = new Uint8Array(kResourceBytes);
  for (let at = 0; at < bytes.length; ++at) bytes[at] = (index * 31 + at) & 0xff;
  return bytes;
};
const kPaths = (index: number) =>
  index % 17 === 0 ? `assets\\nested\\file-${index}.bin` : index % 29 === 0 ? `assets/../escape-${index}.bin` : `assets/./group-${index % 8}/file-${index}.bin`;

const files: Array<ImportFile & { bytes: Uint8Array }> = [
  { path: 'SKILL.md', bytes: text('---\nname: "researcher"\n---\n# Researcher\n\nFind things.') },
  { path: 'docs/SKILL.md', bytes: text('A second skill file collides.') },
  { path: 'SOUL.md', bytes: text('Be careful.') },
  { path: '.env', bytes: text('SECRET=1') },
  { path: '.skills/research/SKILL.md', bytes: text('A packaged skill.') },
  ...Array.from({ length: 256 }, (_, index) => ({ path: kPaths(index), bytes: resource(index), type: 'application/octet-stream' })),
];
const blobs = files.map((file) => new Blob([file.bytes as BlobPart]));
const context = { creating: true, nameBlank: true, slugEdited: false, sections: {}, resources: [], source: 'drop' as const };

describe('importing 256 dropped files into the employee editor', () => {
  bench("reading the files' bytes alone", async () => {
    let total = 0;
    for (const blob of blobs) total += (await blob.arrayBuffer()).byteLength;
    if (total === 0) throw new Error('nothing read');
  });

  bench('the editor import', async () => {
    const read = await Promise.all(blobs.map(async (blob, index) => ({ ...files[index]!, bytes: new Uint8Array(await blob.arrayBuffer()) })));
    const result = await importFiles(read, context);
    if (result.collisions.length !== 1 || result.resources.length === 0) throw new Error('unexpected import');
  });
});
