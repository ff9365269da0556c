import { describe, expect, it, vi } from 'vitest';
import type { SaveOutcome } from './employeeFiles';
import { downloadChatFile, type FileEffects } from './fileDownloads';

function effects(destination: string | null, outcome: SaveOutcome = { outcome: 'saved', status: null }): FileEffects {
  return { chooseDestination: vi.fn(async () => destination), saveTo: vi.fn(async () => outcome) };
}

describe('a chat file chip download', () => {
  it('has the backend save the file of the employee the message names where the dialog chose', async () => {
    const fx = effects('/tmp/out/report.pdf');
    const outcome = await downloadChatFile({ saveEmployeeFile: vi.fn() }, 'dep-1', { fileId: 'file/1', name: 'reports/report.pdf' }, fx);
    expect(outcome).toEqual({ kind: 'saved', path: '/tmp/out/report.pdf' });
    expect(fx.chooseDestination).toHaveBeenCalledWith('report.pdf');
    expect(fx.saveTo).toHaveBeenCalledWith('dep-1', 'file/1', '/tmp/out/report.pdf');
  });

  it('asks for nothing after a cancelled dialog', async () => {
    const fx = effects(null);
    expect(await downloadChatFile({ saveEmployeeFile: vi.fn() }, 'dep-1', { fileId: 'file-1', name: 'a.txt' }, fx)).toEqual({ kind: 'cancelled' });
    expect(fx.saveTo).not.toHaveBeenCalled();
  });

  it('maps a refused link to its text', async () => {
    const fx = effects('/tmp/out/a.txt', { outcome: 'failed', status: 403 });
    expect(await downloadChatFile({ saveEmployeeFile: vi.fn() }, 'dep-1', { fileId: 'file-1', name: 'a.txt' }, fx)).toEqual({
      kind: 'error',
      message: "Only the Employee's owner can download this file.",
    });
  });
});
