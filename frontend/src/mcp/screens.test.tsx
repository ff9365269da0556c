// @vitest-environment happy-dom
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { memoryArea } from '../test/memoryArea';
import { render, settle } from '../test/render';
import { ActiveToolsetSelector } from './ActiveToolsetSelector';
import type { CatalogPublisher } from './catalog';
import { mapPublisher } from './catalog';
import { McpServersSection } from './McpServersSection';
import { createMcpSettingsStore } from './settingsStore';
import { createMcpClientStore } from './clientStore';
import { createToolsetStore } from './toolsets';
import { ToolsetsSection, type ToolsetCatalog } from './ToolsetsSection';

async function click(element: Element | null | undefined) {
  if (!element) throw new Error('nothing to click');
  await act(async () => {
    (element as HTMLElement).click();
  });
  await settle();
}

async function type(input: Element | null | undefined, value: string) {
  if (!(input instanceof HTMLInputElement) && !(input instanceof HTMLTextAreaElement)) throw new Error('no input');
  await act(async () => {
    const prototype = input instanceof HTMLInputElement ? HTMLInputElement.prototype : HTMLTextAreaElement.prototype;
    const setter = Object.getOwnPropertyDescriptor(prototype, 'value')!.set!;
    setter.call(input, value);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

function byText(root: ParentNode, selector: string, text: string): HTMLElement | undefined {
  return [...root.querySelectorAll<HTMLElement>(selector)].find((element) => element.textContent?.trim() === text);
}

describe('MCP Servers add form', () => {
  const stored = JSON.stringify({
    servers: [{ name: 'files', type: 'local', enabled: true, autoConnect: true, command: 'node', args: ['/s/files.js'], env: { ROOT: '/p' } }],
    defaultTimeout: 30000,
  });

  async function mount(options: { signedIn?: boolean; connectFails?: string; filesWaiting?: boolean } = {}) {
    const area = memoryArea(stored);
    const settings = createMcpSettingsStore(area, async () => null);
    await settings.loadMcpSettings();
    const calls: { command: string; args?: Record<string, unknown> }[] = [];
    const client = createMcpClientStore(async (command, args) => {
      calls.push({ command, ...(args !== undefined ? { args } : {}) });
      if (command === 'mcp_connect' && options.connectFails !== undefined) throw options.connectFails;
      if (command === 'mcp_connect') return { protocolVersion: '2024-11-05', capabilities: {}, serverInfo: { name: 'x', version: '1' } };
      if (command === 'mcp_list_tools') return [{ name: 'echo', description: '', inputSchema: { type: 'object' } }];
      return null;
    });
    if (options.filesWaiting === true) client.connectOnFirstUse('files', 'node', ['/s/files.js'], { ROOT: '/p' });
    const view = await render(
      <McpServersSection
        settings={settings}
        confirm={async () => true}
        connector={{ client, signedIn: () => options.signedIn ?? true }}
      />,
    );
    const form = view.container.querySelector('[data-testid="mcp-add-server"]')!;
    const fill = async (name: string, command: string, args = '') => {
      await type(form.querySelector('input[name="name"]'), name);
      await type(form.querySelector('input[name="command"]'), command);
      await type(form.querySelector('textarea[name="args"]'), args);
      await click(byText(form, 'button', 'Add'));
    };
    return { ...view, area, settings, client, calls, form, fill };
  }

  it.each([
    ['a blank name', '  ', 'node', 'Enter a name for the server.'],
    ['a taken name', 'files', 'node', 'A server named "files" already exists.'],
    ['a taken name with blanks around it', ' files ', 'node', 'A server named "files" already exists.'],
    ['a taken name in other letters', 'FILES', 'node', 'A server named "FILES" already exists.'],
    ['a blank command', 'sdk', ' ', 'Enter the command that starts the server.'],
  ])('stores nothing for %s and says why', async (_what, name, command, reason) => {
    const view = await mount();
    const writesBefore = view.area.writes.length;
    await view.fill(name, command, '/s/server.js');
    expect(view.form.querySelector('[role="alert"]')?.textContent).toBe(reason);
    expect(view.area.writes.length).toBe(writesBefore);
    expect(view.settings.mcpSettings().servers.map((server) => server.name)).toEqual(['files']);
    expect(view.calls.filter((call) => call.command === 'mcp_connect')).toEqual([]);
    await view.unmount();
  });

  it('stores an enabled, auto-connecting local entry and connects it with each line one argument', async () => {
    const view = await mount();
    await view.fill(' sdk ', ' node ', '/home/me/My Servers/sdk.js\n\n--root\r\n/tmp/a b\n');
    const saved = JSON.parse(view.area.text!).servers;
    expect(saved).toEqual([
      { name: 'files', type: 'local', enabled: true, autoConnect: true, command: 'node', args: ['/s/files.js'], env: { ROOT: '/p' } },
      { name: 'sdk', type: 'local', enabled: true, autoConnect: true, command: 'node', args: ['/home/me/My Servers/sdk.js', '--root', '/tmp/a b'] },
    ]);
    await settle();
    expect(view.calls.find((call) => call.command === 'mcp_connect')?.args).toEqual({
      serverName: 'sdk',
      command: 'node',
      args: ['/home/me/My Servers/sdk.js', '--root', '/tmp/a b'],
      env: null,
    });
    expect(view.client.status('sdk')).toBe('connected');
    expect(view.container.querySelector('[data-server="sdk"] .mcp-server-status')?.textContent).toBe('Connected · 1 tool');
    // The form is ready for the next one, and the other entry was never touched.
    expect((view.form.querySelector('input[name="name"]') as HTMLInputElement).value).toBe('');
    expect(view.client.status('files')).toBeUndefined();
    expect(view.container.querySelector('[data-server="sdk"]')?.textContent).toContain('Command: node /home/me/My Servers/sdk.js --root /tmp/a b');
    await view.unmount();
  });

  it.each([
    ['signed in connects it once, its row then connected', true, 1, 'Connected · 1 tool'],
    ['signed out leaves it waiting, its row saying so', false, 0, 'Connects when first used'],
  ])('opening the section with a server waiting for its first use %s', async (_what, signedIn, connects, shown) => {
    const view = await mount({ signedIn, filesWaiting: true });
    await settle();
    expect(view.calls.filter((call) => call.command === 'mcp_connect')).toHaveLength(connects);
    expect(view.container.querySelector('[data-server="files"] .mcp-server-status')?.textContent).toBe(shown);
    await view.unmount();
  });

  it('stores but does not connect while signed out', async () => {
    const view = await mount({ signedIn: false });
    await view.fill('sdk', 'node', '/s/sdk.js');
    await settle();
    expect(view.settings.mcpSettings().servers.map((server) => server.name)).toEqual(['files', 'sdk']);
    expect(view.calls.filter((call) => call.command === 'mcp_connect')).toEqual([]);
    await view.unmount();
  });

  it('keeps a server that failed to connect listed with the error, the others untouched', async () => {
    const view = await mount({ connectFails: 'spawn nope: No such file or directory' });
    await view.fill('broken', 'nope');
    await settle();
    expect(view.settings.mcpSettings().servers.map((server) => server.name)).toEqual(['files', 'broken']);
    const row = view.container.querySelector('[data-server="broken"]');
    expect(row?.querySelector('.mcp-server-error')?.textContent).toContain('No such file or directory');
    expect(view.container.querySelector('[data-server="files"] .mcp-server-error')).toBeNull();
    expect(view.form.querySelector('[role="alert"]')).toBeNull();
    await view.unmount();
  });

  it('switches a connected server off, which disconnects it, and on, which connects it; each control names its server', async () => {
    const view = await mount();
    await view.fill('sdk', 'node', '/s/sdk.js');
    await settle();
    expect(view.client.status('sdk')).toBe('connected');
    const toggle = () => view.container.querySelector<HTMLButtonElement>('[data-server="sdk"] [role="switch"]')!;
    expect([toggle().getAttribute('aria-label'), toggle().getAttribute('aria-checked')]).toEqual(['sdk On', 'true']);
    expect(view.container.querySelector('[data-server="sdk"] .mcp-remove')?.getAttribute('aria-label')).toBe('Remove server sdk');

    await click(toggle());
    await settle();
    expect([toggle().getAttribute('aria-label'), toggle().getAttribute('aria-checked')]).toEqual(['sdk Off', 'false']);
    expect(view.calls.filter((call) => call.command === 'mcp_disconnect')).toEqual([{ command: 'mcp_disconnect', args: { serverName: 'sdk' } }]);
    expect(view.client.status('sdk')).toBeUndefined();
    expect(view.client.getAllTools().some((entry) => entry.serverName === 'sdk')).toBe(false);

    await click(toggle());
    await settle();
    expect(view.calls.filter((call) => call.command === 'mcp_connect')).toHaveLength(2);
    expect(view.client.status('sdk')).toBe('connected');
    expect(JSON.parse(view.area.text!).servers.find((server: { name: string }) => server.name === 'sdk').enabled).toBe(true);
    await view.unmount();
  });

  it('leaves a server switched off without its record even when its disconnect fails', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const view = await mount();
    await view.fill('sdk', 'node', '/s/sdk.js');
    await settle();
    const realInvoke = view.calls;
    expect(realInvoke.length).toBeGreaterThan(0);
    view.client.store.setState((state) => state);
    const failing = vi.spyOn(view.client, 'disconnect');
    failing.mockImplementationOnce(async (name: string) => {
      view.client.store.setState((state) => {
        const connections = { ...state.connections };
        delete connections[name];
        return { connections };
      });
      throw new Error('the server is gone');
    });
    await click(view.container.querySelector('[data-server="sdk"] [role="switch"]'));
    await settle();
    expect(view.client.status('sdk')).toBeUndefined();
    await view.unmount();
  });

  it('disconnects a removed server it had connected', async () => {
    const view = await mount();
    await view.fill('sdk', 'node', '/s/sdk.js');
    await settle();
    await click(view.container.querySelector('[data-server="sdk"] .mcp-remove'));
    await settle();
    expect(view.container.querySelector('[data-server="sdk"]')).toBeNull();
    expect(view.calls.map((call) => call.command)).toContain('mcp_disconnect');
    await view.unmount();
  });
});

describe('MCP Servers section', () => {
  it('lists servers, switches one off and removes one only once confirmed', async () => {
    const area = memoryArea(
      JSON.stringify({
        servers: [
          { name: 'playwright', type: 'local', enabled: true, autoConnect: true, command: 'node', args: ['/r/index.js', '--x'] },
          { name: 'db', type: 'builtin', enabled: false, autoConnect: false },
        ],
        defaultTimeout: 30000,
      }),
    );
    const settings = createMcpSettingsStore(area, async () => '/r/index.js');
    await settings.loadMcpSettings();
    const answers = [false, true];
    const confirm = vi.fn(async () => answers.shift() ?? false);
    const { container, unmount } = await render(<McpServersSection settings={settings} confirm={confirm} />);
    const row = (name: string) => container.querySelector(`[data-server="${name}"]`);
    expect(row('playwright')?.textContent).toContain('Command: node /r/index.js --x');
    expect(row('db')?.textContent).toContain('Built-in server');

    await click(byText(row('playwright')!, 'button', 'On'));
    expect(byText(row('playwright')!, 'button', 'Off')).toBeDefined();
    expect(JSON.parse(area.text!).servers[0].enabled).toBe(false);

    await click(row('db')?.querySelector('.mcp-remove'));
    expect(confirm).toHaveBeenLastCalledWith('Remove MCP server "db"?');
    expect(row('db')).not.toBeNull();
    await click(row('db')?.querySelector('.mcp-remove'));
    expect(row('db')).toBeNull();
    await click(row('playwright')?.querySelector('.mcp-remove'));
    await unmount();
  });

  it('shows the stored servers only once they are read, never the defaults before', async () => {
    const stored = JSON.stringify({
      servers: [{ name: 'playwright', type: 'local', enabled: false, autoConnect: true, command: 'node', args: ['/r/index.js'] }],
      defaultTimeout: 30000,
    });
    let release: (text: string) => void = () => undefined;
    const read = new Promise<string>((resolve) => (release = resolve));
    const settings = createMcpSettingsStore({ read: () => read, write: async () => undefined }, async () => '/r/index.js');
    const loading = settings.loadMcpSettings();
    const { container, unmount } = await render(<McpServersSection settings={settings} confirm={async () => true} />);
    // The defaults have the server on: nothing of them may show while the read is on its way.
    expect(container.querySelector('[data-server="playwright"]')).toBeNull();
    expect(container.textContent).toContain('Loading MCP servers…');
    await act(async () => {
      release(stored);
      await loading;
    });
    expect(byText(container.querySelector('[data-server="playwright"]')!, 'button', 'Off')).toBeDefined();
    await unmount();
  });

  it('marks a stored browser-automation entry whose script was never found as not installed', async () => {
    const area = memoryArea(
      JSON.stringify({
        servers: [
          { name: 'playwright', type: 'local', enabled: true, autoConnect: true, command: 'node', args: ['mcp-servers/playwright-stealth/dist/index.js'] },
          { name: 'mine', type: 'local', enabled: true, autoConnect: true, command: 'node', args: ['mcp-servers/playwright-stealth/dist/index.js'] },
        ],
        defaultTimeout: 30000,
      }),
    );
    const settings = createMcpSettingsStore(area, async () => null);
    await settings.loadMcpSettings();
    const { container, unmount } = await render(<McpServersSection settings={settings} confirm={async () => true} />);
    const state = (name: string) => container.querySelector(`[data-server="${name}"] .mcp-server-state`)?.textContent ?? null;
    expect(state('playwright')).toBe('Not installed');
    expect(state('mine')).toBeNull();
    expect(settings.getAutoConnectMcpServers().map((server) => server.name)).toEqual(['mine']);
    await unmount();
  });

  it('says so when no server is configured', async () => {
    const settings = createMcpSettingsStore(memoryArea(), async () => null);
    await settings.loadMcpSettings();
    await settings.updateMcpSettings((current) => ({ ...current, servers: [] }));
    const { container, unmount } = await render(<McpServersSection settings={settings} confirm={async () => true} />);
    expect(container.textContent).toContain('No local MCP servers configured');
    await unmount();
  });
});

const publishers: CatalogPublisher[] = [
  mapPublisher({ slug: 'crm', name: 'Acme CRM', description: 'Sales records', oauth_provider_id: 'google' }, ''),
  mapPublisher({ slug: 'wx', name: 'Weather', oauth_provider_id: 'slack', mcp_discovery: { error: 'handshake failed' } }, ''),
  mapPublisher({ slug: 'ledger', name: 'Ledger', categories: ['finance'] }, ''),
];

function catalogOf(list: CatalogPublisher[] | Error): ToolsetCatalog {
  return {
    list: vi.fn(async () => {
      if (list instanceof Error) throw list;
      return list;
    }),
    connections: async () => [
      { id: '1', provider_slug: 'google', is_valid: true },
      { id: '2', provider_slug: 'slack', is_valid: false },
    ],
  };
}

function toolsetStore() {
  const area = memoryArea();
  let id = 0;
  return createToolsetStore({ areaFor: () => area, activeProfileId: () => 'p1', newId: () => `t${++id}` });
}

describe('Toolsets section', () => {
  it('creates a toolset from the catalog with the trimmed name, blank names refused', async () => {
    const toolsets = toolsetStore();
    const { container, unmount } = await render(
      <ToolsetsSection toolsets={toolsets} catalog={catalogOf(publishers)} confirm={async () => true} />,
    );
    expect(container.textContent).toContain('No toolsets yet');
    await click(byText(container, 'button', '+ New Toolset'));
    const dialog = container.querySelector('[role="dialog"]')!;
    const create = byText(dialog, 'button', 'Create Toolset') as HTMLButtonElement;
    expect(create.disabled).toBe(true);
    await type(dialog.querySelector('[placeholder="Search publishers..."]'), 'FINANCE');
    expect(dialog.textContent).toContain('1 of 3 shown');
    await click(dialog.querySelector('input[type="checkbox"]'));
    expect(dialog.textContent).toContain('Publishers (1 selected)');
    await type(dialog.querySelector('[placeholder="Search publishers..."]'), 'zzz');
    expect(dialog.textContent).toContain('No publishers match "zzz"');
    await type(dialog.querySelector('[placeholder="e.g., Sales Research"]'), '  Books  ');
    await click(byText(dialog, 'button', 'Create Toolset'));
    expect(toolsets.toolsetSettings().toolsets).toMatchObject([{ name: 'Books', publisherSlugs: ['ledger'] }]);
    expect(container.querySelector('[role="dialog"]')).toBeNull();
    expect(container.querySelector('[data-toolset="Books"]')?.textContent).toContain('1 publisher');
    await unmount();
  });

  it('colours chips by connection, adds and removes publishers, deletes once confirmed', async () => {
    const toolsets = toolsetStore();
    const made = await toolsets.createToolset('Sales', 'For sales', ['crm', 'wx', 'gone']);
    const confirm = vi.fn(async () => true);
    const { container, unmount } = await render(
      <ToolsetsSection toolsets={toolsets} catalog={catalogOf(publishers)} confirm={confirm} />,
    );
    await settle();
    const chip = (slug: string) => container.querySelector<HTMLElement>(`[data-publisher="${slug}"]`);
    expect([chip('crm')?.title, chip('wx')?.title, chip('gone')?.title]).toEqual(['Connected', 'Token expired', 'Not connected']);
    expect(chip('gone')?.textContent).toContain('gone');
    expect(chip('wx')?.querySelector('.mcp-issue')?.getAttribute('title')).toBe('MCP discovery failed: handshake failed');

    await click(container.querySelector('[title="Add publisher"]'));
    expect(container.querySelector('.toolset-add-search')?.textContent).toBe('Ledger');
    await click(byText(container, '.toolset-add-search button', 'Ledger'));
    expect(toolsets.toolsetSettings().toolsets[0]?.publisherSlugs).toEqual(['crm', 'wx', 'gone', 'ledger']);
    await click(container.querySelector('[title="Add publisher"]'));
    expect(container.textContent).toContain('All publishers added');

    await click(chip('gone')?.querySelector('[title="Remove publisher"]'));
    expect(chip('gone')).toBeNull();
    await click(byText(container, 'button', 'Delete'));
    expect(confirm).toHaveBeenCalledWith('Delete "Sales"? This cannot be undone.');
    expect(toolsets.toolsetSettings().toolsets.find((t) => t.id === made.id)).toBeUndefined();
    await unmount();
  });

  it('offers a retry when the catalog is unavailable', async () => {
    const catalog = catalogOf(new Error('Publisher catalog is unavailable'));
    const { container, unmount } = await render(
      <ToolsetsSection toolsets={toolsetStore()} catalog={catalog} confirm={async () => true} />,
    );
    await click(byText(container, 'button', '+ New Toolset'));
    expect(container.textContent).toContain('Publisher catalog unavailable.');
    await click(byText(container, 'button', 'Retry'));
    expect(catalog.list).toHaveBeenCalledTimes(3);
    await unmount();
  });
});

describe('active-toolset selector', () => {
  const press = (target: Element) =>
    act(async () => void target.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, button: 0, pointerType: 'mouse' })));
  const choices = (container: HTMLElement) => [...container.querySelectorAll<HTMLElement>('[role="menuitemradio"]')];

  it('shows the active toolset and switches back to all publishers', async () => {
    const toolsets = toolsetStore();
    const made = await toolsets.createToolset('Sales', 'Only sales', ['crm']);
    const { container, unmount } = await render(<ActiveToolsetSelector toolsets={toolsets} />);
    const button = container.querySelector<HTMLButtonElement>('.toolset-selector > button')!;
    expect(button.textContent?.trim()).toBe('All Publishers');
    expect(button.title).toBe('Select a toolset to scope available tools');
    await press(button);
    expect(container.querySelector('.ui-menu-label')?.textContent).toBe('Active Toolset');
    expect(choices(container).map((choice) => choice.getAttribute('aria-checked'))).toEqual(['true', 'false']);
    await click(choices(container)[1]);
    expect(toolsets.getActiveToolsetPublishers()).toEqual(['crm']);
    expect(choices(container)).toEqual([]);
    expect(button.textContent?.trim()).toBe('Sales');
    expect(button.title).toBe('Only sales');
    await press(button);
    expect(choices(container).map((choice) => choice.getAttribute('aria-checked'))).toEqual(['false', 'true']);
    await click(choices(container)[0]);
    expect(toolsets.toolsetSettings().activeToolsetId).toBeNull();
    expect(made.id).toBe('t1');
    await unmount();
  });
});
