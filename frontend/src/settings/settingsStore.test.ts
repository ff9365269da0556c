// The settings document: what a stored text loads as and what every change saves.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { memoryArea } from '../test/memoryArea';
import {
  createSettingsStore,
  DEFAULT_WORKTREE_HOUSEKEEPING,
  resolveClaudeSessionLimit,
  resolveWorktreeHousekeeping,
  type HostPlatform,
} from './settingsStore';

afterEach(() => vi.restoreAllMocks());

async function loadedFrom(stored: Record<string, unknown> | string | null, platform: HostPlatform = 'linux') {
  const area = memoryArea(stored === null || typeof stored === 'string' ? stored : JSON.stringify(stored));
  const settings = createSettingsStore({ area, platform });
  await settings.load();
  return { area, settings, saved: () => JSON.parse(area.text ?? '{}') as Record<string, unknown> };
}

describe('loading the settings document', () => {
  it.each([
    ['7.9', 7],
    [7.9, 7],
    [0, 1],
    [99, 20],
    ['', 10],
    ['  ', 10],
    ['abc', 10],
    [null, 10],
    [15, 15],
  ] as const)('a session limit of %j loads as %d', async (stored, loaded) => {
    expect(resolveClaudeSessionLimit(stored)).toBe(loaded);
    const { settings } = await loadedFrom({ claudeSessionLimit: stored });
    expect(settings.get('claudeSessionLimit')).toBe(loaded);
  });

  it.each([
    [0, 1],
    [10000, 8760],
    ['12', 12],
    ['x', 3],
    ['', 3],
    [2.6, 3],
  ] as const)('a housekeeping interval of %j loads as %d', async (stored, loaded) => {
    const { settings } = await loadedFrom({ worktreeHousekeeping: { intervalHours: stored } });
    expect(settings.get('worktreeHousekeeping').intervalHours).toBe(loaded);
  });

  it('takes housekeeping as on only when exactly true, and the excluded repositories trimmed, once each', () => {
    expect(
      resolveWorktreeHousekeeping({ enabled: 'true', excludedRepositories: [' /a ', '/b', '/a', '', 4, '   '], buildFolderIdleHours: '24' }),
    ).toEqual({ ...DEFAULT_WORKTREE_HOUSEKEEPING, buildFolderIdleHours: 24, excludedRepositories: ['/a', '/b'] });
    expect(resolveWorktreeHousekeeping({ enabled: true }).enabled).toBe(true);
    expect(resolveWorktreeHousekeeping('nonsense')).toEqual(DEFAULT_WORKTREE_HOUSEKEEPING);
  });

  it.each([
    ['linux', 'read-only', 'read-only'],
    ['linux', 'yolo', 'workspace-write'],
    ['windows', 'read-only', 'full-access'],
    ['windows', undefined, 'full-access'],
  ] as const)('on %s a stored sandbox mode %s loads as %s', async (platform, stored, loaded) => {
    const { settings } = await loadedFrom({ agentSandboxMode: stored }, platform);
    expect(settings.get('agentSandboxMode')).toBe(loaded);
  });

  it('gives an older document the newer keys at their defaults and saves the keys it does not know', async () => {
    const { settings, saved } = await loadedFrom({ chatEnterToSend: false, someFutureKey: { nested: [1] } });
    expect(settings.get('chatEnterToSend')).toBe(false);
    expect(settings.get('telemetryEnabled')).toBe(true);
    expect(settings.get('completionDisabledLanguages')).toEqual(['markdown', 'plaintext']);
    await settings.set('chatMaxHistoryMessages', 70);
    expect(saved()).toMatchObject({ chatEnterToSend: false, someFutureKey: { nested: [1] }, chatMaxHistoryMessages: 70, telemetryEnabled: true });
  });

  it.each([
    ['nothing stored', null],
    ['a text that is no JSON', '{"chatEnterToSend": fal'],
    ['a list', '[1,2]'],
  ])('with %s the defaults stay, silently', async (_name, stored) => {
    const warn = vi.spyOn(console, 'warn');
    const error = vi.spyOn(console, 'error');
    const { settings } = await loadedFrom(stored);
    expect(settings.get('chatEnterToSend')).toBe(true);
    expect(settings.store.getState().isLoading).toBe(false);
    expect(warn).not.toHaveBeenCalled();
    expect(error).not.toHaveBeenCalled();
  });

  it('keeps the defaults when the read fails', async () => {
    const area = memoryArea(JSON.stringify({ chatEnterToSend: false }));
    area.failReads = true;
    const settings = createSettingsStore({ area, platform: 'linux' });
    expect(settings.store.getState().isLoading).toBe(true);
    await settings.load();
    expect(settings.get('chatEnterToSend')).toBe(true);
    expect(settings.store.getState().isLoading).toBe(false);
  });
});

