import { describe, expect, it, vi } from 'vitest';
import { downloadChatFile, type FileEffects } from './fileDownloads';
import { json, scriptedVendor } from './testVendor';

const kLink = '/publishers/tavro-cloud/deployments/dep-1/files/file%2F1/downloads';

function effects(destination: string | null): FileEffects & { writeBase64: ReturnType<typeof vi.fn> } {
  return {
    chooseDestination: vi.fn(async () => destination),
    fetchLink: vi.fn(async () => ({ status: 200, bytes: new Uint8Array([0, 255, 104, 105]) })),
    writeBase64: vi.fn(async () => {}),
  };
}

describe('a chat file chip download', () => {
  it('asks the employee named by the message for a fresh link and writes the bytes where the dialog chose', async () => {
    const vendor = scriptedVendor([{ method: 'POST', path: kLink, answers: [json({ data: { url: 'https://files.test/r', expires_at: '2999-01-01T00:00:00Z' } })] }]);
    const writes = vi.fn(async () => {});
    const fx = effects('/tmp/out/report.pdf');
    const outcome = await downloadChatFile({ client: vendor.client, writeFileBase64: writes }, 'dep-1', { fileId: 'file/1', name: 'reports/report.pdf' }, fx);
    expect(outcome).toEqual({ kind: 'saved', path: '/tmp/out/report.pdf' });
    expect(fx.chooseDestination).toHaveBeenCalledWith('report.pdf');
    expect(vendor.sent.map((request) => `${request.method} ${new URL(request.url).pathname}`)).toEqual([`POST ${kLink}`]);
    expect(fx.fetchLink).toHaveBeenCalledWith('https://files.test/r');
    expect(fx.writeBase64).toHaveBeenCalledWith('/tmp/out/report.pdf', 'AP9oaQ==');
  });

  it('asks for no link after a cancelled dialog', async () => {
    const vendor = scriptedVendor([]);
    const fx = effects(null);
    expect(await downloadChatFile({ client: vendor.client, writeFileBase64: vi.fn() }, 'dep-1', { fileId: 'file-1', name: 'a.txt' }, fx)).toEqual({ kind: 'cancelled' });
    expect(vendor.sent).toHaveLength(0);
    expect(fx.writeBase64).not.toHaveBeenCalled();
  });

  it('maps the link refusal to its text without fetching', async () => {
    const vendor = scriptedVendor([{ method: 'POST', path: /\/downloads$/, answers: [json({ message: 'nope' }, 403)] }]);
    const fx = effects('/tmp/out/a.txt');
    expect(await downloadChatFile({ client: vendor.client, writeFileBase64: vi.fn() }, 'dep-1', { fileId: 'file-1', name: 'a.txt' }, fx)).toEqual({
      kind: 'error',
      message: "Only the Employee's owner can download this file.",
    });
    expect(fx.fetchLink).not.toHaveBeenCalled();
  });
});
