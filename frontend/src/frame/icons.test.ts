// Every icon goes through the frame's one set, so a screen never picks a shape, a size or a stroke of
// its own, and the icon library is named in one place.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { describe, expect, it } from 'vitest';

const kSrc = path.resolve(import.meta.dirname, '..');

function sourceFiles(folder: string): string[] {
  return readdirSync(folder).flatMap((name) => {
    const full = path.join(folder, name);
    if (statSync(full).isDirectory()) return sourceFiles(full);
    return /\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name) ? [full] : [];
  });
}

// The modules a source names in an import, static or lazy, re-exports included.
export function importedModules(source: string): string[] {
  const found = [...source.matchAll(/\b(?:from|import)\s*\(?\s*['"]([^'"]+)['"]/g)].map((match) => match[1] as string);
  return [...new Set(found)];
}

describe('the icon set', () => {
  it.each([
    ['a named import', "import { Bot, type LucideIcon } from 'lucide-react';", ['lucide-react']],
    ['a lazy import', "const icons = await import('lucide-react');", ['lucide-react']],
    ['a re-export', "export { Bot } from 'lucide-react';", ['lucide-react']],
    ['one of its icons by path', "import Bot from 'lucide-react/dist/esm/icons/bot';", ['lucide-react/dist/esm/icons/bot']],
    ['the frame\'s set', "import { Icon } from '../frame/icons';", ['../frame/icons']],
  ])('the reader finds %s', (_name, source, expected) => {
    expect(importedModules(source)).toEqual(expected);
  });

  it('only frame/icons.tsx imports the icon library', () => {
    const importers = sourceFiles(kSrc)
      .filter((file) => importedModules(readFileSync(file, 'utf8')).some((name) => name === 'lucide-react' || name.startsWith('lucide-react/')))
      .map((file) => path.relative(kSrc, file));
    expect(importers).toEqual(['frame/icons.tsx']);
  });
});
