// Memory presets: a stored memory policy is read as one of four presets plus a few members, and the
// policy the editor sends is rebuilt from them. An employee keeps its stored policy (or none) until a
// member actually changes, so opening and saving never rewrites a policy the user did not touch.
import { kDefaultMemoryPolicy } from './editorDraft';
import { isObject } from './records';

export type MemoryPreset = 'balanced' | 'careful' | 'workflow_learning' | 'no_long_term_writes';

export interface PresetRow {
  value: MemoryPreset;
  label: string;
  read: string;
  write: string;
  retentionDays: number | null;
}

export const kMemoryPresets: PresetRow[] = [
  { value: 'balanced', label: 'Balanced', read: 'always_on', write: 'on_observation', retentionDays: 180 },
  { value: 'careful', label: 'Careful', read: 'explicit_tool', write: 'explicit_tool', retentionDays: 90 },
  { value: 'workflow_learning', label: 'Workflow learning', read: 'always_on', write: 'on_observation', retentionDays: 365 },
  { value: 'no_long_term_writes', label: 'No long-term writes', read: 'explicit_tool', write: 'none', retentionDays: null },
];

export interface MemoryMembers {
  preset: MemoryPreset;
  graphMemory: boolean;
  semanticMemory: boolean;
  readPolicy: string;
  writePolicy: string;
  store: string;
  retentionDays: number;
  transcriptRetentionDays: number;
}

const section = (policy: unknown, key: string): Record<string, unknown> | null => {
  const value = isObject(policy) ? policy[key] : undefined;
  return isObject(value) ? value : null;
};
const text = (value: unknown): string | null => (typeof value === 'string' && value !== '' ? value : null);
const count = (value: unknown): number | null => (typeof value === 'number' && Number.isFinite(value) ? value : null);
const kBalanced: PresetRow = { value: 'balanced', label: 'Balanced', read: 'always_on', write: 'on_observation', retentionDays: 180 };
const row = (preset: MemoryPreset): PresetRow => kMemoryPresets.find((entry) => entry.value === preset) ?? kBalanced;

// The first matching description wins, in this order.
export function classifyMemoryPolicy(policy: unknown): MemoryPreset {
  const graph = section(policy, 'graph_memory');
  const semantic = section(policy, 'semantic_memory');
  if (graph?.enabled === true) return graph.write_policy === 'on_observation' ? 'workflow_learning' : 'careful';
  if (semantic === null || semantic.enabled !== true || semantic.write_policy === 'none') return 'no_long_term_writes';
  if (semantic.read_policy === 'explicit_tool' && semantic.write_policy === 'explicit_tool') return 'careful';
  if ((count(semantic.retention_days) ?? 0) >= 365) return 'workflow_learning';
  return 'balanced';
}

// The members the editor opens with; a new employee reads the default policy.
export function initialMemoryMembers(stored: unknown): MemoryMembers {
  const policy = isObject(stored) ? stored : kDefaultMemoryPolicy;
  const preset = classifyMemoryPolicy(policy);
  const graph = section(policy, 'graph_memory');
  const semantic = section(policy, 'semantic_memory');
  const presetRow = row(preset);
  return {
    preset,
    graphMemory: typeof graph?.enabled === 'boolean' ? graph.enabled : preset !== 'no_long_term_writes',
    semanticMemory: typeof semantic?.enabled === 'boolean' ? semantic.enabled : false,
    readPolicy: text(semantic?.read_policy) ?? presetRow.read,
    writePolicy: text(semantic?.write_policy) ?? presetRow.write,
    store: text(semantic?.store) ?? 'tavro_managed',
    retentionDays: count(semantic?.retention_days) ?? presetRow.retentionDays ?? 0,
    transcriptRetentionDays: count(isObject(stored) ? stored.transcript_retention_days : undefined) ?? 30,
  };
}

const positiveOrNull = (value: number) => (value > 0 ? value : null);

export function rebuildMemoryPolicy(stored: unknown, members: MemoryMembers): Record<string, unknown> {
  const noWrites = members.preset === 'no_long_term_writes';
  const graph = section(stored, 'graph_memory');
  const graphOn = members.graphMemory && !noWrites;
  return {
    graph_memory: {
      enabled: graphOn,
      store: text(graph?.store) ?? 'tavro_managed',
      read_policy: text(graph?.read_policy) ?? 'explicit_tool',
      write_policy: noWrites ? 'none' : members.writePolicy === 'on_observation' ? 'on_observation' : 'explicit_tool',
    },
    semantic_memory: {
      enabled: members.semanticMemory && !graphOn && !noWrites,
      read_policy: members.readPolicy,
      write_policy: noWrites ? 'none' : members.writePolicy,
      store: members.store,
      retention_days: positiveOrNull(members.retentionDays),
    },
    knowledge: kDefaultMemoryPolicy.knowledge,
    transcript_retention_days: positiveOrNull(members.transcriptRetentionDays),
  };
}

// Choosing a preset takes its read and write policies and retention.
export function withPreset(members: MemoryMembers, preset: MemoryPreset): MemoryMembers {
  const presetRow = row(preset);
  return { ...members, preset, readPolicy: presetRow.read, writePolicy: presetRow.write, retentionDays: presetRow.retentionDays ?? 0 };
}

// The policy an edit sends: the stored one (possibly none) while the rebuilt policy is what it was
// when the editor opened, else the rebuilt one.
export function editedMemoryPolicy(stored: unknown, opened: MemoryMembers, members: MemoryMembers): unknown {
  const before = JSON.stringify(rebuildMemoryPolicy(stored, opened));
  const after = rebuildMemoryPolicy(stored, members);
  return JSON.stringify(after) === before ? (stored ?? null) : after;
}
