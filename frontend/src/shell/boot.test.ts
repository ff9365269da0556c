import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setErrorReporter } from '../support/report';
import { createBootStore, runRootStartup, type StartupPlan } from './boot';

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  setErrorReporter(null);
});

function plan(hooks: StartupPlan['hooks'] = {}) {
  const order: string[] = [];
  const boot = createBootStore();
  const startup: StartupPlan = {
    boot,
    hooks,
    loadKeybindings: async () => void order.push('keybindings'),
    startKeybindings: () => void order.push('start'),
    stopKeybindings: () => void order.push('stop'),
  };
  return { boot, startup, order };
}

describe('root start-up', () => {
  it('runs the phases in order, then the key bindings, and skips a step that fails', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const seen: string[] = [];
    const { boot, startup, order } = plan({
      initProfiles: async () => void seen.push(boot.getState().phase),
      bindAuthEvents: () => {
        seen.push(boot.getState().phase);
        throw new Error('no auth events');
      },
      checkSession: async () => void seen.push(boot.getState().phase),
    });
    const undo = await runRootStartup(startup, { cancelled: false });
    expect(seen).toEqual(['profile registry', 'auth runtime bindings', 'session check']);
    expect(boot.getState().loading).toBe(false);
    expect(order).toEqual(['keybindings', 'start']);
    undo();
    expect(order).toEqual(['keybindings', 'start', 'stop']);
  });

  it('reports a stall once when signing in is still unsettled after 30 s', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const reports: [string, string][] = [];
    setErrorReporter((kind, message) => reports.push([kind, message]));
    const { boot, startup } = plan({ checkSession: () => new Promise(() => {}) });
    void runRootStartup(startup, { cancelled: false });
    await vi.advanceTimersByTimeAsync(29_999);
    expect(boot.getState().stalled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(boot.getState()).toMatchObject({ stalled: true, phase: 'session check', loading: true });
    expect(reports).toEqual([['boot.stalled', '[Boot] still waiting on session check after 30s']]);
    expect(warn).toHaveBeenCalledWith('[Boot] still waiting on session check after 30s');
  });

  it('does not count a quick start as a stall', async () => {
    const reporter = vi.fn();
    setErrorReporter(reporter);
    const { boot, startup } = plan();
    await runRootStartup(startup, { cancelled: false });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(boot.getState().stalled).toBe(false);
    expect(reporter).not.toHaveBeenCalled();
  });

  it('starts no key bindings for a root view removed during start-up', async () => {
    const { startup, order } = plan();
    const signal = { cancelled: false };
    const running = runRootStartup(startup, signal);
    signal.cancelled = true;
    (await running)();
    expect(order).toEqual([]);
  });
});
