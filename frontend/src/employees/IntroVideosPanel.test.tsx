// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { wire } from '../bridge/native';
import { deferred } from '../test/deferred';
import { render, settle } from '../test/render';
import { kMaxCaptionBytes } from './introVideo';
import type { ObjectUrls } from './introVideos';
import { IntroVideosPanel, type IntroVideoDesktop } from './IntroVideosPanel';
import { json, kTestApiBase, scriptedVendor, type Answer, type Route } from './testVendor';

const kRoot = '/organizations/org-1/templates/ada-helper';
const kRecordPath = `${kRoot}/intro-video`;

const video = (id: string, position: number, extra: Record<string, unknown> = {}) => ({
  object_id: id,
  position,
  width: 1080,
  height: 1920,
  shape: '9:16',
  duration_ms: 11_600,
  has_captions: false,
  ...extra,
});
const videos = (count: number) => Array.from({ length: count }, (_, at) => video(`v${at + 1}`, at + 1));
const recordOf = (list: unknown[], draft: unknown = null, max = 3) => json({ data: { videos: list, max_videos: max, draft } });
const readyDraft = (extra: Record<string, unknown> = {}) => ({
  upload_id: 'up-1',
  state: 'ready',
  progress_percent: 100,
  poster_at_ms: 0,
  width: 1080,
  height: 1920,
  captions: { state: 'ready', text: 'WEBVTT\n\n00:00.000 --> 00:02.000\nHello from Ada\n' },
  ...extra,
});

// The shell's script and backend on the page's own document: takes bridge requests, answers them
// through the reply event, and pushes events.
type Handler = (args: Record<string, unknown>) => unknown;
function fakeShell(handlers: Record<string, Handler>) {
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  const all: Record<string, Handler> = { 'plugin:event|listen': () => null, 'plugin:event|unlisten': () => null, ...handlers };
  const onRequest = (event: Event) => {
    event.preventDefault();
    const detail = (event as CustomEvent<string>).detail;
    if (detail === '') return;
    const [id, command, payload] = detail.split(wire.separator) as [string, string, string];
    const args = JSON.parse(payload) as Record<string, unknown>;
    calls.push({ command, args });
    const handler = all[command];
    void (async () => {
      let reply: string;
      try {
        if (handler === undefined) throw `command \`${command}\` is not available yet`;
        reply = `R${JSON.stringify((await handler(args)) ?? null)}`;
      } catch (error) {
        reply = `E${JSON.stringify(error)}`;
      }
      document.dispatchEvent(new CustomEvent(wire.reply, { detail: `${id}${wire.separator}${reply}` }));
    })();
  };
  document.addEventListener(wire.request, onRequest);
  shells.push(() => document.removeEventListener(wire.request, onRequest));
  return {
    calls,
    of: (command: string) => calls.filter((call) => call.command === command).map((call) => call.args),
    push: (event: string, payload: unknown) => document.dispatchEvent(new CustomEvent(wire.event, { detail: JSON.stringify({ event, payload }) })),
  };
}
const shells: (() => void)[] = [];
afterEach(() => {
  for (const remove of shells.splice(0)) remove();
  vi.useRealTimers();
});

function countingUrls() {
  let next = 0;
  const made: string[] = [];
  const revoked: string[] = [];
  const urls: ObjectUrls = {
    create: () => {
      const url = `blob:test/${++next}`;
      made.push(url);
      return url;
    },
    revoke: (url) => void revoked.push(url),
  };
  return { urls, made, revoked };
}

async function panel(routes: Route[], options: { listed?: boolean; active?: boolean; desktop?: Partial<IntroVideoDesktop>; urls?: ObjectUrls } = {}) {
  const vendor = scriptedVendor(routes);
  const view = await render(
    <IntroVideosPanel
      organizationId="org-1"
      slug="ada-helper"
      displayName="Ada"
      site="tavro.example"
      organizationName="Acme"
      listed={options.listed ?? true}
      active={options.active ?? true}
      vendor={{ fetch: vendor.fetch, apiBase: kTestApiBase }}
      desktop={options.desktop ?? { measure: async () => ({ width: 1080, height: 1920, durationMs: 12_000 }) }}
      objectUrls={options.urls ?? countingUrls().urls}
    />,
  );
  await settle();
  await settle();
  return { vendor, view };
}

