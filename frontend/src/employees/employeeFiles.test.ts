import { describe, expect, it, vi } from 'vitest';
import { defaultDownloadName, downloadEmployeeFile, type DownloadDeps } from './employeeFiles';

const kNow = Date.parse('2026-03-01T10:00:00Z');

function deps(overrides: Partial<DownloadDeps> = {}) {
  const all = {
    chooseDestination: vi.fn(async () => '/home/u/report.pdf' as string | null),
    requestLink: vi.fn(async () => ({ url: 'https://files.example/r?sig=1', expiresAt: '2026-03-01T10:05:00Z' }) as never),
    fetchLink: vi.fn(async () => ({ status: 200, bytes: new Uint8Array([104, 105]) })),
    writeBase64: vi.fn(async () => {}),
    now: () => kNow,
    log: vi.fn(),
    ...overrides,
  };
  return all;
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
  it('saves the fetched bytes at the chosen path', async () => {
    const d = deps();
    await expect(downloadEmployeeFile(d, { deploymentId: 'dep-1', fileId: 'f1', name: 'out/report.pdf' })).resolves.toEqual({
      kind: 'saved',
      path: '/home/u/report.pdf',
    });
    expect(d.chooseDestination).toHaveBeenCalledWith('report.pdf');
    expect(d.writeBase64).toHaveBeenCalledWith('/home/u/report.pdf', 'aGk=');
  });

  it('never fetches an expired link', async () => {
    const d = deps({ requestLink: vi.fn(async () => ({ url: 'https://files.example/r', expiresAt: '2026-03-01T09:59:59Z' })) });
    await expect(downloadEmployeeFile(d, { deploymentId: 'dep-1', fileId: 'f1', name: 'x' })).resolves.toEqual({
      kind: 'error',
      message: 'This download link has expired. Please try again for a new link.',
    });
    expect(d.fetchLink).not.toHaveBeenCalled();
  });

  it.each([
    [403, "Only the Employee's owner can download this file."],
    [410, 'This file or download link is no longer available. Please try again for a new link.'],
    [409, 'This file is still being checked. Please try again in a moment.'],
    [429, "You've reached your download limit for now. Please try again in a minute."],
    [500, "I couldn't download this file. Please try again."],
  ])('maps a link refusal %i', async (status, message) => {
    const d = deps({ requestLink: vi.fn(async () => ({ status })) });
    await expect(downloadEmployeeFile(d, { deploymentId: 'd', fileId: 'f', name: 'x' })).resolves.toEqual({ kind: 'error', message });
  });

  it('ends silently when the dialog is cancelled, and refuses a link that is not http(s)', async () => {
    const cancelled = deps({ chooseDestination: vi.fn(async () => null) });
    await expect(downloadEmployeeFile(cancelled, { deploymentId: 'd', fileId: 'f', name: 'x' })).resolves.toEqual({ kind: 'cancelled' });
    expect(cancelled.requestLink).not.toHaveBeenCalled();
    const file = deps({ requestLink: vi.fn(async () => ({ url: 'file:///etc/passwd', expiresAt: '2026-03-01T10:05:00Z' })) });
    await expect(downloadEmployeeFile(file, { deploymentId: 'd', fileId: 'f', name: 'x' })).resolves.toMatchObject({ kind: 'error' });
    expect(file.fetchLink).not.toHaveBeenCalled();
  });

  it('logs only the error name of a failure', async () => {
    const d = deps({ fetchLink: vi.fn(async () => Promise.reject(new TypeError('secret https://files.example/r?sig=1'))) });
    await downloadEmployeeFile(d, { deploymentId: 'd', fileId: 'f', name: 'x' });
    expect(d.log).toHaveBeenCalledWith('[employee-files] download failed:', 'TypeError');
  });
});
