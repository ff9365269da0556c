// The root view's start-up: the stores come up in a fixed order, each step named by a phase so
// a stall can say where it is stuck. A failing step is logged and skipped.
import { createStore } from 'zustand/vanilla';
import { reportError } from '../support/report';

export type BootPhase = 'startup' | 'profile registry' | 'auth runtime bindings' | 'session check';

export interface BootState {
  phase: BootPhase;
  // The sign-in state is still being settled; the shell waits for it.
  loading: boolean;
  stalled: boolean;
}

export const createBootStore = () =>
  createStore<BootState>()(() => ({ phase: 'startup', loading: true, stalled: false }));

export type BootStore = ReturnType<typeof createBootStore>;

export const kBootStallMs = 30_000;

export function startStallWatchdog(boot: BootStore): () => void {
  const timer = setTimeout(() => {
    if (!boot.getState().loading) return;
    boot.setState({ stalled: true });
    const message = `[Boot] still waiting on ${boot.getState().phase} after 30s`;
    console.warn(message);
    reportError('boot.stalled', message);
  }, kBootStallMs);
  return () => clearTimeout(timer);
}

// What the areas behind the shell contribute to start-up. Absent hooks are steps those areas
// have not registered, and are skipped.
export interface StartupHooks {
  loadAppSettings?: () => Promise<void>;
  initProfiles?: () => Promise<void>;
  bindAuthEvents?: () => Promise<void> | void;
  checkSession?: () => Promise<void>;
  // The other settings areas, loaded after sign-in is settled.
  loadSettings?: () => Promise<void>;
  // Privacy records, provider settings, the chat-level model, then the thread list.
  loadChatState?: () => Promise<void>;
}

export interface StartupPlan {
  boot: BootStore;
  hooks: StartupHooks;
  loadKeybindings: () => Promise<void>;
  startKeybindings: () => void;
  stopKeybindings: () => void;
}

async function step(name: string, run: (() => Promise<void> | void) | undefined): Promise<void> {
  if (run === undefined) return;
  try {
    await run();
  } catch (error) {
    console.error(`[Boot] ${name} failed:`, error);
  }
}

// Resolves when start-up has run; the returned function undoes what it started.
export async function runRootStartup(plan: StartupPlan, signal: { cancelled: boolean }): Promise<() => void> {
  const { boot, hooks } = plan;
  await step('application settings', hooks.loadAppSettings);
  const stopWatchdog = startStallWatchdog(boot);
  const phases: [BootPhase, StartupHooks[keyof StartupHooks]][] = [
    ['profile registry', hooks.initProfiles],
    ['auth runtime bindings', hooks.bindAuthEvents],
    ['session check', hooks.checkSession],
  ];
  for (const [phase, run] of phases) {
    if (signal.cancelled) break;
    boot.setState({ phase });
    await step(phase, run);
  }
  boot.setState({ loading: false });
  let started = false;
  if (!signal.cancelled) {
    await step('settings areas', hooks.loadSettings);
    await step('chat state', hooks.loadChatState);
    await step('key bindings', plan.loadKeybindings);
    if (!signal.cancelled) {
      plan.startKeybindings();
      started = true;
    }
  }
  return () => {
    stopWatchdog();
    if (started) plan.stopKeybindings();
  };
}
