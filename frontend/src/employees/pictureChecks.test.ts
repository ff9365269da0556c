import { describe, expect, it } from 'vitest';
import { mebibytesUp, pictureDimensionProblems, pictureFileProblems } from './pictureChecks';

describe('pictureFileProblems', () => {
  it.each([
    ['a PNG within the limit', { name: 'a.png', type: 'image/png', size: 5_242_880 }, []],
    [
      'a 5,300,000-byte PNG, in MiB rounded up',
      { name: 'a.png', type: 'image/png', size: 5_300_000 },
      ['This picture is 5.1 MiB. Employee pictures are up to 5 MiB.'],
    ],
    [
      'one byte over the limit',
      { name: 'a.png', type: 'IMAGE/PNG', size: 5_242_881 },
      ['This picture is 5.1 MiB. Employee pictures are up to 5 MiB.'],
    ],
    [
      'a GIF that is also empty: both listed',
      { name: 'x.gif', type: 'image/gif', size: 0 },
      ['This file is GIF. Employee pictures are PNG, JPEG or WebP.', 'This file is empty. Choose a picture.'],
    ],
    [
      'no extension names the type',
      { name: 'picture', type: 'image/heic', size: 10 },
      ['This file is image/heic. Employee pictures are PNG, JPEG or WebP.'],
    ],
    [
      'neither extension nor type',
      { name: 'picture', type: '', size: 10 },
      ['This file is unknown. Employee pictures are PNG, JPEG or WebP.'],
    ],
  ])('%s', (_label, file, expected) => {
    expect(pictureFileProblems(file)).toEqual(expected);
  });

  it('rounds up at the first decimal', () => {
    expect(mebibytesUp(5_242_881)).toBe('5.1');
    expect(mebibytesUp(5_767_168)).toBe('5.5');
  });
});

describe('pictureDimensionProblems', () => {
  it('shows both lines for a 4000 × 5000 picture', () => {
    expect(pictureDimensionProblems({ width: 4000, height: 5000 })).toEqual([
      'This picture is 20,000,000 pixels. Use a picture with no more than 16,777,216 pixels.',
      'This picture is 4000 × 5000. Use a full-length 2:3 picture with width divided by height between 0.64-0.70.',
    ]);
  });

  it.each([
    ['1000 × 1500', { width: 1000, height: 1500 }, 0],
    ['a ratio of exactly 0.64', { width: 1600, height: 2500 }, 0],
    ['a ratio of exactly 0.70', { width: 1400, height: 2000 }, 0],
    ['too narrow and too wide a ratio', { width: 700, height: 900 }, 2],
  ])('%s', (_label, size, count) => {
    expect(pictureDimensionProblems(size)).toHaveLength(count);
  });

  it.each([null, { width: 0, height: 100 }, { width: 10.5, height: 20 }])('refuses unreadable sizes %#', (size) => {
    expect(pictureDimensionProblems(size)).toEqual([
      'This picture could not be read. Choose a PNG, JPEG or WebP picture.',
    ]);
  });
});
