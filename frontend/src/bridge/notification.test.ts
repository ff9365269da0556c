// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createFakeNative, type FakeNative } from '../test/fakeNative';

const native = vi.hoisted(() => ({ current: undefined as unknown as FakeNative }));
vi.mock('./native', async () => (await import('../test/fakeNative')).fakeNativeModule(native));

const { isPermissionGranted, requestPermission, sendNotification } = await import('./notification');

beforeEach(() => {
  native.current = createFakeNative();
});

afterEach(() => {
  vi.unstubAllGlobals();
});

describe('in the desktop', () => {
  beforeEach(() => {
    native.current.desktop = true;
  });

  it.each([
    ['a server answers', true, true],
    ['no server answers', false, false],
    ['an odd answer', 'yes', false],
  ])('says whether notifications are granted when %s', async (_label, answer, expected) => {
    native.current.handlers.set('plugin:notification|is_permission_granted', () => answer);
    await expect(isPermissionGranted()).resolves.toBe(expected);
  });

  it.each([
    ['granted', 'granted'],
    ['denied', 'denied'],
    ['prompt', 'default'],
  ])('reads the requested permission %s as %s', async (answer, expected) => {
    native.current.handlers.set('plugin:notification|request_permission', () => answer);
    await expect(requestPermission()).resolves.toBe(expected);
  });

  it('sends the options whole, and a bare title as the options title', async () => {
    native.current.handlers.set('plugin:notification|notify', () => null);
    await sendNotification({ title: 'Approval needed', body: 'Tavro is waiting for your approval to continue a task.' });
    await sendNotification('Done');
    expect(native.current.invoke.mock.calls).toEqual([
      [
        'plugin:notification|notify',
        { options: { title: 'Approval needed', body: 'Tavro is waiting for your approval to continue a task.' } },
      ],
      ['plugin:notification|notify', { options: { title: 'Done' } }],
    ]);
  });

  it('rejects with the backend message when no server took the notification', async () => {
    native.current.handlers.set('plugin:notification|notify', () => {
      throw 'The notification could not be shown: no server';
    });
    await expect(sendNotification('Done')).rejects.toBe('The notification could not be shown: no server');
  });
});

describe('in a browser', () => {
  function stubWebNotification(permission: NotificationPermission, requested: NotificationPermission = permission) {
    const shown: Array<{ title: string; options: unknown }> = [];
    const web = Object.assign(
      function (this: unknown, title: string, options: unknown) {
        shown.push({ title, options });
      },
      { permission, requestPermission: vi.fn(async () => requested) },
    );
    vi.stubGlobal('Notification', web);
    return { shown, web };
  }

  it('uses the Web permission and never calls the backend', async () => {
    const { web } = stubWebNotification('default', 'granted');
    await expect(isPermissionGranted()).resolves.toBe(false);
    await expect(requestPermission()).resolves.toBe('granted');
    expect(web.requestPermission).toHaveBeenCalledOnce();
    expect(native.current.invoke).not.toHaveBeenCalled();
  });

  it('shows a notification only with the permission', async () => {
    const denied = stubWebNotification('denied');
    await sendNotification({ title: 'Approval needed' });
    expect(denied.shown).toEqual([]);
    const granted = stubWebNotification('granted');
    await sendNotification({ title: 'Approval needed', body: 'Waiting', id: 3 });
    expect(granted.shown).toEqual([{ title: 'Approval needed', options: { body: 'Waiting', tag: '3' } }]);
  });

  it('answers denied without the Web API', async () => {
    vi.stubGlobal('Notification', undefined);
    await expect(requestPermission()).resolves.toBe('denied');
    await expect(isPermissionGranted()).resolves.toBe(false);
    await expect(sendNotification('x')).resolves.toBeUndefined();
  });
});
