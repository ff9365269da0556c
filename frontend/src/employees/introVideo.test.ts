import { describe, expect, it, vi } from 'vitest';
import {
  captionProblems,
  measureVideo,
  parseWebVtt,
  progressPercent,
  videoContentType,
  videoFileProblems,
  videoMeasurementProblems,
  writeWebVtt,
} from './introVideo';

describe('video checks', () => {
  it.each([
    ['an MP4', 'intro.MP4', 1000, []],
    ['a file without extension', 'intro', 1000, ['This file is of an unrecognized type. Employee videos are MP4 or MOV (H.264 or HEVC), or WebM (VP9).']],
    ['an AVI', 'intro.avi', 1000, ['This file is .avi. Employee videos are MP4 or MOV (H.264 or HEVC), or WebM (VP9).']],
    ['an empty file', 'intro.mov', 0, ['This file is empty. Choose a video.']],
    ['one byte over', 'intro.webm', 250_000_001, ['This file is 250 MB. Employee videos are up to 250 MB.']],
    ['a large file', 'intro.webm', 312_345_678, ['This file is 312.3 MB. Employee videos are up to 250 MB.']],
  ])('%s', (_label, name, size, expected) => {
    expect(videoFileProblems(name, size)).toEqual(expected);
  });

  it('types files by extension', () => {
    expect(videoContentType('a.mov')).toBe('video/quicktime');
    expect(videoContentType('a.mkv')).toBeUndefined();
  });

  it('refuses 1080 × 1350, naming the reduced ratio 4:5', () => {
    expect(videoMeasurementProblems({ width: 1080, height: 1350, durationMs: 10_000 })).toEqual([
      'This video is 1080 × 1350 (4:5). Employee videos are portrait, from 9:16 (for example 1080 × 1920) to 2:3 (for example 1080 × 1620).',
    ]);
  });

  it.each([
    [4500, []],
    [4400, ['This video is 4 seconds long. Employee videos are 5 to 60 seconds long.']],
    [1200, ['This video is 1 second long. Employee videos are 5 to 60 seconds long.']],
    [60_499, []],
    [60_500, ['This video is 61 seconds long. Employee videos are 5 to 60 seconds long.']],
  ])('a clip of %i ms', (durationMs, expected) => {
    expect(videoMeasurementProblems({ width: 1080, height: 1920, durationMs })).toEqual(expected);
  });

  it('checks the width range', () => {
    expect(videoMeasurementProblems({ width: 400, height: 640, durationMs: 6000 })).toEqual([
      'This video is 400 pixels wide. Employee videos are 480 to 2160 pixels wide.',
    ]);
  });

  it('reports progress in whole percent', () => {
    expect(progressPercent(1, 3)).toBe(33);
    expect(progressPercent(0, 0)).toBe(0);
  });
});

describe('measureVideo', () => {
  function fakePlayer() {
    return { muted: false, preload: '', src: '', removeAttribute: vi.fn(), load: vi.fn() } as unknown as HTMLVideoElement & {
      onloadedmetadata: () => void;
    };
  }

  it('reads the metadata of the hidden player', async () => {
    const player = fakePlayer();
    const measured = measureVideo('asset://intro.mp4', () => player);
    Object.assign(player, { videoWidth: 1080, videoHeight: 1920, duration: 12.3456 });
    player.onloadedmetadata();
    await expect(measured).resolves.toEqual({ width: 1080, height: 1920, durationMs: 12_346 });
    expect(player.muted).toBe(true);
  });

  it('gives up after 15 s', async () => {
    vi.useFakeTimers();
    const measured = measureVideo('asset://intro.mp4', fakePlayer);
    vi.advanceTimersByTime(14_999);
    let done = false;
    void measured.then(() => (done = true));
    await Promise.resolve();
    expect(done).toBe(false);
    vi.advanceTimersByTime(1);
    await expect(measured).resolves.toBeNull();
    vi.useRealTimers();
  });
});

describe('WebVTT', () => {
  it('parses cues after a header with a title, CR LF and a byte-order mark', () => {
    const text = '\uFEFFWEBVTT Intro\r\n\r\nNOTE a note\r\n\r\n1\r\n00:00.000 --> 00:02.000 \r\nHello\r\nthere\r\n\r\n\r\n00:02.000 --> 00:04.000\rBye';
    expect(parseWebVtt(text)).toEqual([
      { timing: '00:00.000 --> 00:02.000', text: 'Hello\nthere' },
      { timing: '00:02.000 --> 00:04.000', text: 'Bye' },
    ]);
  });

  it.each(['WEBVTTX\n\n00:00.000 --> 00:01.000\nA', 'webvtt\n', ' WEBVTT\n', ''])('refuses %j', (text) => {
    expect(parseWebVtt(text)).toBeNull();
  });

  it('accepts a bare header', () => {
    expect(parseWebVtt('WEBVTT')).toEqual([]);
  });

  it('writes cues back with runs of empty lines collapsed and a final line feed', () => {
    const written = writeWebVtt([
      { timing: '00:00.000 --> 00:02.000', text: ' Hello\n\n\nthere ' },
      { timing: '00:02.000 --> 00:04.000', text: 'Bye' },
    ]);
    expect(written).toBe('WEBVTT\n\n00:00.000 --> 00:02.000\nHello\nthere\n\n00:02.000 --> 00:04.000\nBye\n');
    expect(parseWebVtt(written)).toEqual([
      { timing: '00:00.000 --> 00:02.000', text: 'Hello\nthere' },
      { timing: '00:02.000 --> 00:04.000', text: 'Bye' },
    ]);
  });

  it('limits captions to 102,400 bytes, with the size text only', () => {
    const header = 'WEBVTT\n\n';
    expect(captionProblems(header + 'a'.repeat(102_400 - header.length))).toEqual([]);
    expect(captionProblems(header + 'a'.repeat(102_401 - header.length))).toEqual(['Captions can be at most 100 KB.']);
    expect(captionProblems('not captions')).toEqual(['Captions must be a WebVTT file that starts with WEBVTT.']);
  });
});
