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
  if (!(input instanceof HTMLInputElement)) throw new Error('no input');
  await act(async () => {
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
    setter.call(input, value);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

function byText(root: ParentNode, selector: string, text: string): HTMLElement | undefined {
  return [...root.querySelectorAll<HTMLElement>(selector)].find((element) => element.textContent?.trim() === text);
}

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

    await click(row('db')?.querySelector('[title="Remove server"]'));
    expect(confirm).toHaveBeenLastCalledWith('Remove MCP server "db"?');
    expect(row('db')).not.toBeNull();
    await click(row('db')?.querySelector('[title="Remove server"]'));
    expect(row('db')).toBeNull();
    await click(row('playwright')?.querySelector('[title="Remove server"]'));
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
  it('shows the active toolset and switches back to all publishers', async () => {
    const toolsets = toolsetStore();
    const made = await toolsets.createToolset('Sales', 'Only sales', ['crm']);
    const { container, unmount } = await render(<ActiveToolsetSelector toolsets={toolsets} />);
    const button = container.querySelector<HTMLButtonElement>('.toolset-selector > button')!;
    expect(button.textContent).toBe('All Publishers ▼');
    expect(button.title).toBe('Select a toolset to scope available tools');
    await click(button);
    expect(container.querySelector('.toolset-menu-head')?.textContent).toBe('Active Toolset');
    await click([...container.querySelectorAll('[role="menuitem"]')][1]);
    expect(toolsets.getActiveToolsetPublishers()).toEqual(['crm']);
    expect(button.textContent).toBe('Sales ▼');
    expect(button.title).toBe('Only sales');
    await click(button);
    expect([...container.querySelectorAll('[role="menuitem"]')][1]?.textContent).toContain('✓ Sales');
    await click([...container.querySelectorAll('[role="menuitem"]')][0]);
    expect(toolsets.toolsetSettings().activeToolsetId).toBeNull();
    expect(made.id).toBe('t1');
    await unmount();
  });
});
