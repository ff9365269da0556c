import { chordFromEvent, isSequencePrefix, sequencesEqual, type KeyChord, type KeyEventLike } from './chord';
import type { KeybindingStore, TerminalFocus } from './keybindingStore';

export type MatchResult = { kind: 'none' } | { kind: 'pending' } | { kind: 'matched'; action: string };

export interface Matcher {
  handle: (event: KeyEventLike) => MatchResult;
  clear: () => void;
}

// How long the first chord of a two-chord sequence waits for the second.
export const kChordTimeoutMs = 1500;

const kNone: MatchResult = { kind: 'none' };

export function createMatcher(
  store: KeybindingStore,
  actions: readonly string[],
  terminalFocus: () => TerminalFocus,
): Matcher {
  let prefix: KeyChord[] = [];
  let timer: ReturnType<typeof setTimeout> | undefined;

  const clear = () => {
    prefix = [];
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
  };

  return {
    clear,
    handle: (event) => {
      const { platform, effectiveBindings } = store.getState();
      const chord = chordFromEvent(event, platform);
      // A modifier pressed on its own is the start of the next chord; letting go of Ctrl and
      // pressing it again between the two chords of a sequence must not drop the first one.
      if (chord === null) return kNone;
      const candidate = [...prefix, chord];
      const terminal = terminalFocus();
      let longer = false;
      for (const action of actions) {
        for (const binding of effectiveBindings(action, terminal)) {
          if (sequencesEqual(binding.sequence, candidate)) {
            clear();
            return { kind: 'matched', action };
          }
          if (binding.sequence.length > candidate.length && isSequencePrefix(candidate, binding.sequence)) longer = true;
        }
      }
      if (!longer) {
        clear();
        return kNone;
      }
      clear();
      prefix = candidate;
      timer = setTimeout(clear, kChordTimeoutMs);
      return { kind: 'pending' };
    },
  };
}
