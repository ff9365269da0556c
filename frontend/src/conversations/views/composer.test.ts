import { describe, expect, it, vi } from 'vitest';
import { composerKey, createPromptQueue, helpText, matchRank, parseSlash, pushHistory, slashPopup, type ComposerView, type KeyInput } from './composer';

const key = (name: string, mods: Partial<KeyInput> = {}): KeyInput => ({ key: name, shiftKey: false, ctrlKey: false, metaKey: false, altKey: false, ...mods });
const view = (extra: Partial<ComposerView>): ComposerView => ({ text: '', caret: 0, popupSize: 0, history: ['first', 'second', 'newest'], cursor: -1, enterToSend: true, ...extra });
const skill = (commandName: string, displayName = commandName, enabled = true) => ({ slug: commandName, commandName, displayName, enabled });

describe('slash popup', () => {
  it.each([
    ['review', 'review', 0],
    ['review-pr', 'rev', 1],
    ['code-review', 'rev', 7],
    ['prereview', 'rev', 103],
    ['write-release-notes', 'wrn', 200],
    ['write-release-notes-now', 'wrn', 201],
    ['deploy', 'xyz', null],
  ])('%s for "%s" ranks %s', (name, prefix, rank) => expect(matchRank(name, prefix)).toBe(rank));

  it('lists matching skills best first, then the panel commands by name, without a skill shadowing a command', () => {
    const skills = [skill('prereview'), skill('code-review'), skill('review-pr'), skill('hidden-review', 'x', false), skill('clear'), skill('cleanup', 'Review cleanup')];
    const entries = slashPopup('/rev', 'chat', skills);
    expect(entries.map((entry) => entry.name)).toEqual(['cleanup', 'review-pr', 'code-review', 'prereview']);
    expect(slashPopup('/c', 'chat', [skill('clear')]).map((entry) => `${entry.kind}:${entry.name}`)).toEqual(['command:clear', 'command:copy']);
    expect(slashPopup('/c', 'agent', []).map((entry) => entry.name)).toEqual(['copy']);
    expect(slashPopup('/model x', 'chat', [])).toEqual([]);
    expect(slashPopup('/rev', 'chat', skills)[0]?.hint).toBe('<prompt>');
  });

  it('reads a typed command and lists the panel help', () => {
    expect(parseSlash('/model   gpt-4o  ')).toEqual({ name: 'model', args: 'gpt-4o' });
    expect(parseSlash('/help')).toEqual({ name: 'help', args: '' });
    expect(parseSlash('hello')).toBeNull();
    expect(helpText('agent')).not.toContain('/clear');
    expect(helpText('chat').split('\n')).toHaveLength(15);
    expect(helpText('chat').split('\n')[0]).toBe('/model — Switch AI model');
  });
});

describe('composer keys', () => {
  it.each([
    ['Enter sends with Enter-to-send on', key('Enter'), view({ text: 'hi', caret: 2 }), 'submit'],
    ['Shift+Enter breaks the line', key('Enter', { shiftKey: true }), view({ text: 'hi', caret: 2 }), 'none'],
    ['Enter breaks the line with Enter-to-send off', key('Enter'), view({ text: 'hi', caret: 2, enterToSend: false }), 'none'],
    ['Ctrl+Enter sends with Enter-to-send off', key('Enter', { ctrlKey: true }), view({ text: 'hi', caret: 2, enterToSend: false }), 'submit'],
    ['Meta+Enter sends with Enter-to-send off', key('Enter', { metaKey: true }), view({ text: 'hi', caret: 2, enterToSend: false }), 'submit'],
    ['Enter in the popup runs the entry', key('Enter'), view({ text: '/cl', caret: 3, popupSize: 1 }), 'popup-take'],
    ['Escape in the popup empties it', key('Escape'), view({ text: '/cl', caret: 3, popupSize: 1 }), 'popup-clear'],
    ['ArrowUp mid-line moves the caret', key('ArrowUp'), view({ text: 'some text', caret: 4 }), 'none'],
    ['ArrowUp with Shift selects', key('ArrowUp', { shiftKey: true }), view({ text: 'x', caret: 0 }), 'none'],
    ['ArrowUp without history moves the caret', key('ArrowUp'), view({ text: '', history: [] }), 'none'],
    ['ArrowDown not browsing moves the caret', key('ArrowDown'), view({ text: 'abc', caret: 3 }), 'none'],
  ])('%s', (_name, input, state, outcome) => {
    expect(composerKey(input, state, false).kind).toBe(outcome);
  });

  it('browses the history back from position 0 and forward from the end, restoring the typed text', () => {
    const up = composerKey(key('ArrowUp'), view({ text: 'draft', caret: 0 }), false);
    expect(up).toEqual({ kind: 'history', cursor: 0, text: 'newest', saveCurrent: true });
    const further = composerKey(key('ArrowUp'), view({ text: 'newest', caret: 0, cursor: 0 }), false);
    expect(further).toEqual({ kind: 'history', cursor: 1, text: 'second', saveCurrent: false });
    expect(composerKey(key('ArrowUp'), view({ text: 'first', caret: 0, cursor: 2 }), false)).toEqual({ kind: 'history', cursor: 2, text: 'first', saveCurrent: false });
    expect(composerKey(key('ArrowDown'), view({ text: 'second', caret: 3, cursor: 1 }), false).kind).toBe('none');
    expect(composerKey(key('ArrowDown'), view({ text: 'second', caret: 6, cursor: 1 }), false)).toEqual({ kind: 'history', cursor: 0, text: 'newest', saveCurrent: false });
    expect(composerKey(key('ArrowDown'), view({ text: 'newest', caret: 6, cursor: 0 }), false)).toEqual({ kind: 'history-restore' });
  });

  it('completes an entry with a hint on Enter and always on Tab', () => {
    const popup = view({ text: '/mo', caret: 3, popupSize: 2 });
    expect(composerKey(key('Enter'), popup, true)).toEqual({ kind: 'popup-take', complete: true });
    expect(composerKey(key('Tab'), popup, false)).toEqual({ kind: 'popup-take', complete: true });
    expect(composerKey(key('ArrowUp'), popup, false)).toEqual({ kind: 'popup-move', by: -1 });
  });

  it('keeps the newest 200 inputs', () => {
    const full = Array.from({ length: 200 }, (_, index) => `p${index}`);
    const next = pushHistory(full, 'new');
    expect(next).toHaveLength(200);
    expect(next[0]).toBe('p1');
    expect(next.at(-1)).toBe('new');
  });
});

describe('prompt queue', () => {
  it('sends queued prompts in order and drops one whose conversation is no longer shown', () => {
    const log = vi.fn();
    const queue = createPromptQueue(log);
    queue.push('a', 'one');
    queue.push('a', 'two');
    queue.push('b', 'three');
    expect(queue.next('a')).toBe('one');
    expect(queue.next('a')).toBe('two');
    expect(queue.next('a')).toBeNull();
    expect(log).toHaveBeenLastCalledWith('[ChatContent] Skipping queued message — conversation changed');
    expect(queue.size).toBe(0);
    expect(queue.next('a')).toBeNull();
  });

  it('hands a dropped prompt back to its conversation, and an empty one not at all', () => {
    const kept: Array<[string, string]> = [];
    const queue = createPromptQueue(() => undefined, (id, text) => kept.push([id, text]));
    queue.push('a', 'one');
    queue.push('a', '');
    queue.push('b', 'two');
    expect([queue.next('b'), queue.next('b'), queue.next('b')]).toEqual([null, null, 'two']);
    expect(kept).toEqual([['a', 'one']]);
  });
});
