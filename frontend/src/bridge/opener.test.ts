// @vitest-environment happy-dom
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { createFakeNative, type FakeNative } from '../test/fakeNative';

const native = vi.hoisted(() => ({ current: undefined as unknown as FakeNative }));
vi.mock('./native', async () => (await import('../test/fakeNative')).fakeNativeModule(native));

const { openUrl, revealItemInDir } = await import('./opener');

beforeEach(() => {
  native.current = createFakeNative();
});

describe('openUrl', () => {
  it('names the application only when one is given', async () => {
    native.current.desktop = true;
    native.current.handlers.set('plugin:opener|open_url', () => null);
    await openUrl('https://tavro.ai');
    await openUrl('https://tavro.ai', 'firefox');
    expect(native.current.invoke.mock.calls).toEqual([
      ['plugin:opener|open_url', { url: 'https://tavro.ai' }],
      ['plugin:opener|open_url', { url: 'https://tavro.ai', with: 'firefox' }],
    ]);
  });

  it('rejects with the refusal of the backend unchanged', async () => {
    native.current.desktop = true;
    native.current.handlers.set('plugin:opener|open_url', () => {
      throw 'Not allowed to open url file:///etc/passwd with firefox';
    });
    await expect(openUrl('file:///etc/passwd', 'firefox')).rejects.toBe(
      'Not allowed to open url file:///etc/passwd with firefox',
    );
  });

  it('opens a new browser tab outside the desktop', async () => {
    const open = vi.spyOn(window, 'open').mockReturnValue(null);
    await openUrl('https://tavro.ai', 'firefox');
    expect(open).toHaveBeenCalledWith('https://tavro.ai', '_blank', 'noopener,noreferrer');
    expect(native.current.invoke).not.toHaveBeenCalled();
    open.mockRestore();
  });
});

describe('revealItemInDir', () => {
  it('sends one path or several as a list', async () => {
    native.current.desktop = true;
    native.current.handlers.set('plugin:opener|reveal_item_in_dir', () => null);
    await revealItemInDir('/home/ana/report.pdf');
    await revealItemInDir(['/home/ana/a.txt', '/home/ana/b.txt']);
    expect(native.current.invoke.mock.calls).toEqual([
      ['plugin:opener|reveal_item_in_dir', { paths: ['/home/ana/report.pdf'] }],
      ['plugin:opener|reveal_item_in_dir', { paths: ['/home/ana/a.txt', '/home/ana/b.txt'] }],
    ]);
  });

  it('needs the desktop', async () => {
    await expect(revealItemInDir('/home/ana/report.pdf')).rejects.toBe('Showing a file in its folder needs the desktop runtime.');
  });
});