describe('changing settings', () => {
  it('saves the whole document on every change, and keeps the value when the save fails', async () => {
    const { area, settings, saved } = await loadedFrom({ chatMaxHistoryMessages: 30 });
    await settings.update({ editorTabSize: 4, editorWordWrap: false });
    expect(area.writes).toHaveLength(1);
    expect(saved()).toMatchObject({ chatMaxHistoryMessages: 30, editorTabSize: 4, editorWordWrap: false, chatDefaultModel: 'arcee-ai/trinity-large-thinking' });

    area.failWrites = true;
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await settings.set('editorFontSize', 20);
    expect(error).toHaveBeenCalledWith('Failed to save app settings:', 'disk full');
    expect(settings.get('editorFontSize')).toBe(20);
    area.failWrites = false;
    await settings.set('editorTabSize', 8);
    expect(saved()).toMatchObject({ editorFontSize: 20, editorTabSize: 8 });
  });

  it('keeps a change made while a reload is reading the older text', async () => {
    const { area, settings, saved } = await loadedFrom({ editorTabSize: 2 });
    let release = () => undefined as void;
    const held = new Promise<void>((resolve) => (release = resolve));
    const read = area.read;
    area.read = async () => {
      const text = area.text;
      await held;
      return text;
    };
    const reload = settings.load();
    await settings.set('editorTabSize', 8);
    release();
    await reload;
    area.read = read;
    expect(settings.get('editorTabSize')).toBe(8);
    expect(settings.store.getState().isLoading).toBe(false);
    expect(saved()).toMatchObject({ editorTabSize: 8 });
  });

  it('resets one key or all of them, and tells a changed key by identity', async () => {
    const { settings, saved } = await loadedFrom({ editorFontSize: 20, completionDisabledLanguages: ['markdown', 'plaintext'] });
    expect(settings.isModified('editorFontSize')).toBe(true);
    expect(settings.isModified('editorTabSize')).toBe(false);
    // A list read back never is its default, though it holds the same entries.
    expect(settings.isModified('completionDisabledLanguages')).toBe(true);
    await settings.resetKey('editorFontSize');
    expect(settings.get('editorFontSize')).toBe(14);
    expect(settings.isModified('editorFontSize')).toBe(false);
    await settings.update({ chatEnterToSend: false, claudeMemoryProvisioningByProfile: { p1: { projectId: 'a', branchId: 'b', databaseName: 'c' } } });
    await settings.reset();
    expect(saved()).toMatchObject({ chatEnterToSend: true, claudeMemoryProvisioningByProfile: {}, editorFontSize: 14 });
    expect(settings.getDefault('chatMaxHistoryMessages')).toBe(50);
  });

  it('never writes an LM Studio key left in the document, and moves it only once it is kept elsewhere', async () => {
    const { area, settings } = await loadedFrom({ lmStudioApiKey: 'sk-lm-old', chatEnterToSend: false });
    expect((settings.settings as unknown as Record<string, unknown>).lmStudioApiKey).toBeUndefined();
    await expect(settings.moveLegacyLmStudioKey(async () => Promise.reject(new Error('keyring locked')))).rejects.toThrow('keyring locked');
    expect(area.text).toContain('sk-lm-old');
    const kept: string[] = [];
    expect(await settings.moveLegacyLmStudioKey(async (key) => void kept.push(key))).toBe('sk-lm-old');
    expect(kept).toEqual(['sk-lm-old']);
    expect(area.text).not.toContain('sk-lm-old');
    expect(await settings.moveLegacyLmStudioKey(async (key) => void kept.push(key))).toBeNull();
    await settings.set('editorTabSize', 3);
    expect(area.writes.some((text) => text.includes('sk-lm'))).toBe(false);
  });
});
