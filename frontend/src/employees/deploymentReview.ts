// "Deployment review": the editor draft summarised as what the employee will be allowed to do.
import type { ToolRef } from './toolAccess';

type Json = Record<string, unknown>;
const isJson = (value: unknown): value is Json => value !== null && typeof value === 'object' && !Array.isArray(value);
const obj = (value: unknown): Json => (isJson(value) ? value : {});
const list = (value: unknown): unknown[] => (Array.isArray(value) ? value : []);
const str = (value: unknown) => (typeof value === 'string' ? value : '');
const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? '' : 's'}`;
const requires = (n: number) => (n === 1 ? 'requires' : 'require');
const cut = (text: string, max: number) => (text.length > max ? `${text.slice(0, max)}...` : text);
const some = (items: string[]) => (items.length <= 4 ? items.join(', ') : `${items.slice(0, 4).join(', ')}, +${items.length - 4} more`);

const kPresetLabels: Record<string, string> = { live_data: 'Live data', publisher_actions: 'Publisher actions', database: 'Database' };

// A tool preset by its name for people; one this build does not know reads as its words.
export function presetLabel(preset: string): string {
  const known = kPresetLabels[preset];
  if (known !== undefined) return known;
  const words = preset.replace(/_/g, ' ').trim();
  return words.charAt(0).toUpperCase() + words.slice(1);
}
const kApprovalLabels: Record<string, string> = { read_only: 'Read-only by default', allow_mutations: 'Mutation-capable tools allowed' };

export interface ReviewDraft {
  runtimePolicy: unknown;
  memoryPolicy: unknown;
  presets: string[];
  refs: ToolRef[];
  approvalPolicy: string;
}

function runtimeLines(policy: unknown): string[] {
  if (!isJson(policy)) return ['Default managed runtime policy'];
  const lines: string[] = [];
  if (str(policy.runtime_class) !== '') lines.push(`Runtime class ${str(policy.runtime_class)}`);
  if (isJson(policy.network)) {
    const network = policy.network;
    lines.push(
      `Network default ${str(network.default) || 'unset'}; ${plural(list(network.egress_rules).length, 'egress rule')}${network.blocked_egress_inbox === true ? '; blocked egress inbox on' : ''}`,
    );
  }
  if (isJson(policy.filesystem)) {
    const fs = policy.filesystem;
    lines.push(`Filesystem ${str(fs.enforcement) || 'default'}; ${plural(list(fs.read_only_paths).length, 'read-only path')}; ${plural(list(fs.read_write_paths).length, 'read-write path')}`);
  }
  if (isJson(policy.process)) {
    const process = policy.process;
    const parts = [
      process.no_new_privileges === true ? 'no new privileges' : '',
      str(process.user) !== '' ? `user ${str(process.user)}` : '',
      list(process.drop_capabilities).length > 0 ? `drops ${some(list(process.drop_capabilities).map(String))}` : '',
      str(process.seccomp_profile) !== '' ? `seccomp ${str(process.seccomp_profile)}` : '',
    ].filter((part) => part !== '');
    lines.push(parts.length > 0 ? parts.join('; ') : 'Process policy declared');
  }
  if (isJson(policy.resources)) {
    const resources = policy.resources;
    const parts = [
      resources.cpu_request !== undefined ? `CPU request ${String(resources.cpu_request)}` : '',
      resources.cpu_limit !== undefined ? `CPU limit ${String(resources.cpu_limit)}` : '',
      resources.memory_request !== undefined ? `memory request ${String(resources.memory_request)}` : '',
      resources.memory_limit !== undefined ? `memory limit ${String(resources.memory_limit)}` : '',
      typeof resources.max_runtime_seconds === 'number' ? `runtime cap ${resources.max_runtime_seconds}s` : '',
      typeof resources.max_tool_calls === 'number' ? `tool cap ${resources.max_tool_calls}` : '',
    ].filter((part) => part !== '');
    lines.push(parts.length > 0 ? parts.join('; ') : 'Resource policy declared');
  }
  return lines.length > 0 ? lines : ['Default managed runtime policy'];
}

function memoryLines(policy: unknown): string[] {
  const memory = obj(policy);
  const graph = obj(memory.graph_memory);
  const semantic = obj(memory.semantic_memory);
  const knowledge = obj(memory.knowledge);
  const lines: string[] = [];
  if (graph.enabled === true) {
    const writes = graph.write_policy === 'on_observation' ? 'automatic observation writes' : graph.write_policy === 'none' ? 'no writes' : 'explicit graph tool writes';
    lines.push(`Graph memory enabled; explicit graph tools; ${writes}`);
  }
  if (semantic.enabled === true) {
    const reads = semantic.read_policy === 'always_on' ? 'always injected' : 'explicit load_memory tool';
    const writes = semantic.write_policy === 'on_observation' ? 'automatic writes' : semantic.write_policy === 'none' ? 'no writes' : 'explicit save tool when available';
    const retention = typeof semantic.retention_days === 'number' ? `retention ${semantic.retention_days}d` : 'default retention';
    lines.push(`Semantic memory enabled; ${reads}; ${writes}; ${retention}`);
  }
  if (knowledge.enabled === true) lines.push('RAG knowledge enabled; encrypted scan index');
  return lines.length > 0 ? lines : ['Long-term memory disabled'];
}

function refName(ref: ToolRef): string {
  switch (ref.kind) {
    case 'mcp':
      return cut(`MCP ${str(ref.server_ref)}/${str(ref.tool_name)}`, 48);
    case 'connector':
      return cut(`Connector ${str(ref.connector_ref)} (${str(ref.capability)})`, 48);
    case 'remote_agent':
      return cut(`Remote agent ${str(ref.origin)}`, 48);
    case 'remote_http':
      return cut(`Remote HTTP ${str(ref.method).toUpperCase()} ${str(ref.name)}`, 48);
    case 'preset_group':
      return cut(`Preset ${presetLabel(str(ref.preset))}`, 48);
    default:
      return cut(`Unknown tool ref ${ref.kind}`, 48);
  }
}

function actionsText(ref: ToolRef): string {
  const actions = ref.permitted_actions ?? [];
  if (actions.length === 0) return 'no per-action leases';
  return actions.map((action) => `${action.action}: ${action.capability.kind === 'all' ? 'all' : action.capability.actions.join(', ')}`).join('; ');
}

function hostOf(endpoint: string): string {
  try {
    return cut(new URL(endpoint).host, 64);
  } catch {
    return 'custom endpoint';
  }
}

export interface Review {
  runtime: string[];
  memory: string[];
  toolAccess: string[];
  details: string[];
  approvals: string[];
}

export function deploymentReview(draft: ReviewDraft): Review {
  const groups = new Map<string, ToolRef[]>();
  const others: ToolRef[] = [];
  for (const ref of draft.refs) {
    if (ref.kind === 'publisher') {
      const slug = str(ref.publisher_slug);
      groups.set(slug, [...(groups.get(slug) ?? []), ref]);
    } else others.push(ref);
  }
  const presets = draft.presets.map(presetLabel);
  const named = [...[...groups].map(([slug, refs]) => `Publisher ${slug} (${plural(refs.length, 'operation')})`), ...others.map(refName)];
  const details = [
    ...[...groups].map(([slug, refs]) => {
      const gated = refs.filter((ref) => ref.require_approval === true).length;
      return `Publisher ${slug}: ${plural(refs.length, 'operation')} (${refs.map((ref) => str(ref.operation_id)).join(', ')}) ${plural(gated, 'operation')} ${requires(gated)} approval`;
    }),
    ...others.map((ref) => {
      const endpoint = ref.kind === 'remote_http' ? `; endpoint ${hostOf(str(ref.endpoint))}` : '';
      const scopes = ref.kind === 'connector' ? `; scopes: ${list(ref.scopes).map(String).join(', ')}` : '';
      return `${refName(ref)}${endpoint}${scopes}; ${actionsText(ref)}${ref.require_approval === true ? '; requires approval' : ''}`;
    }),
  ];
  const gated = draft.refs.filter((ref) => ref.require_approval === true).length;
  const runtime = obj(draft.runtimePolicy);
  const guardrails = list(runtime.guardrails).filter((guardrail) => isJson(guardrail) && guardrail.route_to_inbox === true).length;
  return {
    runtime: runtimeLines(draft.runtimePolicy),
    memory: memoryLines(draft.memoryPolicy),
    toolAccess: [`Presets: ${presets.length > 0 ? presets.join(', ') : 'none'}`, named.length === 0 ? 'No typed tool refs declared' : `Typed refs: ${named.join(', ')}`],
    details,
    approvals: [
      kApprovalLabels[draft.approvalPolicy] ?? draft.approvalPolicy,
      gated === 0 ? 'No per-tool approval gates declared' : `${plural(gated, 'typed tool')} ${requires(gated)} approval`,
      obj(runtime.network).blocked_egress_inbox === true ? 'Blocked egress requests route to approval inbox' : 'Blocked egress inbox not declared',
      guardrails === 0 ? 'No guardrail inbox routing declared' : `${plural(guardrails, 'guardrail')} can route to inbox`,
    ],
  };
}
