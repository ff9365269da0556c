import { describe, expect, it } from 'vitest';
import { toAssetUrl } from './assets';

describe('toAssetUrl', () => {
  it.each([
    ['/data/recordings/.previews/window-preview-1.png', 'asset://localhost/%2Fdata%2Frecordings%2F.previews%2Fwindow-preview-1.png'],
    ['/tmp/a b#c?d%e', 'asset://localhost/%2Ftmp%2Fa%20b%23c%3Fd%25e'],
    ['/home/ü/x', 'asset://localhost/%2Fhome%2F%C3%BC%2Fx'],
  ])('addresses %s as one component', (path, url) => {
    expect(toAssetUrl(path)).toBe(url);
    expect(decodeURIComponent(url.slice('asset://localhost/'.length))).toBe(path);
  });
});
