import { describe, expect, it } from 'vitest';
import { kDefaultMemoryPolicy } from './editorDraft';
import { classifyMemoryPolicy, editedMemoryPolicy, initialMemoryMembers, rebuildMemoryPolicy, withPreset, type MemoryPreset } from './memoryPresets';

const policy = (graph: Record<string, unknown>, semantic: Record<string, unknown> | null) => ({
  graph_memory: { enabled: false, ...graph },
  ...(semantic === null ? {} : { semantic_memory: { enabled: true, ...semantic } }),
});

describe('memory presets', () => {
  it.each<[string, unknown, MemoryPreset]>([
    ['graph writing on observation', policy({ enabled: true, write_policy: 'on_observation' }, null), 'workflow_learning'],
    ['graph writing through the tool', policy({ enabled: true, write_policy: 'explicit_tool' }, { write_policy: 'always_on' }), 'careful'],
    ['no semantic memory', policy({}, null), 'no_long_term_writes'],
    ['semantic memory off', policy({}, { enabled: false, write_policy: 'on_observation' }), 'no_long_term_writes'],
    ['semantic writing none', policy({}, { write_policy: 'none' }), 'no_long_term_writes'],
    ['semantic read and write through the tool', policy({}, { read_policy: 'explicit_tool', write_policy: 'explicit_tool', retention_days: 400 }), 'careful'],
    ['a year of retention', policy({}, { read_policy: 'always_on', write_policy: 'on_observation', retention_days: 365 }), 'workflow_learning'],
    ['anything else', policy({}, { read_policy: 'always_on', write_policy: 'on_observation', retention_days: 364 }), 'balanced'],
    ['the default policy', kDefaultMemoryPolicy, 'workflow_learning'],
    ['not an object', 'x', 'no_long_term_writes'],
  ])('classifies %s', (_, stored, preset) => {
    expect(classifyMemoryPolicy(stored)).toBe(preset);
  });

  it('opens on the stored members, else the preset and its defaults', () => {
    expect(initialMemoryMembers(null)).toEqual({
      preset: 'workflow_learning',
      graphMemory: true,
      semanticMemory: false,
      readPolicy: 'explicit_tool',
      writePolicy: 'none',
      store: 'tavro_managed',
      retentionDays: 365,
      transcriptRetentionDays: 30,
    });
    const careful = initialMemoryMembers({ graph_memory: { enabled: true, write_policy: 'explicit_tool' } });
    expect(careful).toMatchObject({ preset: 'careful', graphMemory: true, semanticMemory: false, readPolicy: 'explicit_tool', writePolicy: 'explicit_tool', retentionDays: 90 });
    expect(initialMemoryMembers({ semantic_memory: { enabled: false } })).toMatchObject({ preset: 'no_long_term_writes', graphMemory: false, retentionDays: 0 });
    expect(initialMemoryMembers({ semantic_memory: { enabled: true, read_policy: 'always_on', write_policy: 'on_observation' } })).toMatchObject({
      preset: 'balanced',
      graphMemory: true,
      semanticMemory: true,
      retentionDays: 180,
    });
  });

  it('rebuilds the policy from the preset and members', () => {
    const stored = { graph_memory: { enabled: true, store: 'own_store', read_policy: 'always_on', write_policy: 'on_observation' } };
    const members = initialMemoryMembers(stored);
    // Graph memory on keeps semantic memory off even when chosen.
    const rebuilt = rebuildMemoryPolicy(stored, { ...members, semanticMemory: true, writePolicy: 'on_observation', transcriptRetentionDays: 0 });
    expect(rebuilt).toEqual({
      graph_memory: { enabled: true, store: 'own_store', read_policy: 'always_on', write_policy: 'on_observation' },
      semantic_memory: { enabled: false, read_policy: 'always_on', write_policy: 'on_observation', store: 'tavro_managed', retention_days: 365 },
      knowledge: kDefaultMemoryPolicy.knowledge,
      transcript_retention_days: null,
    });
    const semantic = rebuildMemoryPolicy(null, { ...withPreset(members, 'careful'), graphMemory: false, semanticMemory: true });
    expect(semantic.graph_memory).toEqual({ enabled: false, store: 'tavro_managed', read_policy: 'explicit_tool', write_policy: 'explicit_tool' });
    expect(semantic.semantic_memory).toMatchObject({ enabled: true, read_policy: 'explicit_tool', write_policy: 'explicit_tool', retention_days: 90 });
    const none = rebuildMemoryPolicy(null, { ...withPreset(members, 'no_long_term_writes'), semanticMemory: true });
    expect(none.graph_memory).toMatchObject({ enabled: false, write_policy: 'none' });
    expect(none.semantic_memory).toMatchObject({ enabled: false, write_policy: 'none', retention_days: null });
  });

  it('keeps the stored policy, or none, until a member changes', () => {
    const stored = { graph_memory: { write_policy: 'explicit_tool', enabled: true } };
    const opened = initialMemoryMembers(stored);
    expect(editedMemoryPolicy(stored, opened, { ...opened })).toBe(stored);
    expect(editedMemoryPolicy(null, initialMemoryMembers(null), initialMemoryMembers(null))).toBeNull();
    const changed = editedMemoryPolicy(null, initialMemoryMembers(null), { ...initialMemoryMembers(null), transcriptRetentionDays: 7 });
    expect(changed).toMatchObject({ transcript_retention_days: 7, graph_memory: { enabled: true } });
  });
});
