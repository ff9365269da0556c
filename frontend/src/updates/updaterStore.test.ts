import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createUpdaterStore, formatBytes, kCheckIntervalMs, progressLabel, type DownloadEvent, type PendingUpdate, type UpdaterFacility } from './updaterStore';

interface Fake extends UpdaterFacility {
  calls: string[];
  reports: string[];
  acknowledged: string[];
  checkResult: () => Promise<PendingUpdate | null>;
  commands: Record<string, () => Promise<unknown>>;
}

function update(version: string, events: DownloadEvent[] = [{ event: 'Finished' }], failure?: Error): PendingUpdate {
  return {
    version,
    downloadAndInstall: async (onEvent) => {
      for (const event of events) onEvent(event);
      if (failure) throw failure;
    },
  };
}

function fakeFacility(overrides: Partial<Fake> = {}): Fake {
  const fake: Fake = {
    calls: [],
    reports: [],
    acknowledged: [],
    checkResult: async () => null,
    commands: {
      updater_install_preflight: async () => ({ installReady: true, currentAppPath: null, reason: null, remediation: null }),
      updater_pre_install: async () => ({ handleReleased: true, lockedNodePath: null }),
      updater_pre_install_release: async () => null,
    },
    desktop: () => true,
    validationBuild: async () => false,
    invoke: async (command) => {
      fake.calls.push(command);
      return fake.commands[command]!();
    },
    check: () => {
      fake.calls.push('check');
      return fake.checkResult();
    },
    clearBrowsingData: async () => {
      fake.calls.push('clear');
    },
    relaunch: async () => {
      fake.calls.push('relaunch');
    },
    acknowledge: async (title) => {
      fake.calls.push(`ack:${title}`);
      fake.acknowledged.push(title);
    },
    report: (kind) => {
      fake.reports.push(kind);
    },
    now: () => 1000,
    verbose: () => false,
    ...overrides,
  };
  return fake;
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'info').mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('updaterStore', () => {
  it('installs an update found at start-up after the acknowledgement, in the backend order', async () => {
    const fake = fakeFacility({ checkResult: async () => update('3.123.0', [{ event: 'Started', data: { contentLength: 200 } }, { event: 'Progress', data: { chunkLength: 50 } }, { event: 'Finished' }]) });
    const updater = createUpdaterStore(fake);
    await updater.initUpdater();
    expect(fake.calls).toEqual(['check', 'updater_install_preflight', 'ack:Update starting', 'updater_pre_install', 'clear', 'relaunch']);
    expect(updater.get()).toMatchObject({ status: 'installing', progressPercent: 100, totalBytes: 200, downloadedBytes: 50 });
    updater.stop();
  });

  it('a second initUpdater does nothing', async () => {
    const fake = fakeFacility();
    const updater = createUpdaterStore(fake);
    await updater.initUpdater();
    await updater.initUpdater();
    expect(fake.calls.filter((call) => call === 'check')).toHaveLength(1);
    updater.stop();
  });

  it('outside the shell or in a validation build shows unsupported and never checks', async () => {
    for (const overrides of [{ desktop: () => false }, { validationBuild: async () => true }]) {
      const fake = fakeFacility(overrides);
      const updater = createUpdaterStore(fake);
      await updater.initUpdater();
      await updater.checkForUpdates(true);
      expect(updater.get().status).toBe('unsupported');
      expect(fake.calls).not.toContain('check');
    }
  });

  it('an unreachable feed is silent in the background but an error when checked by hand', async () => {
    const fake = fakeFacility({ checkResult: async () => Promise.reject(new Error('error sending request for url (https://x): Connection refused')) });
    const updater = createUpdaterStore(fake);
    await updater.checkForUpdates(false);
    expect(updater.get()).toMatchObject({ status: 'idle', error: null });
    expect(fake.reports).toEqual([]);
    await updater.checkForUpdates(true);
    expect(updater.get().status).toBe('error');
    expect(updater.get().error).toContain('Connection refused');
    expect(fake.reports).toEqual(['updater.check']);
    fake.checkResult = async () => Promise.reject(new Error('update manifest: invalid version x'));
    await updater.checkForUpdates(false);
    expect(updater.get()).toMatchObject({ status: 'error', error: 'update manifest: invalid version x' });
  });

  it('the timer checks every 15 minutes, not while downloading, and only announces', async () => {
    let release: () => void = () => {};
    const held = new Promise<void>((done) => (release = done));
    const fake = fakeFacility();
    const updater = createUpdaterStore(fake);
    await updater.initUpdater();
    expect(updater.get().status).toBe('up_to_date');
    fake.checkResult = async () => ({ version: '3.124.0', downloadAndInstall: () => held });
    await vi.advanceTimersByTimeAsync(kCheckIntervalMs);
    expect(updater.get()).toMatchObject({ status: 'available', availableVersion: '3.124.0' });
    expect(fake.calls).not.toContain('updater_pre_install');
    const installing = updater.installAvailableUpdate();
    await vi.advanceTimersByTimeAsync(0);
    expect(updater.get().status).toBe('downloading');
    const checks = fake.calls.filter((call) => call === 'check').length;
    await vi.advanceTimersByTimeAsync(kCheckIntervalMs * 2);
    expect(fake.calls.filter((call) => call === 'check')).toHaveLength(checks);
    release();
    await installing;
    updater.stop();
  });

  it('an install without a pending update ends in the error text', async () => {
    const updater = createUpdaterStore(fakeFacility());
    await updater.installAvailableUpdate();
    expect(updater.get()).toMatchObject({ status: 'error', error: 'No pending update found. Try checking again.' });
  });

  it('a failed preflight call goes on with the install; a refusing preflight stops it', async () => {
    const fake = fakeFacility({ checkResult: async () => update('3.123.0') });
    fake.commands.updater_install_preflight = async () => Promise.reject(new Error('command failed'));
    const updater = createUpdaterStore(fake);
    await updater.checkForUpdates(true);
    await updater.installAvailableUpdate();
    expect(fake.calls).toContain('relaunch');
    expect(fake.reports).toEqual(['updater.install_preflight']);

    const refusing = fakeFacility({ checkResult: async () => update('3.123.0') });
    refusing.commands.updater_install_preflight = async () => ({ installReady: false, currentAppPath: '/x', reason: 'read-only', remediation: 'Move Tavro first.' });
    const blocked = createUpdaterStore(refusing);
    await blocked.checkForUpdates(true);
    await blocked.installAvailableUpdate();
    expect(blocked.get()).toMatchObject({ status: 'error', error: 'Move Tavro first.' });
    expect(refusing.calls).not.toContain('updater_pre_install');
  });

  it('a failed install ends in error and releases the backend; a failed pre-install does not stop it', async () => {
    const fake = fakeFacility({ checkResult: async () => update('3.123.0', [{ event: 'Started', data: { contentLength: 10 } }], new Error('update signature does not verify')) });
    fake.commands.updater_pre_install = async () => ({ handleReleased: false, lockedNodePath: '/opt/node' });
    const updater = createUpdaterStore(fake);
    await updater.checkForUpdates(true);
    await updater.installAvailableUpdate();
    expect(updater.get()).toMatchObject({ status: 'error', error: 'update signature does not verify' });
    expect(fake.calls.slice(-2)).toEqual(['updater_pre_install', 'updater_pre_install_release']);
    expect(fake.reports).toEqual(['updater.pre_install_handle_lock', 'updater.install']);
    expect(fake.calls).not.toContain('relaunch');

    fake.commands.updater_pre_install = async () => Promise.reject(new Error('not available'));
    fake.commands.updater_pre_install_release = async () => Promise.reject(new Error('gone'));
    fake.checkResult = async () => update('3.123.0');
    await updater.checkForUpdates(true);
    await updater.installAvailableUpdate();
    expect(fake.calls).toContain('relaunch');
    expect(fake.reports).toContain('updater.pre_install');
  });

  it('progress without a length stays at 0 until Finished', async () => {
    const seen: number[] = [];
    const fake = fakeFacility({
      checkResult: async () => ({
        version: '3.123.0',
        downloadAndInstall: async (onEvent) => {
          onEvent({ event: 'Started', data: { contentLength: null } });
          onEvent({ event: 'Progress', data: { chunkLength: 10 } });
          seen.push(updater.get().progressPercent);
          onEvent({ event: 'Finished' });
          seen.push(updater.get().progressPercent);
        },
      }),
    });
    const updater = createUpdaterStore(fake);
    await updater.checkForUpdates(true);
    await updater.installAvailableUpdate();
    expect(seen).toEqual([0, 100]);
  });
});

describe('progress texts', () => {
  it.each([
    [0, 'Warming up...'],
    [14, 'Warming up...'],
    [15, 'Downloading fresh pixels...'],
    [57, 'Installing awesomeness...'],
    [99, 'Finalizing magic...'],
    [100, '99% done...'],
  ])('%i%% reads %s', (percent, text) => expect(progressLabel(percent)).toBe(text));

  it.each([
    [0, '0 B'],
    [512, '512.0 B'],
    [1536, '1.5 KB'],
    [5 * 1024 * 1024, '5.0 MB'],
    [3 * 1024 ** 3, '3.0 GB'],
  ])('%i bytes read %s', (count, text) => expect(formatBytes(count)).toBe(text));
});
