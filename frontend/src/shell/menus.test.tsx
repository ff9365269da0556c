// @vitest-environment happy-dom
// The page's menus and popovers close the same way: Escape, a press outside; the menus move with the
// arrow keys; a press that began inside and was let go outside closes nothing.
import { act, useState, type ReactElement } from 'react';
import { describe, expect, it } from 'vitest';
import { createStore } from 'zustand/vanilla';
import { AgentUsageIndicator } from '../agents/AgentSessionControls';
import type { AgentStore } from '../agents/agentStore';
import { AgentThreadHeader, type HeaderPorts } from '../agents/AgentThreadHeader';
import { ThreadProviderSwitcher, type ThreadProviderSwitcherDeps } from '../agents/ThreadProviderSwitcher';
import { ProviderSwitcher, type ProviderSwitcherDeps } from '../chat/screen/ProviderSwitcher';
import { LinkMenu } from '../chat/screen/LinkMenu';
import { Menu, MenuItem } from '../frame/components/Menu';
import { ContextMenu } from '../terminals/ContextMenu';
import { render } from '../test/render';

// Each case: the screen with the menu closed behind a button or shown at once, and how to open it.
interface Case {
  name: string;
  screen: () => ReactElement;
  // Opens the menu once the screen shows; null when it shows open.
  open: ((container: HTMLElement) => Promise<void>) | null;
  surface: string;
  arrows: boolean;
}

const pointer = (target: Element, type: 'pointerdown' | 'pointerup') =>
  act(async () => void target.dispatchEvent(new PointerEvent(type, { bubbles: true, button: 0, pointerType: 'mouse' })));
