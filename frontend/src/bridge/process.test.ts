// @vitest-environment happy-dom
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { createFakeNative, type FakeNative } from '../test/fakeNative';

const native = vi.hoisted(() => ({ current: undefined as unknown as FakeNative }));
vi.mock('./native', async () => (await import('../test/fakeNative')).fakeNativeModule(native));

const { exit, relaunch } = await import('./process');

const reload = vi.fn();

beforeEach(() => {
  native.current = createFakeNative();
  reload.mockReset();
  Object.defineProperty(window, 'location', { value: { ...window.location, reload }, configurable: true });
});

describe('exit', () => {
  it('sends the status, 0 unless given', async () => {
    native.current.desktop = true;
    native.current.handlers.set('plugin:process|exit', () => null);
    await exit();
    await exit(3);
    expect(native.current.invoke.mock.calls).toEqual([
      ['plugin:process|exit', { code: 0 }],
      ['plugin:process|exit', { code: 3 }],
    ]);
  });

  it('is refused outside the desktop', async () => {
    await expect(exit()).rejects.toThrow(/desktop/);
  });
});

describe('relaunch', () => {
  it('asks the shell, and reloads the page only when the shell refuses', async () => {
    native.current.desktop = true;
    native.current.handlers.set('plugin:process|restart', () => null);
    await relaunch();
    expect(reload).not.toHaveBeenCalled();
    native.current.handlers.set('plugin:process|restart', () => {
      throw new Error('Command plugin:process|restart not allowed by ACL');
    });
    await relaunch();
    expect(reload).toHaveBeenCalledTimes(1);
  });

  it('reloads the page outside the desktop', async () => {
    await relaunch();
    expect(reload).toHaveBeenCalledTimes(1);
    expect(native.current.invoke).not.toHaveBeenCalled();
  });
});