const text = () => document.body.textContent ?? '';
const button = (name: string, within: ParentNode = document.body) =>
  [...within.querySelectorAll('button')].find((candidate) => candidate.textContent === name) as HTMLButtonElement | undefined;
const item = (id: string) => document.body.querySelector(`[data-video="${id}"]`) as HTMLElement;
const click = async (target: HTMLElement | undefined) => {
  expect(target).toBeDefined();
  await act(async () => target!.click());
  await settle();
  await settle();
};
const sentTo = (vendor: { sent: Request[] }, method: string, path: string) =>
  vendor.sent.filter((request) => request.method === method && new URL(request.url).pathname === path);

beforeEach(() => {
  document.body.innerHTML = '';
});

describe('the limit and the blocked draft', () => {
  it('disables "Add a video" at the limit but lets a published video be replaced and its replacement published', async () => {
    const shell = fakeShell({ 'plugin:dialog|open': () => null });
    const { vendor } = await panel([
      { method: 'GET', path: kRecordPath, answers: [recordOf(videos(3), readyDraft({ replaces_video_id: 'v2' }))] },
      { method: 'POST', path: `${kRecordPath}/draft/publish`, answers: [recordOf(videos(3))] },
    ]);
    expect(button('Add a video')?.disabled).toBe(true);
    expect(text()).toContain('This Employee has the most intro videos Tavro allows (3). Remove or replace one.');
    expect(text()).toContain('Publishing replaces video 2.');
    expect(button('Publish video')?.disabled).toBe(false);
    await click(button('Replace', item('v1')));
    expect(shell.of('plugin:dialog|open')).toEqual([{ multiple: false, filters: [{ name: 'Video', extensions: ['mp4', 'mov', 'webm'] }] }]);
    await click(button('Publish video'));
    expect(sentTo(vendor, 'POST', `${kRecordPath}/draft/publish`)).toHaveLength(1);
    expect(text()).toContain('Published. tavro.example shows it within about five minutes.');
  });

  it.each([
    ['adds a video', readyDraft()],
    ['replaces a video no longer published', readyDraft({ replaces_video_id: 'gone' })],
  ])('blocks a draft that %s at the limit', async (_name, draft) => {
    await panel([{ method: 'GET', path: kRecordPath, answers: [recordOf(videos(3), draft)] }]);
    const draftBox = document.body.querySelector('.intro-videos-draft') as HTMLElement;
    expect(draftBox.textContent).toContain('This Employee has the most intro videos Tavro allows (3). Remove or replace one.');
    expect(button('Publish video', draftBox)?.disabled).toBe(true);
  });
});

