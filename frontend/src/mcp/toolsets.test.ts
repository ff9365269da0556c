import { describe, expect, it } from 'vitest';
import { deferred } from '../test/testBridge';
import { memoryArea } from '../test/memoryArea';
import type { SettingsArea } from '../bridge/settings';
import { createToolsetStore, type ToolsetSettings } from './toolsets';

function setup(stored: Record<string, ToolsetSettings | null> = {}) {
  const areas = new Map(Object.entries(stored).map(([id, value]) => [id, memoryArea(value ? JSON.stringify(value) : null)]));
  const profile = { id: 'p1' as string | null };
  let next = 0;
  const toolsets = createToolsetStore({
    areaFor: (id) => {
      if (!areas.has(id)) areas.set(id, memoryArea(null));
      return areas.get(id)!;
    },
    activeProfileId: () => profile.id,
    now: () => new Date(Date.UTC(2026, 0, 1, 0, 0, next)),
    newId: () => `t${++next}`,
  });
  return { toolsets, areas, profile };
}

describe('toolsets', () => {
  it('creates without repeats, ignores a publisher already there, and saves each change', async () => {
    const { toolsets, areas } = setup();
    const made = await toolsets.createToolset('Sales', '', ['a', 'a', 'b']);
    expect(made.publisherSlugs).toEqual(['a', 'b']);
    await toolsets.addPublisherToToolset(made.id, 'a');
    expect(areas.get('p1')!.writes.length).toBe(1);
    await toolsets.addPublisherToToolset(made.id, 'c');
    const saved = JSON.parse(areas.get('p1')!.text!) as ToolsetSettings;
    expect(saved.toolsets[0]?.publisherSlugs).toEqual(['a', 'b', 'c']);
    expect(saved.toolsets[0]?.updatedAt).not.toBe(saved.toolsets[0]?.createdAt);
    expect(toolsets.getToolsetsForPublisher('c').map((t) => t.id)).toEqual([made.id]);
  });

  it('deleting the active toolset makes all publishers active', async () => {
    const { toolsets } = setup();
    const made = await toolsets.createToolset('A', '', ['x']);
    await toolsets.setActiveToolset(made.id);
    expect(toolsets.getActiveToolsetPublishers()).toEqual(['x']);
    await toolsets.deleteToolset(made.id);
    expect(toolsets.toolsetSettings().activeToolsetId).toBeNull();
    expect(toolsets.getActiveToolsetPublishers()).toBeNull();
  });

  it('reports a failed save to the caller', async () => {
    const { toolsets, areas } = setup();
    await toolsets.createToolset('A', '', []);
    areas.get('p1')!.failWrites = true;
    await expect(toolsets.createToolset('B', '', [])).rejects.toBe('disk full');
  });

  it('drops a load that finishes after the profile changed', async () => {
    const p1Read = deferred<string | null>();
    const p1: SettingsArea = { read: () => p1Read.promise, write: async () => {} };
    const p2 = memoryArea(JSON.stringify({ toolsets: [{ id: 'two', name: 'Two', description: '', publisherSlugs: [], createdAt: '', updatedAt: '' }], activeToolsetId: null }));
    const profile = { id: 'p1' as string | null };
    const toolsets = createToolsetStore({ areaFor: (id) => (id === 'p1' ? p1 : p2), activeProfileId: () => profile.id });
    const slow = toolsets.loadToolsetSettings();
    profile.id = 'p2';
    await toolsets.profileChanged();
    p1Read.resolve(JSON.stringify({ toolsets: [{ id: 'one' }], activeToolsetId: 'one' }));
    await slow;
    expect(toolsets.toolsetSettings().toolsets.map((t) => t.id)).toEqual(['two']);
    profile.id = null;
    await toolsets.profileChanged();
    expect(toolsets.toolsetSettings().toolsets).toEqual([]);
  });

  it("reads another profile's stored active toolset", async () => {
    const { toolsets } = setup({
      p2: { toolsets: [{ id: 'z', name: 'Z', description: '', publisherSlugs: ['q'], createdAt: '', updatedAt: '' }], activeToolsetId: 'z' },
    });
    expect(await toolsets.getToolsetPublishersForProfile('p2')).toEqual(['q']);
  });
});
