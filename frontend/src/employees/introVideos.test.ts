import { describe, expect, it } from 'vitest';
import { json, kTestApiBase, scriptedVendor } from './testVendor';
import {
  clockText,
  createIntroVideoService,
  draftBlocked,
  movedOrder,
  needsReread,
  placementLine,
  publishedVideos,
  readIntroVideoRecord,
  type Placement,
} from './introVideos';
import { EmployeeMediaError, mediaError, mediaFailureText } from './mediaErrors';

const video = (id: string, position: number) => ({ object_id: id, position, width: 1080, height: 1920, duration_ms: 12_000 });
const record = (count: number, max: number, draft: unknown = null) =>
  readIntroVideoRecord({ data: { videos: Array.from({ length: count }, (_, at) => video(`v${at + 1}`, at + 1)), max_videos: max, draft } });

describe('media errors', () => {
  it.each([
    ['a code with its message', 409, { error: 'intro_video_order_mismatch', message: ' Order changed. ', details: { a: 1 } }, 'Order changed.', 'intro_video_order_mismatch', { a: 1 }],
    ['a code in JSON text', 400, '{"error":"bad_size","message":"Too big"}', 'Too big', 'bad_size', null],
    ['a code with a blank message', 400, { error: 'bad_size', message: '  ' }, 'The upload could not start (HTTP 400)', 'bad_size', null],
    ['no code: the message is not taken', 500, { error: 'Server Error', message: 'boom', details: 'x' }, 'The upload could not start (HTTP 500)', null, null],
    ['no status', null, 'not json', 'The upload could not start', null, null],
  ])('%s', (_name, status, body, message, code, details) => {
    const error = mediaError(status, body, 'The upload could not start');
    expect({ message: error.message, code: error.code, details: error.details, status: error.status }).toEqual({ message, code, details, status });
  });

  it.each([
    ['a 403 without a code', new EmployeeMediaError('x', 403), 'Only the owner of Acme can change this video.'],
    ['the owner code', new EmployeeMediaError('x', 400, 'managed_agent_profile_owner_required'), 'Only the owner of Acme can change this video.'],
    ['a 403 with another code', new EmployeeMediaError('Not yours', 403, 'other_code'), 'Not yours'],
    ['a command failure text', new Error('The upload was cancelled.'), 'The upload was cancelled.'],
    ['anything else', 'odd', 'Something went wrong.'],
  ])('shows %s', (_name, error, text) => {
    expect(mediaFailureText(error, 'Acme', 'video')).toBe(text);
  });
});

describe('the record', () => {
  it('sorts by position, defaults captions on, and reads the draft', () => {
    const parsed = readIntroVideoRecord({
      data: {
        videos: [video('b', 2), { ...video('a', 1), has_captions: false, shape: '9:16' }, { position: 3 }],
        max_videos: 3,
        draft: { upload_id: 'u1', state: 'ready', poster_at_ms: 1500, replaces_video_id: 'a', captions: { state: 'drafting' } },
      },
    });
    expect(parsed.videos.map((item) => [item.id, item.hasCaptions, item.shape])).toEqual([
      ['a', false, '9:16'],
      ['b', true, null],
    ]);
    expect(parsed.draft).toMatchObject({ uploadId: 'u1', state: 'ready', posterAtMs: 1500, replacesVideoId: 'a', captions: { state: 'drafting', text: null } });
  });

  it('builds the media addresses on the API base with the encoded slug and object id', () => {
    const [first] = publishedVideos(readIntroVideoRecord({ videos: [video('o/1', 1)], max_videos: 3 }), 'https://api.vendor.test/', 'my slug');
    const root = 'https://api.vendor.test/publishers/tavro-agent/templates/my%20slug/intro-video';
    expect([first?.url, first?.posterUrl, first?.captionsUrl]).toEqual([`${root}?object_id=o%2F1`, `${root}/poster?object_id=o%2F1`, `${root}/captions?object_id=o%2F1`]);
  });
});

