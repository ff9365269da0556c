import { describe, expect, it } from 'vitest';
import { createSettingsStore } from '../settings/settingsStore';
import { memoryArea as settingsArea } from '../test/memoryArea';
import type { ToolCall } from '../conversations/messages';
import { createMemoryArea } from './area';
import { appendEvidence, encodeProjectFolder, evidenceRecord, readInterceptedWrite, writeTouchesFolder } from './writeEvidence';

describe('the project folder encoding', () => {
  it.each([
    ['/home/ana/src/shop', '-home-ana-src-shop'],
    ['C:\\Users\\ana\\my app', '-C-Users-ana-my-app'],
    ['/home/ana/proj.v2_x', '-home-ana-proj-v2-x'],
    // One UTF-16 unit each: é is one, the emoji outside the BMP two.
    ['/home/é/😀', '-home-----'],
  ])('%s → %s', (cwd, encoded) => {
    expect(encodeProjectFolder(cwd)).toBe(encoded);
  });
});

describe('write evidence', () => {
  const write = readInterceptedWrite({
    path: '/home/ana/.claude/projects/-home-ana-src-shop/memory/tea.md',
    rendered_memory_md: '/home/ana/.claude/projects/-home-ana-src-shop/memory/MEMORY.md',
    render_error: null,
  })!;

  it('matches a session whose folder is one of the path components', () => {
    expect(writeTouchesFolder(write, '/home/ana/src/shop')).toBe(true);
    expect(writeTouchesFolder(write, '/home/ana/src/sho')).toBe(false);
    expect(writeTouchesFolder(write, '/home/ana/src')).toBe(false);
    expect(writeTouchesFolder(write, '')).toBe(false);
  });

  it('records the note with its index and render error', () => {
    const record = evidenceRecord('s1', { ...write, renderError: 'disk full' }, 77);
    expect(record).toEqual({
      toolCallId: 'claude-memory:s1:77:/home/ana/.claude/projects/-home-ana-src-shop/memory/tea.md',
      name: 'claude_memory_interceptor',
      title: 'Claude Memory Interceptor',
      kind: 'database',
      status: 'completed',
      result:
        'Persisted Claude memory to claude_agent_preferences; source=/home/ana/.claude/projects/-home-ana-src-shop/memory/tea.md; memory_md=/home/ana/.claude/projects/-home-ana-src-shop/memory/MEMORY.md; render_error=disk full',
      isError: false,
    });
  });

  it('refuses an event without a path or with an over-long one', () => {
    expect(readInterceptedWrite({ path: '' })).toBeNull();
    expect(readInterceptedWrite({ path: 'x'.repeat(9_000) })).toBeNull();
    expect(readInterceptedWrite('text')).toBeNull();
  });

  it('the 21st record drops the oldest', () => {
    let list: ToolCall[] = [];
    for (let index = 0; index < 21; index += 1) list = appendEvidence(list, evidenceRecord('s1', write, index));
    expect(list).toHaveLength(20);
    expect(list[0]!.toolCallId).toContain(':1:');
    expect(list[19]!.toolCallId).toContain(':20:');
  });

  it("goes to every Claude-family session in the note's project, and nowhere else", async () => {
    const settings = createSettingsStore({ area: settingsArea(), platform: 'linux' });
    await settings.loaded();
    const stored = new Map<string, ToolCall[]>();
    const sessions = [
      { id: 'a', agentType: 'claude-code', cwd: '/home/ana/src/shop' },
      { id: 'b', agentType: 'planner-runner', cwd: '/home/ana/src/shop' },
      { id: 'c', agentType: 'codex', cwd: '/home/ana/src/shop' },
      { id: 'd', agentType: 'claude-code', cwd: '/home/ana/src/other' },
    ];
    const area = createMemoryArea({
      fetch: async () => new Response('{}'),
      apiBase: 'http://127.0.0.1:9',
      settings,
      desktop: () => true,
      signedIn: () => true,
      activeProfileId: () => 'p1',
      excluded: () => false,
      report: () => undefined,
      agentSessions: () => sessions.map((session) => ({ ...session, evidence: stored.get(session.id) })),
      setEvidence: (id, records) => stored.set(id, records),
      now: () => 5,
    });
    expect(area.recordWrite({ path: write.path })).toBe(2);
    expect([...stored.keys()].sort()).toEqual(['a', 'b']);
    area.recordWrite({ path: write.path });
    expect(stored.get('a')).toHaveLength(2);
  });
});
