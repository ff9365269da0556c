// @vitest-environment happy-dom
// The privacy panel's destination table: each row's state and text from the conversation's record
// and the settings, and the table following a switch in the open panel.
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { render } from '../../test/render';
import { memoryArea } from '../../test/memoryArea';
import { createTestBridge } from '../../test/testBridge';
import { createChatCommands } from '../commands';
import { createPrivacyStore } from '../privacyStore';
import { ChatHeader } from './ChatHeader';
import { destinationRows, type DestinationInputs } from './PrivacyDestinations';

const kBase: DestinationInputs = {
  privileged: false,
  excludeMemory: false,
  excludeHistorySync: false,
  provider: 'anthropic',
  providerName: 'Anthropic',
  model: 'claude-sonnet-4',
  memoryEnabled: true,
  sourceRetentionEnabled: false,
  semanticIndexingEnabled: false,
  telemetryEnabled: true,
  memoryDegraded: false,
};

const row = (inputs: Partial<DestinationInputs>, destination: string) => {
  const found = destinationRows({ ...kBase, ...inputs }).find((entry) => entry.destination === destination)!;
  return [found.state, found.detail];
};

describe('the destinations of a conversation', () => {
  it.each([
    [{}, 'Privacy Mode', 'off', 'Off — turn on to keep this conversation private'],
    [{ privileged: true }, 'Privacy Mode', 'active', 'Memory, history sync, cloud Notes export, and non-local providers are blocked'],
    [{}, 'Inference provider', 'active', 'Anthropic · claude-sonnet-4'],
    [{ providerName: null, model: null }, 'Inference provider', 'active', 'selected provider · selected model'],
    [{}, 'Memory capture', 'active', 'Structured memories may be created from completed turns'],
    [{ excludeMemory: true }, 'Memory capture', 'off', 'Excluded for this conversation'],
    [{ privileged: true }, 'Memory capture', 'off', 'Excluded for this conversation'],
    [{ memoryDegraded: true }, 'Memory capture', 'degraded', 'Memory service is unavailable — recall is paused; recheck in Settings → Memory'],
    [{ sourceRetentionEnabled: true }, 'Verbatim transcript archival', 'active', 'Completed turns may be retained as verbatim sources by cloud memory'],
    [{}, 'Verbatim transcript archival', 'off', 'Off by default; derived memories may still be created'],
    [{ memoryEnabled: false, sourceRetentionEnabled: true }, 'Verbatim transcript archival', 'off', 'Memory capture is disabled'],
    [{}, 'History sync', 'active', 'Remote history copy, including unsent drafts, every 15 seconds'],
    [{ excludeHistorySync: true }, 'History sync', 'off', 'Excluded for this conversation'],
    [{ semanticIndexingEnabled: true }, 'Semantic search', 'active', 'Message text and search queries go to OpenAI for embeddings, charged per request'],
    [{ semanticIndexingEnabled: true, provider: 'tavro-private' }, 'Semantic search', 'off', 'Not sent; this conversation stays out of the search index'],
    [{ semanticIndexingEnabled: true, privileged: true }, 'Semantic search', 'off', 'Not sent; this conversation stays out of the search index'],
    [{}, 'Semantic search', 'off', 'Off; nothing is sent'],
    [{}, 'Automatic error reports', 'active', 'Scrubbed failure reports go to Tavro support only when something breaks'],
    [{ telemetryEnabled: false }, 'Automatic error reports', 'off', 'Off; nothing is sent'],
    [{}, 'MCP tool arguments', 'off', 'Only when a tool is explicitly invoked during this turn'],
  ] as const)('with %j the %s row is %s: %s', (inputs, destination, state, detail) => {
    expect(row(inputs, destination)).toEqual([state, detail]);
  });

  it('follows the conversation controls in the open panel', async () => {
    const fake = createTestBridge();
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const privacy = createPrivacyStore({ area: memoryArea(null), commands: createChatCommands(fake.bridge) });
    const settings = { telemetryEnabled: true };
    const deps = {
      copyText: async () => undefined,
      alert: () => undefined,
      confirm: async () => true,
      saveToNotes: async () => undefined,
      clearHistory: async () => undefined,
      privacy,
      destinations: () => ({ ...kBase, ...settings }),
    };
    const view = await render(<ChatHeader deps={deps} conversationId="c1" messages={[]} />);
    await act(async () => [...view.container.querySelectorAll('button')].find((b) => b.textContent === 'Privacy')!.click());
    const state = (destination: string) => view.container.querySelector(`tr[data-destination="${destination}"]`)?.getAttribute('data-state');
    expect(state('History sync')).toBe('active');
    expect(state('Automatic error reports')).toBe('active');
    const exclude = [...view.container.querySelectorAll('label')].find((label) => label.textContent?.includes('Exclude from history sync'))!;
    await act(async () => exclude.querySelector('input')!.click());
    expect(state('History sync')).toBe('off');
    expect(state('Memory capture')).toBe('active');
    vi.restoreAllMocks();
  });
});
