import { vi } from 'vitest';

// Stands in for the transport to the desktop shell: tests say whether the page runs inside the
// desktop and script what each command answers.
export function createFakeNative() {
  const fake = {
    desktop: false,
    handlers: new Map<string, (args: Record<string, unknown>) => unknown>(),
    isNativeShell: () => fake.desktop,
    invoke: vi.fn(async (command: string, args: Record<string, unknown> = {}) => {
      const handler = fake.handlers.get(command);
      if (handler === undefined) throw `command ${command} not found`;
      return handler(args);
    }),
    listen: vi.fn(async () => () => {}),
    emit: vi.fn(async () => {}),
    attachConsole: vi.fn(async () => () => {}),
    // A store of setting values keyed by "store/key", as get_setting and set_setting see them.
    useSettingsStore: (values: Map<string, string> = new Map()) => {
      fake.handlers.set('get_setting', (args) => values.get(`${String(args.store)}/${String(args.key)}`) ?? null);
      fake.handlers.set('set_setting', (args) => {
        values.set(`${String(args.store)}/${String(args.key)}`, String(args.value));
        return null;
      });
      return values;
    },
  };
  return fake;
}

export type FakeNative = ReturnType<typeof createFakeNative>;

// The transport module as the bridge tests mock it, each call going to the slot's current fake:
//   const native = vi.hoisted(() => ({ current: undefined as unknown as FakeNative }));
//   vi.mock('./native', async () => (await import('../test/fakeNative')).fakeNativeModule(native));
export function fakeNativeModule(slot: { current: FakeNative }) {
  return {
    isNativeShell: () => slot.current.isNativeShell(),
    invoke: (...args: [string, Record<string, unknown>?]) => slot.current.invoke(...args),
    listen: () => slot.current.listen(),
    emit: () => slot.current.emit(),
    attachConsole: () => slot.current.attachConsole(),
  };
}
