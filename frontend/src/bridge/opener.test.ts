// @vitest-environment happy-dom
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { createFakeNative, type FakeNative } from '../test/fakeNative';

const native = vi.hoisted(() => ({ current: undefined as unknown as FakeNative }));
vi.mock('./native', async () => (await import('../test/fakeNative')).fakeNativeModule(native));

const { openExternal, openUrl, revealItemInDir } = await import('./opener');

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

describe('openExternal', () => {
  it('opens a pressed link, and tells a refusal in an error dialog besides the log', async () => {
    native.current.desktop = true;
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const shown: unknown[] = [];
    native.current.handlers.set('plugin:dialog|message', (args) => {
      shown.push(args);
      return 'Ok';
    });
    native.current.handlers.set('plugin:opener|open_url', () => null);
    await openExternal('https://tavro.example/docs');
    expect(native.current.invoke).toHaveBeenCalledWith('plugin:opener|open_url', { url: 'https://tavro.example/docs' });
    expect(shown).toEqual([]);

    native.current.handlers.set('plugin:opener|open_url', () => {
      throw 'Not allowed to open url file:///etc/passwd';
    });
    await openExternal('file:///etc/passwd');
    expect(error).toHaveBeenCalledWith('Failed to open file:///etc/passwd:', 'Not allowed to open url file:///etc/passwd');
    expect(shown).toEqual([
      expect.objectContaining({
        message: 'file:///etc/passwd could not be opened: Not allowed to open url file:///etc/passwd',
        title: 'Link not opened',
        kind: 'error',
      }),
    ]);
    error.mockRestore();
  });

  it('settles when the dialog cannot be shown either', async () => {
    native.current.desktop = true;
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    native.current.handlers.set('plugin:opener|open_url', () => {
      throw new Error('xdg-open is missing');
    });
    native.current.handlers.set('plugin:dialog|message', () => {
      throw 'no window';
    });
    await expect(openExternal('https://tavro.example/')).resolves.toBeUndefined();
    error.mockRestore();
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