describe('published videos', () => {
  it('moves a video by sending the whole new order', async () => {
    const { vendor } = await panel(
      [
        { method: 'GET', path: kRecordPath, answers: [recordOf(videos(3))] },
        { method: 'PUT', path: `${kRoot}/intro-videos/order`, answers: [recordOf([video('v2', 1), video('v1', 2), video('v3', 3)])] },
      ],
      { listed: false },
    );
    expect(button('Move earlier', item('v1'))?.disabled).toBe(true);
    expect(button('Move later', item('v3'))?.disabled).toBe(true);
    await click(button('Move later', item('v1')));
    const [order] = sentTo(vendor, 'PUT', `${kRoot}/intro-videos/order`);
    expect(await order?.json()).toEqual({ video_ids: ['v2', 'v1', 'v3'] });
    expect(text()).toContain('Order saved.');
    expect(text()).not.toContain('within about five minutes');
    expect(item('v2').textContent).toContain('Video 1 of 3');
  });

  it('reloads and asks to try again when the order changed elsewhere', async () => {
    const { vendor } = await panel([
      { method: 'GET', path: kRecordPath, answers: [recordOf(videos(2)), recordOf(videos(3))] },
      {
        method: 'PUT',
        path: `${kRoot}/intro-videos/order`,
        answers: [json({ error: 'intro_video_order_mismatch', message: 'The order is stale.' }, 409)],
      },
    ]);
    await click(button('Move earlier', item('v2')));
    expect(sentTo(vendor, 'GET', kRecordPath)).toHaveLength(2);
    expect(text()).toContain('The videos changed somewhere else, so Desktop reloaded them. Try again.');
    expect(item('v3')).not.toBeNull();
  });

  it('shows a live player with captions fetched as a local address, and none once taken down', async () => {
    const { urls, made } = countingUrls();
    const { vendor } = await panel(
      [
        { method: 'GET', path: kRecordPath, answers: [recordOf([video('v1', 1, { has_captions: true, shape: undefined, width: 1080, height: 1620 })])] },
        { method: 'GET', path: '/publishers/tavro-agent/templates/ada-helper/intro-video/captions', answers: [new Response('WEBVTT\n', { status: 200 })] },
      ],
      { urls },
    );
    const player = item('v1').querySelector('video') as HTMLVideoElement;
    expect(player.getAttribute('aria-label')).toBe('Live intro video, video 1 of 1');
    expect(player.getAttribute('src')).toBe(`${kTestApiBase}/publishers/tavro-agent/templates/ada-helper/intro-video?object_id=v1`);
    expect(player.style.aspectRatio.replace(/\s/g, '')).toBe('1080/1620');
    const [captions] = vendor.sent.filter((request) => request.url.includes('/captions'));
    expect(captions?.headers.get('x-tavro-expected-status')).toBe('404');
    expect(item('v1').querySelector('track')?.getAttribute('src')).toBe(made[0]);
    expect(text()).toContain('1080 × 1620, 12 seconds');
  });

  it('says the videos cannot be shown for a template taken down', async () => {
    await panel([{ method: 'GET', path: kRecordPath, answers: [recordOf(videos(1))] }], { active: false });
    expect(text()).toContain("Tavro took Ada down, so the videos can't be shown.");
    expect(document.body.querySelector('video')).toBeNull();
  });

  it('asks before removing and shows the owner refusal', async () => {
    await panel([
      { method: 'GET', path: kRecordPath, answers: [recordOf(videos(2))] },
      { method: 'DELETE', path: `${kRoot}/intro-videos/v2`, answers: [json({ message: 'nope' }, 403)] },
    ]);
    await click(button('Remove', item('v2')));
    expect(text()).toContain('Remove video 2 from tavro.example?');
    await click(button('Remove video', item('v2')));
    expect(text()).toContain('Only the owner of Acme can change this video.');
  });
});

describe('choosing and checking a file', () => {
  const chosen = (fileName: string, sizeBytes: number) => ({
    'plugin:dialog|open': () => `/videos/${fileName}`,
    employee_media_file_info: () => ({ fileName, sizeBytes }),
  });

  it.each([
    ['a 4:5 video is refused, naming the ratio', { width: 1080, height: 1350, durationMs: 10_000 }, 'This video is 1080 × 1350 (4:5).', false],
    ['a 4.5 s clip counts as 5 s and passes', { width: 1080, height: 1920, durationMs: 4_500 }, 'Publishing', true],
    ['a 4.4 s clip counts as 4 s and is refused', { width: 1080, height: 1920, durationMs: 4_400 }, 'This video is 4 seconds long.', false],
  ])('%s', async (_name, measurement, shown, offered) => {
    fakeShell(chosen('intro.mp4', 12_340_000));
    await panel([{ method: 'GET', path: kRecordPath, answers: [recordOf(videos(1))] }], { desktop: { measure: async () => measurement } });
    await click(button('Add a video'));
    const box = document.body.querySelector('.intro-videos-choice') as HTMLElement;
    expect(box.textContent).toContain(`intro.mp4, 12.3 MB, ${measurement.width} × ${measurement.height}`);
    if (offered) expect(box.textContent).toContain('Uploading adds this as video 2 of 2.');
    else expect(box.textContent).toContain(shown);
    expect(button('Upload video') !== undefined).toBe(offered);
  });

  it('never measures a file of the wrong type', async () => {
    fakeShell(chosen('intro.avi', 0));
    const measure = vi.fn(async () => null);
    await panel([{ method: 'GET', path: kRecordPath, answers: [recordOf([])] }], { desktop: { measure } });
    await click(button('Add a video'));
    expect(text()).toContain('This file is .avi. Employee videos are MP4 or MOV (H.264 or HEVC), or WebM (VP9).');
    expect(text()).toContain('This file is empty. Choose a video.');
    expect(measure).not.toHaveBeenCalled();
    expect(button('Upload video')).toBeUndefined();
  });

  it('gives the hidden-player probe up after 15 s and still offers the upload', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    fakeShell(chosen('intro.webm', 9_000_000));
    const vendor = scriptedVendor([{ method: 'GET', path: kRecordPath, answers: [recordOf([], { upload_id: 'old', state: 'refused' })] }]);
    await render(
      <IntroVideosPanel
        organizationId="org-1"
        slug="ada-helper"
        displayName="Ada"
        site="tavro.example"
        listed
        active
        vendor={{ fetch: vendor.fetch, apiBase: kTestApiBase }}
      />,
    );
    const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
    await advance(0);
    await act(async () => button('Add a video')!.click());
    await advance(14_900);
    expect(button('Reading...')).toBeDefined();
    expect(text()).not.toContain('Desktop could not read');
    await advance(100);
    expect(text()).toContain("intro.webm, 9 MB");
    expect(text()).toContain("Desktop could not read this video's size and length. Vorn checks them after the upload.");
    expect(text()).toContain('An Employee has one draft at a time. Uploading replaces the current draft.');
    expect(button('Upload video')).toBeDefined();
  });
});

