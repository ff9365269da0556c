import type { SettingsArea } from '../bridge/settings';

// A settings area kept in a variable, with switches to make reads or writes fail.
export function memoryArea(initial: string | null = null) {
  const area = {
    text: initial,
    writes: [] as string[],
    failReads: false,
    failWrites: false,
    read: async () => {
      if (area.failReads) throw 'store file is unreadable';
      return area.text;
    },
    write: async (text: string) => {
      if (area.failWrites) throw 'disk full';
      area.writes.push(text);
      area.text = text;
    },
  };
  return area satisfies SettingsArea;
}
