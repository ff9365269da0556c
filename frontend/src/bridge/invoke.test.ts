// @vitest-environment happy-dom
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { createFakeNative, type FakeNative } from '../test/fakeNative';

const native = vi.hoisted(() => ({ current: undefined as unknown as FakeNative }));
vi.mock('./native', async () => (await import('../test/fakeNative')).fakeNativeModule(native));

const { desktopInvoke, oauthCallbackUrl, validationRuntimeInfo } = await import('./invoke');

beforeEach(() => {
  native.current = createFakeNative();
});

describe('the invoke accessor', () => {
  it('gives the invoke operation in the desktop and null in a browser', async () => {
    expect(await desktopInvoke()).toBeNull();
    native.current.desktop = true;
    native.current.handlers.set('greet', (args) => `Hello, ${String(args.name)}!`);
    const invoke = await desktopInvoke();
    await expect(invoke?.('greet', { name: 'Ada' })).resolves.toBe('Hello, Ada!');
  });
});

describe('validationRuntimeInfo', () => {
  it('describes a browser page without asking anything', async () => {
    await expect(validationRuntimeInfo()).resolves.toEqual({
      isValidation: false,
      controlEnabled: false,
      identifier: 'browser',
      oauthCallbackPort: 8787,
      processId: 0,
    });
    expect(native.current.invoke).not.toHaveBeenCalled();
  });

  it.each([
    ['a well-formed reply', { isValidation: true, controlEnabled: false, identifier: 'app.tavro', oauthCallbackPort: 9100, processId: 42 }, { isValidation: true, controlEnabled: false, identifier: 'app.tavro', oauthCallbackPort: 9100, processId: 42 }],
    ['fields of the wrong type', { isValidation: 'yes', controlEnabled: 1, identifier: 7, oauthCallbackPort: '9100', processId: null }, { isValidation: false, controlEnabled: false, identifier: 'unknown', oauthCallbackPort: 8787, processId: 0 }],
  ])('checks each field of %s in the desktop', async (_label, reply, expected) => {
    native.current.desktop = true;
    native.current.handlers.set('get_validation_runtime_info', () => reply);
    await expect(validationRuntimeInfo()).resolves.toEqual(expected);
  });

  it('falls back field by field when the command fails', async () => {
    native.current.desktop = true;
    await expect(validationRuntimeInfo()).resolves.toEqual({
      isValidation: false,
      controlEnabled: false,
      identifier: 'unknown',
      oauthCallbackPort: 8787,
      processId: 0,
    });
  });
});

describe('oauthCallbackUrl', () => {
  it('uses the page origin in a browser, the backend in the desktop, and the loopback default when that fails', async () => {
    expect(await oauthCallbackUrl('/oauth/done')).toBe(`${location.origin}/oauth/done`);
    native.current.desktop = true;
    native.current.handlers.set('get_desktop_oauth_callback_url', (args) => `http://127.0.0.1:40123${String(args.path)}`);
    expect(await oauthCallbackUrl('/oauth/done')).toBe('http://127.0.0.1:40123/oauth/done');
    native.current.handlers.delete('get_desktop_oauth_callback_url');
    expect(await oauthCallbackUrl('/oauth/done')).toBe('http://127.0.0.1:8787/oauth/done');
  });
});