describe('uploading', () => {
  const kTicket = { upload_id: 'up-9', upload_url: 'https://storage.vendor.test/put/9', method: 'PUT', headers: { 'content-type': 'video/mp4' } };

  async function readyToUpload(send: Handler, extra: Record<string, Handler> = {}, routes: Route[] = []) {
    const shell = fakeShell({
      'plugin:dialog|open': () => '/videos/intro.mp4',
      employee_media_file_info: () => ({ fileName: 'intro.mp4', sizeBytes: 1_000 }),
      employee_media_send_intro_video: send,
      ...extra,
    });
    const setup = await panel([
      ...routes,
      { method: 'GET', path: kRecordPath, answers: [recordOf(videos(1)), recordOf(videos(1), { upload_id: 'up-9', state: 'uploading' })] },
      { method: 'POST', path: `${kRecordPath}/uploads`, answers: [json({ data: kTicket })] },
      { method: 'POST', path: `${kRecordPath}/uploads/up-9/complete`, answers: [recordOf(videos(1), { upload_id: 'up-9', state: 'processing', progress_percent: 7 })] },
    ]);
    await click(button('Replace', item('v1')));
    return { ...setup, shell };
  }

  it('sends the file with the ticket, follows only its own progress, then asks Vorn to check it', async () => {
    const sending = deferred<null>();
    const { vendor, shell } = await readyToUpload(() => sending.promise);
    await click(button('Upload video'));
    const [start] = sentTo(vendor, 'POST', `${kRecordPath}/uploads`);
    expect(await start?.json()).toEqual({ file_name: 'intro.mp4', content_type: 'video/mp4', size_bytes: 1_000, placement: { replace: 'v1' } });
    expect(shell.of('employee_media_send_intro_video')).toEqual([
      { uploadId: 'up-9', path: '/videos/intro.mp4', uploadUrl: kTicket.upload_url, method: 'PUT', headers: kTicket.headers, sizeBytes: 1_000 },
    ]);
    await act(async () => {
      shell.push('employee-media://upload-progress', { uploadId: 'up-9', sentBytes: 257, totalBytes: 1_000 });
      shell.push('employee-media://upload-progress', { uploadId: 'up-other', sentBytes: 900, totalBytes: 1_000 });
    });
    expect(text()).toContain('Sending the video...');
    expect(text()).toContain('25%');
    expect(text()).not.toContain('90%');
    await act(async () => sending.resolve(null));
    await settle();
    await settle();
    expect(sentTo(vendor, 'POST', `${kRecordPath}/uploads/up-9/complete`)).toHaveLength(1);
    expect(text()).toContain('Vorn is checking and preparing the video...');
    expect(text()).toContain('7%');
    expect(document.body.querySelector('.intro-videos-choice')).toBeNull();
    expect(shell.of('plugin:event|unlisten')).toEqual([{ event: 'employee-media://upload-progress' }]);
  });

  it('cancels the remembered upload; the failed send is shown and the record read again', async () => {
    const sending = deferred<null>();
    const { vendor, shell } = await readyToUpload(() => sending.promise, {
      employee_media_cancel_intro_video: () => {
        sending.reject('The upload was cancelled.');
        return null;
      },
    });
    await click(button('Upload video'));
    await click(button('Cancel upload'));
    expect(shell.of('employee_media_cancel_intro_video')).toEqual([{ uploadId: 'up-9' }]);
    expect(text()).toContain('The upload was cancelled.');
    expect(sentTo(vendor, 'GET', kRecordPath)).toHaveLength(2);
    expect(sentTo(vendor, 'POST', `${kRecordPath}/uploads/up-9/complete`)).toHaveLength(0);
    expect(text()).toContain('An upload was started but not finished. Choose the video again to replace it.');
    expect(button('Add a video')?.disabled).toBe(false);
  });
});

