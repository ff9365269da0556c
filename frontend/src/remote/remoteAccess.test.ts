import { describe, expect, it, vi } from 'vitest';
import {
  loadFolders,
  managedElsewhere,
  managedElsewhereNotice,
  ownerName,
  reportBridgeError,
  statusText,
  toggledFolders,
  type FolderSources,
} from './remoteAccess';

describe('remote access status', () => {
  it('reads the status line from the first matching row', () => {
    const cases: Array<[Parameters<typeof statusText>[0], string]> = [
      [{ state: 'error', detail: 'restart attempt 1/3' }, 'Offline — retrying (1/3)'],
      [{ state: 'running', detail: 'restart attempt 2/3' }, 'Offline — retrying (2/3)'],
      [{ state: 'starting' }, 'Connecting…'],
      [{ state: 'running', detail: 'Connected' }, 'Connected'],
      [{ state: 'degraded' }, 'Offline — reconnecting'],
      [{ state: 'error', detail: 'relay refused' }, 'Error: relay refused'],
      [{ state: 'error' }, 'Error: bridge unavailable'],
      [{ state: 'stopped' }, 'Off'],
    ];
    for (const [status, text] of cases) expect(statusText(status), JSON.stringify(status)).toBe(text);
  });

  it('names the managing profile, or "another profile"', () => {
    const profiles = [{ id: 'p1', displayName: 'Ana' }, { id: 'p2', displayName: '' }];
    expect(managedElsewhere('p1', 'p1')).toBe(false);
    expect(managedElsewhere('p1', null)).toBe(true);
    expect(managedElsewhere(null, 'p1')).toBe(false);
    expect(ownerName('p1', profiles)).toBe('Ana');
    expect(ownerName('p2', profiles)).toBe('another profile');
    expect(managedElsewhereNotice(ownerName('p9', profiles))).toBe(
      'Remote access on this computer is managed by the profile "another profile". Switch to that profile to change pairing or shared folders.',
    );
  });

  it('reports each error event once, with its detail or the fixed text', () => {
    const report = vi.fn();
    reportBridgeError({ state: 'error' }, report);
    reportBridgeError({ state: 'error', detail: 'gone' }, report);
    reportBridgeError({ state: 'running' }, report);
    expect(report.mock.calls).toEqual([
      ['DadodBridgeError', 'Dadod bridge stopped unexpectedly'],
      ['DadodBridgeError', 'gone'],
    ]);
  });
});

describe('remote access folders', () => {
  const sources = (overrides: Partial<FolderSources> = {}): FolderSources => ({
    agentConversations: async () => [{ project_root: '/p/a' }, { agent_cwd: '/p/b' }, { project_root: null, agent_cwd: '/p/a' }, {}],
    terminalDescriptors: async () => [{ cwd: '/p/c' }, { cwd: '' }, { cwd: '/p/b' }],
    externalRoots: async () => ['/p/gone', '/p/d'],
    advertisedRoots: async () => ['/p/d', '/p/gone', '/p/a'],
    isDirectory: async (path) => path !== '/p/gone' && (path !== '/p/c' || Promise.reject(new Error('no'))),
    ...overrides,
  });

  it('offers each existing folder once in first-seen order and selects the advertised ones among them', async () => {
    expect(await loadFolders(sources())).toEqual({ available: ['/p/a', '/p/b', '/p/d'], selected: ['/p/d', '/p/a'] });
    expect((await loadFolders(sources({ advertisedRoots: async () => null }))).selected).toEqual([]);
  });

  it('fails as a whole when a source fails', async () => {
    await expect(loadFolders(sources({ externalRoots: () => Promise.reject(new Error('x')) }))).rejects.toThrow('x');
  });

  it('drops a stale saved root at the next change', async () => {
    const { selected } = await loadFolders(sources());
    expect(toggledFolders(selected, '/p/b', true)).toEqual(['/p/d', '/p/a', '/p/b']);
    expect(toggledFolders(['/p/a', '/p/b', '/p/a'], '/p/a', false)).toEqual(['/p/b']);
  });
});
