import { describe, expect, it, vi } from 'vitest';
import { defaultDownloadName, downloadEmployeeFile, type DownloadDeps, type SaveOutcome } from './employeeFiles';

function deps(overrides: Partial<DownloadDeps> = {}) {
  return {
    chooseDestination: vi.fn(async () => '/home/u/report.pdf' as string | null),
    saveTo: vi.fn(async (): Promise<SaveOutcome> => ({ outcome: 'saved', status: null })),
    log: vi.fn(),
    ...overrides,
  };
}

describe('defaultDownloadName', () => {
  it.each([
    ['reports/q1.pdf', 'q1.pdf'],
    ['a\\b\\ c.txt ', 'c.txt'],
    ['..\\', 'download'],
    ['..', 'download'],
    ['dir/.', 'download'],
    ['', 'download'],
  ])('%j → %j', (name, expected) => {
    expect(defaultDownloadName(name)).toBe(expected);
  });
});

describe('downloadEmployeeFile', () => {
  it('has the backend save the file at the chosen path', async () => {
    const d = deps();
    await expect(downloadEmployeeFile(d, { deploymentId: 'dep-1', fileId: 'f1', name: 'out/report.pdf' })).resolves.toEqual({
      kind: 'saved',
      path: '/home/u/report.pdf',
    });
    expect(d.chooseDestination).toHaveBeenCalledWith('report.pdf');
    expect(d.saveTo).toHaveBeenCalledWith('dep-1', 'f1', '/home/u/report.pdf');
  });

  it.each([
    [{ outcome: 'expired', status: null }, 'This download link has expired. Please try again for a new link.'],
    [{ outcome: 'too_large', status: null }, 'This file is too large to download here.'],
    [{ outcome: 'failed', status: 403 }, "Only the Employee's owner can download this file."],
    [{ outcome: 'failed', status: 404 }, 'This file or download link is no longer available. Please try again for a new link.'],
    [{ outcome: 'failed', status: 410 }, 'This file or download link is no longer available. Please try again for a new link.'],
    [{ outcome: 'failed', status: 409 }, 'This file is still being checked. Please try again in a moment.'],
    [{ outcome: 'failed', status: 429 }, "You've reached your download limit for now. Please try again in a minute."],
    [{ outcome: 'failed', status: 500 }, "I couldn't download this file. Please try again."],
    [{ outcome: 'failed', status: 0 }, "I couldn't download this file. Please try again."],
  ] as [SaveOutcome, string][])('maps %j to its text', async (outcome, message) => {
    const d = deps({ saveTo: vi.fn(async () => outcome) });
    await expect(downloadEmployeeFile(d, { deploymentId: 'd', fileId: 'f', name: 'x' })).resolves.toEqual({ kind: 'error', message });
  });

  it('ends silently when the dialog is cancelled, asking the backend for nothing', async () => {
    const cancelled = deps({ chooseDestination: vi.fn(async () => null) });
    await expect(downloadEmployeeFile(cancelled, { deploymentId: 'd', fileId: 'f', name: 'x' })).resolves.toEqual({ kind: 'cancelled' });
    expect(cancelled.saveTo).not.toHaveBeenCalled();
  });

  it('logs only the error name of a failure', async () => {
    const d = deps({ saveTo: vi.fn(async () => Promise.reject(new TypeError('secret https://files.example/r?sig=1'))) });
    await expect(downloadEmployeeFile(d, { deploymentId: 'd', fileId: 'f', name: 'x' })).resolves.toEqual({
      kind: 'error',
      message: "I couldn't download this file. Please try again.",
    });
    expect(d.log).toHaveBeenCalledWith('[employee-files] download failed:', 'TypeError');
  });
});