describe('the draft', () => {
  it('reads the record again every 3 s while processing, and stops once ready', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const processing = recordOf([], { upload_id: 'up-1', state: 'processing', progress_percent: 40 });
    const vendor = scriptedVendor([
      { method: 'GET', path: kRecordPath, answers: [processing, processing, recordOf([], readyDraft({ captions: { state: 'ready' } }))] },
      { method: 'GET', path: /\/draft\//, answers: [new Response('x')] },
    ]);
    await render(
      <IntroVideosPanel organizationId="org-1" slug="ada-helper" displayName="Ada" site="tavro.example" listed active vendor={{ fetch: vendor.fetch, apiBase: kTestApiBase }} objectUrls={countingUrls().urls} />,
    );
    const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
    const reads = () => sentTo(vendor, 'GET', kRecordPath).length;
    await advance(0);
    expect(reads()).toBe(1);
    await advance(2_990);
    expect(reads()).toBe(1);
    await advance(10);
    expect(reads()).toBe(2);
    await advance(3_000);
    expect(reads()).toBe(3);
    await advance(9_000);
    expect(reads()).toBe(3);
  });

  it('drops a record read that an answer of the user\'s own action overtook', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const processing = recordOf([], { upload_id: 'up-1', state: 'processing', progress_percent: 40 });
    const late = deferred<Response>();
    const vendor = scriptedVendor([
      { method: 'GET', path: kRecordPath, answers: [processing, () => late.promise] },
      { method: 'DELETE', path: `${kRecordPath}/draft`, answers: [recordOf([])] },
    ]);
    await render(
      <IntroVideosPanel organizationId="org-1" slug="ada-helper" displayName="Ada" site="tavro.example" listed active vendor={{ fetch: vendor.fetch, apiBase: kTestApiBase }} />,
    );
    const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
    await advance(3_000);
    expect(sentTo(vendor, 'GET', kRecordPath)).toHaveLength(2);
    await act(async () => button('Discard draft')!.click());
    await act(async () => button('Discard draft')!.click());
    await advance(0);
    expect(text()).toContain('Draft discarded.');
    await act(async () => late.resolve(processing));
    await advance(0);
    expect(text()).not.toContain('Vorn is checking and preparing the video...');
    expect(text()).toContain('Draft discarded.');
  });

  it('drops a late older read of the draft media and releases its addresses', async () => {
    const { urls, made, revoked } = countingUrls();
    const held = deferred<Response>();
    let videoReads = 0;
    const edited = 'WEBVTT\n\n00:00.000 --> 00:02.000\nHello from Ada Lovelace\n';
    const { vendor, view } = await panel(
      [
        { method: 'GET', path: kRecordPath, answers: [recordOf([], readyDraft())] },
        { method: 'PUT', path: `${kRecordPath}/draft/captions`, answers: [recordOf([], readyDraft({ captions: { state: 'ready', text: edited } }))] },
        { method: 'GET', path: `${kRecordPath}/draft/video`, answers: [() => (++videoReads === 1 ? held.promise : new Response('newer'))] },
        { method: 'GET', path: `${kRecordPath}/draft/poster`, answers: [new Response('still')] },
        { method: 'GET', path: `${kRecordPath}/draft/captions`, answers: [new Response('WEBVTT\n')] },
      ],
      { urls },
    );
    expect(text()).toContain('Loading the draft...');
    expect(text()).toContain('Still at 0:00 (first frame)');
    await typeInto(document.body.querySelector('.intro-videos-cue textarea') as HTMLTextAreaElement, 'Hello from Ada Lovelace');
    await click(button('Save captions'));
    const [save] = sentTo(vendor, 'PUT', `${kRecordPath}/draft/captions`);
    expect(await save?.json()).toEqual({ vtt: edited });
    expect(text()).toContain('Captions saved.');
    expect(videoReads).toBe(2);
    const player = () => document.body.querySelector('.intro-videos-ready video') as HTMLVideoElement;
    const newer = made.slice(0, 3);
    expect(player().getAttribute('src')).toBe(newer[0]);
    expect(player().getAttribute('poster')).toBe(newer[1]);

    await act(async () => held.resolve(new Response('older')));
    await settle();
    await settle();
    const older = made.slice(3);
    expect(older).toHaveLength(3);
    expect(revoked).toEqual(older);
    expect(player().getAttribute('src')).toBe(newer[0]);
    await view.unmount();
    expect(revoked).toEqual([...older, ...newer]);
  });
});

