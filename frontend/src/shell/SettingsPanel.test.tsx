// @vitest-environment happy-dom
// The settings panel over the page's own services: the sections listed, the selection kept across
// openings, the account policy hiding sections, and Reset All leaving the MCP list and toolsets.
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { memoryRegistry, profile } from '../profiles/testProfiles';
import { ServicesContext, createServices, type ShellServices } from './services';
import { memoryArea } from '../test/memoryArea';
import { render, settle } from '../test/render';
import { SettingsPanel } from './SettingsPanel';
import { rememberSection } from '../settings/SettingsFrame';
import { makeChord } from '../keybindings/chord';

let services: ShellServices;
let app: ReturnType<typeof memoryArea>;
let unmount = async () => {};

beforeEach(async () => {
  localStorage.clear();
  rememberSection('chat');
  app = memoryArea();
  services = createServices({
    platform: 'non-mac',
    keybindingArea: memoryArea(),
    appearanceArea: memoryArea(),
    legacySettingsArea: memoryArea(),
    appSettingsArea: app,
    windowWidth: 1400,
    profileService: memoryRegistry([profile('a', { displayName: 'Ana Lima' })], 'a').service,
  });
  for (const level of ['info', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
  await services.profiles.store.initialize();
  await services.settings.load();
});

afterEach(async () => {
  await unmount();
  vi.restoreAllMocks();
});

async function openPanel() {
  const rendered = await render(
    <ServicesContext.Provider value={services}>
      <SettingsPanel />
    </ServicesContext.Provider>,
  );
  unmount = rendered.unmount;
  await settle();
  return rendered.container;
}

const entries = (root: HTMLElement) => [...root.querySelectorAll<HTMLButtonElement>('.settings-nav-item')];
const selected = (root: HTMLElement) => root.querySelector('.settings-nav-item[aria-current="page"]')?.getAttribute('data-section');
const click = async (element: Element | null | undefined) => {
  if (!element) throw new Error('nothing to click');
  await act(async () => (element as HTMLElement).click());
  await settle();
};
const openSection = async (id: string) => {
  await act(async () => void window.dispatchEvent(new CustomEvent('tavro:open-settings-section', { detail: id })));
};
const buttonNamed = (root: ParentNode, text: string) => [...root.querySelectorAll('button')].find((b) => b.textContent?.trim() === text);

describe('the settings panel', () => {
  it('lists the sections with a body in order, icon then label, and opens on Window', async () => {
    const panel = await openPanel();
    expect(panel.querySelector('.settings-nav h2')?.textContent).toBe('Settings');
    expect(entries(panel).map((entry) => [entry.querySelector('[data-glyph]')?.getAttribute('data-glyph'), entry.textContent])).toEqual([
      ['◉', 'Accounts'],
      ['🪟', 'Window'],
      ['🛡️', 'Agent'],
      ['◈', 'Plugins'],
      ['🤖', 'AI Providers'],
      ['🪪', 'API Access'],
      ['☁️', 'Cloud Sync'],
      ['📦', 'Toolsets'],
      ['📝', 'Editor'],
      ['💳', 'Wallet'],
      ['🔗', 'Connectors'],
      ['🔍', 'Search & Indexing'],
      ['🎬', 'Recordings'],
      ['🎨', 'Appearance'],
      ['⌨️', 'Shortcuts'],
      ['⚙️', 'General'],
    ]);
    // Each glyph is drawn as a line icon before its label.
    expect(entries(panel).every((entry) => entry.firstElementChild?.querySelector('svg') !== null)).toBe(true);
    expect(selected(panel)).toBe('chat');
    expect(panel.querySelector('.settings-body h3')?.textContent).toBe('Window Settings');
  });

  it('reopens on the section shown last and follows an open-section event only to a listed section', async () => {
    let panel = await openPanel();
    await click(entries(panel).find((entry) => entry.dataset.section === 'editor'));
    expect(panel.querySelector('.settings-body h3')?.textContent).toBe('Editor Settings');
    await unmount();
    panel = await openPanel();
    expect(selected(panel)).toBe('editor');
    await openSection('general');
    expect(selected(panel)).toBe('general');
    await openSection('logins');
    expect(selected(panel)).toBe('general');
  });

  it('moves to Accounts when the policy hides the selected Agent section, and ignores opening hidden providers', async () => {
    const panel = await openPanel();
    await openSection('agent');
    expect(selected(panel)).toBe('agent');
    await act(async () => services.auth.store.setState({ privateChatPolicy: { disable_local_agents: true, disable_tavro_models: true } }));
    await settle();
    expect(selected(panel)).toBe('accounts');
    const ids = entries(panel).map((entry) => entry.dataset.section);
    expect(ids).not.toContain('agent');
    expect(ids).not.toContain('providers');
    await openSection('providers');
    expect(selected(panel)).toBe('accounts');
  });

  it('Reset All brings the defaults back but keeps an added MCP server and a toolset', async () => {
    const mcp = services.mcp!;
    await mcp.start();
    await mcp.settings.addMcpServer({ name: 'notes', type: 'local', enabled: true, autoConnect: false, command: 'node', args: ['notes.js'], env: {} });
    await mcp.toolsets.createToolset('Research', 'papers', ['arxiv']);
    await services.settings.update({ chatMaxHistoryMessages: 120, chatEnterToSend: false });
    services.appearance.getState().set('theme', 'light');
    await services.keybindings.getState().setBindings('global.newChat', [{ sequence: [makeChord('j', { mod: true })] }]);

    const panel = await openPanel();
    await click(buttonNamed(panel, 'Reset All Settings'));
    expect(document.body.textContent).toContain('This will restore all settings to their default values. This cannot be undone.');
    await click(buttonNamed(document.body, 'Cancel'));
    expect(services.settings.get('chatMaxHistoryMessages')).toBe(120);

    await click(buttonNamed(panel, 'Reset All Settings'));
    await click(buttonNamed(document.body, 'Reset All'));
    expect(document.body.textContent).not.toContain('Reset All Settings?');
    expect(services.settings.get('chatMaxHistoryMessages')).toBe(50);
    expect(JSON.parse(app.text!)).toMatchObject({ chatMaxHistoryMessages: 50, chatEnterToSend: true });
    expect(services.appearance.getState().appearance.theme).toBe('dark');
    expect(services.keybindings.getState().isOverridden('global.newChat')).toBe(false);
    expect(mcp.settings.mcpSettings().servers.map((server) => server.name)).toContain('notes');
    expect(mcp.toolsets.toolsetSettings().toolsets.map((toolset) => toolset.name)).toEqual(['Research']);
    await mcp.settings.loadMcpSettings();
    expect(mcp.settings.mcpSettings().servers.map((server) => server.name)).toContain('notes');
  });
});
