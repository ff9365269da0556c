import { vi } from 'vitest';
import { App } from './App';
import { ServicesContext, createServices, type ShellServices } from './shell/services';
import { memoryArea } from './test/memoryArea';
import { render, settle } from './test/render';

// The whole page on a wide non-Mac window with in-memory storage areas, settled after its first effects.
export async function renderApp(): Promise<{ services: ShellServices; unmount: () => Promise<void> }> {
  const services = createServices({
    platform: 'non-mac',
    keybindingArea: memoryArea(),
    appearanceArea: memoryArea(),
    legacySettingsArea: memoryArea(),
    windowWidth: 1400,
  });
  const rendered = await render(
    <ServicesContext.Provider value={services}>
      <App />
    </ServicesContext.Provider>,
  );
  await settle();
  return { services, unmount: rendered.unmount };
}

// The whole page logs as it runs; a whole-page test keeps its output to the test's own lines.
export function quietConsole(): void {
  for (const level of ['warn', 'error', 'info', 'debug'] as const) vi.spyOn(console, level).mockImplementation(() => {});
}
