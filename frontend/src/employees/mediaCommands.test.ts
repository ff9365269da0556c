import { afterEach, describe, expect, it, vi } from 'vitest';
import { RAW_BODY_MARK, wire } from '../bridge/native';
import { sendIntroVideo, uploadEmployeePicture } from './mediaCommands';

type Seen = { command: string; raw: boolean; payload: string };

// The shell's script and backend in one: takes requests, answers them, and can push events.
function fakeShell(answer: (seen: Seen) => { kind: 'R' | 'E'; value: unknown }) {
  const doc = new EventTarget();
  const seen: Seen[] = [];
  const push = (event: string, payload: unknown) =>
    doc.dispatchEvent(new CustomEvent(wire.event, { detail: JSON.stringify({ event, payload }) }));
  doc.addEventListener(wire.request, (event) => {
    event.preventDefault();
    const detail = (event as CustomEvent<string>).detail;
    if (detail === '') return;
    const first = detail.indexOf(wire.separator);
    const second = detail.indexOf(wire.separator, first + 1);
    const rest = detail.slice(second + 1);
    const call = { command: detail.slice(first + 1, second), raw: rest.startsWith(RAW_BODY_MARK), payload: rest };
    seen.push(call);
    const reply = answer(call);
    setTimeout(() => {
      doc.dispatchEvent(
        new CustomEvent(wire.reply, { detail: `${detail.slice(0, first)}${wire.separator}${reply.kind}${JSON.stringify(reply.value)}` }),
      );
    }, 0);
  });
  vi.stubGlobal('document', doc);
  return { seen, push };
}

afterEach(() => vi.unstubAllGlobals());

const picture = {
  bytes: new Uint8Array([1, 2, 3]),
  fileName: 'Ada é.png',
  contentType: 'image/png',
  profileId: 'p1',
  organizationId: 'org/1',
  templateSlug: 'my slug',
};

describe('uploadEmployeePicture', () => {
  it('sends the bytes as a raw body with the name and slug URI-encoded, and takes "data"', async () => {
    const shell = fakeShell(() => ({ kind: 'R', value: { status: 200, body: '{"data":{"url":"u"}}' } }));
    await expect(uploadEmployeePicture(picture)).resolves.toEqual({ url: 'u' });
    expect(shell.seen).toHaveLength(1);
    expect(shell.seen[0]?.raw).toBe(true);
    const [headers, body] = shell.seen[0]!.payload.slice(1).split(wire.separator);
    const pairs = Object.fromEntries(headers!.split('&').map((pair) => pair.split('=').map(decodeURIComponent)));
    expect(pairs).toEqual({
      'x-file-name': 'Ada%20%C3%A9.png',
      'x-profile-id': 'p1',
      'x-organization-id': 'org/1',
      'x-template-slug': 'my%20slug',
      'x-content-type': 'image/png',
    });
    expect(body).toBe('AQID');
  });

  it('treats a status outside 200-299 as a failure with its body', async () => {
    fakeShell(() => ({ kind: 'R', value: { status: 403, body: '{"error":{"message":"no"}}' } }));
    await expect(uploadEmployeePicture(picture)).rejects.toMatchObject({ status: 403, body: { error: { message: 'no' } } });
  });

  it('passes a refusal of the backend on as its text', async () => {
    fakeShell(() => ({ kind: 'E', value: 'Employee pictures are up to 5 MiB.' }));
    await expect(uploadEmployeePicture(picture)).rejects.toThrow('Employee pictures are up to 5 MiB.');
  });

  it('needs the desktop app', async () => {
    vi.stubGlobal('document', new EventTarget());
    await expect(uploadEmployeePicture(picture)).rejects.toThrow('Uploading needs the Tavro Desktop app.');
  });
});

describe('sendIntroVideo', () => {
  it('hears only its own upload id and stops listening when the send ends', async () => {
    let shell: ReturnType<typeof fakeShell> | undefined;
    shell = fakeShell((call) => {
      if (call.command === 'employee_media_send_intro_video') {
        shell?.push('employee-media://upload-progress', { uploadId: 'other', sentBytes: 5, totalBytes: 10 });
        shell?.push('employee-media://upload-progress', { uploadId: 'up-1', sentBytes: 10, totalBytes: 10 });
      }
      return { kind: 'R', value: null };
    });
    const heard: number[][] = [];
    await sendIntroVideo(
      { uploadId: 'up-1', path: '/v.mp4', uploadUrl: 'https://s/x', method: 'PUT', headers: {}, sizeBytes: 10 },
      (sent, total) => heard.push([sent, total]),
    );
    expect(heard).toEqual([[10, 10]]);
    shell.push('employee-media://upload-progress', { uploadId: 'up-1', sentBytes: 1, totalBytes: 10 });
    expect(heard).toHaveLength(1);
    expect(JSON.parse(shell.seen.find((call) => call.command === 'employee_media_send_intro_video')!.payload)).toEqual({
      uploadId: 'up-1',
      path: '/v.mp4',
      uploadUrl: 'https://s/x',
      method: 'PUT',
      headers: {},
      sizeBytes: 10,
    });
  });

  it('fails with the command text', async () => {
    fakeShell((call) => (call.command === 'employee_media_send_intro_video' ? { kind: 'E', value: 'The upload was cancelled.' } : { kind: 'R', value: null }));
    await expect(
      sendIntroVideo({ uploadId: 'u', path: '/v', uploadUrl: 'https://s', method: 'PUT', headers: {}, sizeBytes: 1 }, () => {}),
    ).rejects.toThrow('The upload was cancelled.');
  });
});