// A press as the library's outside listener reads it in this DOM.
const press = (target: Element, type: 'pointerdown' | 'pointerup') => act(async () => void target.dispatchEvent(new Event(type, { bubbles: true })));
const key = async (name: string) => {
  await act(async () => {
    (document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent('keydown', { key: name, bubbles: true, cancelable: true }));
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
};

// A menu shown at once while its screen keeps it, gone once it asks to close.
function Shown({ children }: { children: (close: () => void) => ReactElement }) {
  const [open, setOpen] = useState(true);
  return (
    <div>
      {open ? children(() => setOpen(false)) : null}
      <p data-menu-closed={open ? undefined : 'true'}>behind</p>
    </div>
  );
}

// The switchers read only their providers and agents here: nothing is chosen.
const kProviders = { store: createStore(() => ({ configuredProviders: ['anthropic', 'openai'] })) };
const kContext = { policy: () => null, switching: {} } as unknown as ProviderSwitcherDeps['context'];
const kChatSwitcher: ProviderSwitcherDeps = {
  context: kContext,
  providers: kProviders as unknown as ProviderSwitcherDeps['providers'],
  threadProvider: () => 'openai',
  privileged: () => false,
  privacy: () => ({ lmStudioBaseUrl: 'http://localhost:1234', privateModelsAttested: false }),
  availableAgents: () => ['codex'],
  showText: () => undefined,
};
const kAgentStore = createStore(() => ({ availableAgents: [{ type: 'codex', available: true }], sessions: new Map(), recentAgentConversations: [] }));
const kAgentSwitcher = {
  context: kContext,
  providers: kProviders,
  agents: { store: kAgentStore, getSessionForConversation: () => undefined, getState: () => kAgentStore.getState() },
  showText: () => undefined,
} as unknown as ThreadProviderSwitcherDeps;
// A codex thread's header, for its review scope menu; nothing is reviewed.
const kReviewStore = createStore(() => ({}));
const kReviewAgents = {
  store: kReviewStore,
  getSessionForConversation: () => ({ info: { id: 'session-1', agentType: 'codex', status: 'ready' }, usage: null, isReviewing: false, reviewError: null }),
  getMessagesForConversation: () => [],
  isCompacting: () => false,
  isTurnInFlight: () => false,
  startCodeReview: async () => undefined,
  agentAccountsForConversation: () => ({}),
  accounts: { load: async () => undefined, refreshIdentity: async () => undefined, identity: () => undefined, displayName: () => 'Default sign-in', accountsFor: () => [], defaultIdFor: () => 'default' },
} as unknown as AgentStore;
const kHeaderPorts = {
  copyText: async () => undefined,
  saveToNotes: async () => undefined,
  alert: () => undefined,
  confirm: async () => false,
  preserveCount: () => 2,
  mcp: { createTerminalThread: () => undefined, openUrl: () => undefined },
} as unknown as HeaderPorts;
const openByKeys = async (container: HTMLElement, selector: string) => {
  const button = container.querySelector<HTMLElement>(selector)!;
  await act(async () => button.focus());
  await key('Enter');
};

const kCases: Case[] = [
  {
    name: "the chat thread's provider switcher",
    screen: () => <ProviderSwitcher deps={kChatSwitcher} threadId="t1" />,
    open: (container) => openByKeys(container, '.provider-switcher-button'),
    surface: '.provider-switcher-list',
    arrows: true,
  },
  {
    name: "the agent thread's provider switcher",
    screen: () => <ThreadProviderSwitcher deps={kAgentSwitcher} threadId="t1" />,
    open: (container) => openByKeys(container, '.provider-switcher-button'),
    surface: '.provider-switcher-list',
    arrows: true,
  },
  {
    name: "the agent thread's review scope menu",
    screen: () => <AgentThreadHeader agents={kReviewAgents} threadId="t1" ports={kHeaderPorts} />,
    open: (container) => openByKeys(container, '[aria-label="Choose code review scope"]'),
    surface: '.agent-review-menu',
    arrows: true,
  },
  {
    name: 'a dropdown menu',
    screen: () => (
      <Menu trigger={<button type="button">Open</button>} className="under-test">
        <MenuItem onSelect={() => undefined}>One</MenuItem>
        <MenuItem onSelect={() => undefined}>Two</MenuItem>
      </Menu>
    ),
    open: async (container) => {
      await pointer(container.querySelector('button')!, 'pointerdown');
      await key('ArrowDown');
    },
    surface: '.under-test',
    arrows: true,
  },
  {
    name: "the terminal's context menu",
    screen: () => (
      <Shown>
        {(close) => (
          <ContextMenu
            x={10}
            y={10}
            onClose={close}
            items={[
              { label: 'Copy', run: () => undefined },
              'separator',
              { label: 'Select All', run: () => undefined },
            ]}
          />
        )}
      </Shown>
    ),
    open: null,
    surface: '.context-menu',
    arrows: true,
  },
  {
    name: "a message link's menu",
    screen: () => (
      <Shown>
        {(close) => (
          <LinkMenu
            menu={{ x: 5, y: 5, target: { kind: 'external', url: 'https://example.test/' }, selection: 'text' }}
            open={() => undefined}
            copyText={async () => undefined}
            onClose={close}
          />
        )}
      </Shown>
    ),
    open: null,
    surface: '.link-menu',
    arrows: true,
  },
  {
    name: "an agent's usage popover",
    screen: () => <AgentUsageIndicator usage={{ windows: [{ id: 'week', label: 'Week', usedPercent: 20 }] }} />,
    open: async (container) => {
      await act(async () => (container.querySelector('[data-testid="agent-usage-indicator"]') as HTMLElement).click());
    },
    surface: '[data-testid="agent-usage-popover"]',
    arrows: false,
  },
];

const tasks = (ms: number) => act(async () => void (await new Promise((resolve) => setTimeout(resolve, ms))));

async function shown(entry: Case) {
  // The focus the last case's menu gives back when it goes is given first.
  await tasks(20);
  const outside = document.createElement('button');
  outside.textContent = 'elsewhere';
  document.body.append(outside);
  const view = await render(entry.screen());
  if (entry.open) await entry.open(view.container);
  // The library listens for presses outside from a task after it opens.
  await tasks(20);
  const surface = () => document.querySelector(entry.surface);
  return { ...view, outside, surface };
}

describe.each(kCases)('$name', (entry) => {
  it('closes on Escape', async () => {
    const { surface, outside } = await shown(entry);
    expect(surface()).not.toBeNull();
    if (!surface()!.contains(document.activeElement)) (surface()!.querySelector<HTMLElement>('[role^="menuitem"]') ?? surface() as HTMLElement).focus();
    await key('Escape');
    expect(surface()).toBeNull();
    outside.remove();
  });

  it('closes on a press outside, not on one that began inside and was let go outside', async () => {
    const { surface, outside } = await shown(entry);
    const inside = surface()!.querySelector('[role^="menuitem"], div, span')!;
    await press(inside, 'pointerdown');
    await press(outside, 'pointerup');
    await act(async () => void outside.dispatchEvent(new MouseEvent('click', { bubbles: true })));
    expect(surface()).not.toBeNull();
    await press(outside, 'pointerdown');
    expect(surface()).toBeNull();
    outside.remove();
  });

  // A popover without entries has no arrow keys to test: no case is registered for it.
  if (entry.arrows)
    it('moves through its entries with the arrow keys', async () => {
      const { surface, outside } = await shown(entry);
      const items = [...surface()!.querySelectorAll<HTMLElement>('[role="menuitem"], [role="menuitemradio"]')];
      expect(items.length).toBeGreaterThan(1);
      if (!items.includes(document.activeElement as HTMLElement)) {
        items[0]!.focus();
      }
      const start = items.indexOf(document.activeElement as HTMLElement);
      await key('ArrowDown');
      expect(items.indexOf(document.activeElement as HTMLElement)).toBe((start + 1) % items.length);
      await key('ArrowUp');
      expect(items.indexOf(document.activeElement as HTMLElement)).toBe(start);
      outside.remove();
    });
});