describe('notices and failures', () => {
  it.each([
    ['publish, listed', true, 'POST', `${kRecordPath}/draft/publish`, 'Publish video', 'Published. tavro.example shows it within about five minutes.'],
    ['publish, not listed', false, 'POST', `${kRecordPath}/draft/publish`, 'Publish video', 'Published. tavro.example shows it once it lists Ada.'],
    ['remove, listed', true, 'DELETE', `${kRoot}/intro-videos/v1`, 'Remove video', 'Video removed. tavro.example stops showing it within about five minutes.'],
    ['remove, not listed', false, 'DELETE', `${kRoot}/intro-videos/v1`, 'Remove video', 'Video removed.'],
    ['discard', true, 'DELETE', `${kRecordPath}/draft`, 'Discard draft', 'Draft discarded.'],
  ])('%s', async (_name, listed, method, path, press, notice) => {
    const { vendor } = await panel(
      [
        { method: 'GET', path: kRecordPath, answers: [recordOf(videos(1), readyDraft({ captions: { state: 'ready' } }))] },
        { method, path, answers: [recordOf([])] },
        { method: 'GET', path: /\/draft\//, answers: [new Response('x')] },
      ],
      { listed },
    );
    if (press === 'Remove video') await click(button('Remove', item('v1')));
    if (press === 'Discard draft') await click(button('Discard draft'));
    expect(sentTo(vendor, method, path)).toHaveLength(0);
    await click(button(press));
    expect(sentTo(vendor, method, path)).toHaveLength(1);
    expect(document.body.querySelector('.employees-notice')?.textContent).toBe(notice);
  });

  it('sends the paused frame as the still', async () => {
    const { vendor } = await panel([
      { method: 'GET', path: kRecordPath, answers: [recordOf([], readyDraft())] },
      { method: 'PUT', path: `${kRecordPath}/draft/poster`, answers: [recordOf([], readyDraft({ poster_at_ms: 62_345 }))] },
      { method: 'GET', path: /\/draft\//, answers: [new Response('x')] },
    ]);
    const player = document.body.querySelector('.intro-videos-ready video') as HTMLVideoElement;
    Object.defineProperty(player, 'currentTime', { value: 62.3456, configurable: true });
    await click(button('Use the paused frame as the still'));
    const [still] = sentTo(vendor, 'PUT', `${kRecordPath}/draft/poster`);
    expect(await still?.json()).toEqual({ at_ms: 62_346 });
    expect(text()).toContain('Vorn is preparing the still at 1:02.');
    expect(text()).toContain('Still at 1:02');
    expect(text()).not.toContain('(first frame)');
  });

  it('shows only the error when the first read fails, and a notice when a later one does', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const vendor = scriptedVendor([
      { method: 'GET', path: kRecordPath, answers: [json({ message: 'down' }, 503), recordOf([], { upload_id: 'u', state: 'processing' }), json({}, 500)] },
    ]);
    const element = (
      <IntroVideosPanel organizationId="org-1" slug="ada-helper" displayName="Ada" site="tavro.example" listed active vendor={{ fetch: vendor.fetch, apiBase: kTestApiBase }} />
    );
    const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
    const first = await render(element);
    await advance(0);
    expect(document.body.querySelector('.intro-videos')?.textContent).toBe('Intro videosThe intro video could not be loaded (HTTP 503)');
    await first.unmount();
    await render(element);
    await advance(3_000);
    expect(text()).toContain('The intro video could not be loaded (HTTP 500)');
    expect(text()).toContain('Vorn is checking and preparing the video...');
    // A failed read ends a read too: the next one follows 3 s later.
    await advance(3_000);
    expect(sentTo(vendor, 'GET', kRecordPath)).toHaveLength(4);
  });
});

describe('a host that renders again', () => {
  it('starts no read again when it passes new function objects', async () => {
    const vendor = scriptedVendor([
      { method: 'GET', path: kRecordPath, answers: [recordOf([video('v1', 1, { has_captions: true })], readyDraft())] },
      { method: 'GET', path: /\/draft\/|\/captions$/, answers: [new Response('x')] },
    ]);
    const { revoked } = countingUrls();
    const element = () => {
      const urls = countingUrls().urls;
      return (
        <IntroVideosPanel
          organizationId="org-1"
          slug="ada-helper"
          displayName="Ada"
          site="tavro.example"
          listed
          active
          vendor={{ fetch: (input, init) => vendor.fetch(input, init), apiBase: kTestApiBase }}
          objectUrls={{ create: urls.create, revoke: (url) => void revoked.push(url) }}
        />
      );
    };
    const view = await render(element());
    await settle();
    await settle();
    const reads = () => vendor.sent.length;
    const before = reads();
    expect(before).toBe(5);
    for (let round = 0; round < 3; round += 1) {
      await act(async () => view.root.render(element()));
      await settle();
    }
    expect(reads()).toBe(before);
    expect(revoked).toEqual([]);
  });
});

describe('captions', () => {
  const vttOf = (bytes: number) => {
    const head = 'WEBVTT\n\n00:00.000 --> 00:02.000\n';
    return `${head}${'a'.repeat(bytes - head.length - 1)}\n`;
  };
  async function chooseCaptionFile(content: string) {
    const input = document.body.querySelector('.intro-videos-file input') as HTMLInputElement;
    const file = new File([content], 'captions.vtt', { type: 'text/vtt' });
    Object.defineProperty(input, 'files', { value: [file], configurable: true });
    await act(async () => void input.dispatchEvent(new Event('change', { bubbles: true })));
    await settle();
    await settle();
  }

  it('saves a WebVTT file of 102,400 bytes and refuses one byte more with the size text only', async () => {
    const { vendor } = await panel([
      { method: 'GET', path: kRecordPath, answers: [recordOf([], readyDraft())] },
      { method: 'PUT', path: `${kRecordPath}/draft/captions`, answers: [recordOf([], readyDraft())] },
      { method: 'GET', path: /\/draft\//, answers: [new Response('x')] },
    ]);
    const atLimit = vttOf(kMaxCaptionBytes);
    expect(new TextEncoder().encode(atLimit).length).toBe(102_400);
    await chooseCaptionFile(atLimit);
    const saves = () => sentTo(vendor, 'PUT', `${kRecordPath}/draft/captions`);
    expect(saves()).toHaveLength(1);
    expect(await saves()[0]?.json()).toEqual({ vtt: atLimit });
    expect(text()).toContain('Captions saved.');

    await chooseCaptionFile(vttOf(kMaxCaptionBytes + 1));
    expect(saves()).toHaveLength(1);
    const problems = [...document.body.querySelectorAll('.intro-videos-captions .intro-videos-problems li')].map((line) => line.textContent);
    expect(problems).toEqual(['Captions can be at most 100 KB.']);
    expect(text()).not.toContain('Captions saved.');
  });

  it('refuses a file that is not WebVTT and explains a failed draft', async () => {
    const { vendor } = await panel([
      { method: 'GET', path: kRecordPath, answers: [recordOf([], readyDraft({ captions: { state: 'failed', failure: 'no speech' } }))] },
      { method: 'GET', path: /\/draft\//, answers: [new Response('x')] },
    ]);
    expect(text()).toContain('Vorn could not draft captions: no speech Captions are optional. Publish without them, or choose a WebVTT file.');
    expect(button('Save captions')).toBeUndefined();
    await chooseCaptionFile('WEBVTTX\n\n00:00.000 --> 00:01.000\nhi\n');
    expect(text()).toContain('Captions must be a WebVTT file that starts with WEBVTT.');
    expect(sentTo(vendor, 'PUT', `${kRecordPath}/draft/captions`)).toHaveLength(0);
  });

  it('holds "Publish video" while captions are drafting', async () => {
    await panel([
      { method: 'GET', path: kRecordPath, answers: [recordOf([], readyDraft({ captions: { state: 'drafting' } }))] },
      { method: 'GET', path: /\/draft\//, answers: [new Response('x')] },
    ]);
    expect(text()).toContain('Vorn is drafting captions from the sound track...');
    expect(button('Publish video')?.disabled).toBe(true);
  });
});

async function typeInto(area: HTMLTextAreaElement, value: string) {
  const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!;
  await act(async () => {
    setter.call(area, value);
    area.dispatchEvent(new Event('input', { bubbles: true }));
  });
}