describe('placement and the limit', () => {
  it.each<[string, number, Placement, string]>([
    ['an add under the limit', 2, 'add', 'Publishing adds this as video 3 of 3.'],
    ['a replace under the limit', 2, { replace: 'v2' }, 'Publishing replaces video 2.'],
    ['an add at the limit', 3, 'add', 'This Employee has the most intro videos Tavro allows (3). Remove or replace one.'],
    ['a replace of a published video at the limit', 3, { replace: 'v3' }, 'Publishing replaces video 3.'],
    ['a replace of a gone video at the limit', 3, { replace: 'gone' }, 'This Employee has the most intro videos Tavro allows (3). Remove or replace one.'],
    ['a replace of a gone video under the limit', 1, { replace: 'gone' }, 'Publishing adds this as video 2 of 2.'],
  ])('%s', (_name, count, placement, line) => {
    expect(placementLine(record(count, 3), placement, 'Publishing')).toBe(line);
    const draft = { upload_id: 'u', state: 'ready', ...(placement === 'add' ? {} : { replaces_video_id: placement.replace }) };
    expect(draftBlocked(record(count, 3, draft))).toBe(line.startsWith('This Employee'));
  });

  it('swaps a video with its neighbour and keeps the whole order', () => {
    expect(movedOrder(record(3, 3), 0, 1)).toEqual(['v2', 'v1', 'v3']);
    expect(movedOrder(record(3, 3), 2, -1)).toEqual(['v1', 'v3', 'v2']);
    expect(movedOrder(record(3, 3), 2, 1)).toBeNull();
  });

  it.each([
    ['processing', { state: 'processing' }, true],
    ['ready, captions drafting', { state: 'ready', captions: { state: 'drafting' } }, true],
    ['ready, captions done', { state: 'ready', captions: { state: 'ready' } }, false],
    ['refused', { state: 'refused' }, false],
  ])('reads again while %s', (_name, draft, again) => {
    expect(needsReread(record(0, 3, { upload_id: 'u', ...draft }))).toBe(again);
  });

  it('writes still times as m:ss', () => {
    expect([0, 999, 61_500, 600_000].map(clockText)).toEqual(['0:00', '0:00', '1:01', '10:00']);
  });
});

describe('the draft media read', () => {
  const kDraft = '/organizations/org-1/templates/ada-helper/intro-video/draft';
  // A reply of `bytes` bytes in 64 KiB chunks, with no length given.
  const streamed = (bytes: number) =>
    new Response(
      new ReadableStream<Uint8Array>({
        start(controller) {
          for (let left = bytes; left > 0; left -= 65_536) controller.enqueue(new Uint8Array(Math.min(left, 65_536)).fill(65));
          controller.close();
        },
      }),
    );
  const urls = () => {
    const made: Blob[] = [];
    return { made, create: (blob: Blob) => (made.push(blob), `blob:${made.length}`), revoke: () => {} };
  };
  const service = (video: Response, poster: Response, captions: Response) =>
    createIntroVideoService({
      fetch: scriptedVendor([
        { method: 'GET', path: `${kDraft}/video`, answers: [video] },
        { method: 'GET', path: `${kDraft}/poster`, answers: [poster] },
        { method: 'GET', path: `${kDraft}/captions`, answers: [captions] },
      ]).fetch,
      apiBase: kTestApiBase,
      organizationId: 'org-1',
      slug: 'ada-helper',
    });

  it('leaves out a failed still and captions that pass their bound, unread past it', async () => {
    const made = urls();
    const media = await service(streamed(70_000), json({}, 404), streamed(1_000_001)).readDraftMedia(made);
    expect(media).toEqual({ videoUrl: 'blob:1', posterUrl: null, captionsUrl: null });
    expect(made.made[0]?.size).toBe(70_000);
  });

  it('keeps captions at their bound as text/vtt', async () => {
    const made = urls();
    const media = await service(new Response('v'), new Response('p'), streamed(1_000_000)).readDraftMedia(made);
    expect(media.captionsUrl).toBe('blob:3');
    expect([made.made[2]?.size, made.made[2]?.type]).toEqual([1_000_000, 'text/vtt']);
  });

  it('fails as a whole only when the video fails', async () => {
    await expect(service(json({}, 500), new Response('p'), new Response('c')).readDraftMedia(urls())).rejects.toThrow(
      'The draft video could not be loaded (HTTP 500)',
    );
  });
});
