// The words of a run: friendly texts for failure codes, the classification of raw provider
// messages (with secrets and identifiers redacted), answer normalising and status lines.

export const kGenericFailure = 'The employee could not complete this request.';
const kToolNotEnabled = 'The required tool is not enabled for this employee. Enable live data or publisher tools in employee settings.';
const kPublisherDenied = 'This employee is not allowed to use that publisher operation. Update tool permissions in employee settings.';
const kToolRejected =
  'The configured model route could not process the tool response. Change this employee to a tool-capable model route in employee settings.';
const kToolsUnsupported = 'The configured model does not support tool calls. Choose a tool-capable model route in employee settings.';
const kProviderRejected = 'The employee could not complete this request because the model provider rejected it.';
const kGuardrail = 'This request was blocked by an employee policy or guardrail.';

export function codeText(code: string, name = 'This employee'): string | null {
  switch (code) {
    case 'conversation_busy':
      return `${name} is still working on your previous message. Send this again in a moment.`;
    case 'conversation_awaiting_approval':
      return `${name} is waiting for your decision on an earlier request. Approve or decline it, then send this again.`;
    case 'tool_unavailable':
    case 'tool_not_configured':
      return kToolNotEnabled;
    case 'tool_missing_credential':
      return 'This employee needs a connected account or credential before it can use the required tool. Update employee settings.';
    case 'tool_permission_denied':
      return kPublisherDenied;
    case 'tool_rate_limited':
      return 'The required tool is currently rate-limited. Review the connected provider limits or choose another tool route.';
    case 'tool_provider_failed':
      return 'The required tool failed while contacting its provider. Check the connected provider configuration.';
    case 'model_tool_response_rejected':
      return kToolRejected;
    case 'model_tool_calls_unsupported':
      return kToolsUnsupported;
    case 'model_provider_rejected':
      return kProviderRejected;
    case 'approval_required':
      return 'This request is waiting for an approval before the employee can continue.';
    case 'guardrail_blocked':
      return kGuardrail;
    case 'timeout':
      return 'The employee timed out before it could complete this request.';
    case 'runtime_error':
      return kGenericFailure;
    default:
      return null;
  }
}

const has = (text: string, needles: string[]) => needles.some((needle) => text.includes(needle));
const kKeyPrefixes = ['sk-ant-', 'sk-proj-', 'sk-', 'pk_live_', 'sk_live_', 'rk_live_', 'ghp_', 'gho_', 'github_pat_', 'xoxb-', 'xoxp-', 'AKIA', 'AIza', 'glpat-', 'hf_', 'tvr_'];
const kKeyPattern = new RegExp(`(?:${kKeyPrefixes.map((prefix) => prefix.replace(/[-_]/g, (c) => `\\${c}`)).join('|')})[A-Za-z0-9_-]{10,}`, 'g');

function looksLikeJsonError(text: string): boolean {
  if (!text.startsWith('{') && !text.startsWith('[')) return false;
  try {
    return /"error"\s*:/i.test(JSON.stringify(JSON.parse(text)));
  } catch {
    return false;
  }
}

export function redact(text: string): string {
  return text
    .replace(/\bhttps?:\/\/[^\s"'<>]+/gi, '[url]')
    .replace(/[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}/g, '[email]')
    .replace(kKeyPattern, '[secret]')
    .replace(/\b(token|key|secret)=\S+/gi, '[secret]')
    .replace(/[A-Za-z0-9_-]{32,}/g, '[identifier]');
}

// A raw failure message as the chat may show it.
export function classifyMessage(raw: string): string {
  const text = raw.trim();
  if (text === '') return '';
  const lower = text.toLowerCase();
  if (has(lower, ['tavro client unavailable', 'tool is not supported', 'tool_definitions', 'only use tools that are actually declared', 'unknown tool'])) return kToolNotEnabled;
  if (has(lower, ['publisher operation is not allowed', 'publisher operation not allowed', 'allowed_publisher_operations', 'publisher_tool_grants', 'not granted'])) {
    return kPublisherDenied;
  }
  if (has(lower, ['tool', 'function']) && has(lower, ['not support', 'does not support', 'unsupported'])) return kToolsUnsupported;
  if (has(lower, ['no tool call found for function call output', 'function_call_output', 'tool response could not be processed'])) return kToolRejected;
  if (has(lower, ['guardrail', 'policy blocked'])) return kGuardrail;
  if (
    has(lower, [
      'llm publisher returned',
      'tavro models publisher returned',
      'provider returned error',
      'previous_errors',
      'provider_name',
      '"is_byok"',
      'azure openai',
      'openai:',
      'bedrock',
      'anthropic',
      'deploymentnotfound',
      'invalid_request_error',
    ])
  ) {
    return kProviderRejected;
  }
  if ((raw.length > 500 && (raw.includes('{') || raw.includes('['))) || looksLikeJsonError(text)) return kGenericFailure;
  const redacted = redact(text);
  return redacted.length > 240 ? kGenericFailure : redacted;
}

// ---- Answers ----

const kAckKeys = new Set(['answer', 'artifact_url', 'employee', 'scheduled_at', 'skill', 'status', 'verification']);
const kAckStatuses = new Set(['complete', 'completed', 'ready', 'success']);
const isRecord = (value: unknown): value is Record<string, unknown> => value !== null && typeof value === 'object' && !Array.isArray(value);
const collapse = (text: string) => text.replace(/\s+/g, ' ').trim();

function label(key: string): string {
  const text = collapse(key.replace(/[_-]+/g, ' ').replace(/[^\p{L}\p{N}\s:/]/gu, ' '));
  return text === '' ? 'Detail' : text.charAt(0).toUpperCase() + text.slice(1);
}

const isPlain = (value: unknown) => value === null || typeof value !== 'object';

export function readable(value: unknown, depth = 0): string {
  if (depth > 6) return 'Structured details';
  if (value === null || value === undefined) return 'None';
  if (typeof value === 'boolean') return value ? 'Yes' : 'No';
  if (typeof value === 'number') return String(value);
  if (typeof value === 'string') return value === '' ? 'None' : value;
  if (Array.isArray(value)) {
    if (value.length === 0) return 'None';
    if (value.every(isPlain)) return value.map((item) => readable(item, depth + 1)).join(', ');
    return value
      .map((item, index) => {
        const [first = '', ...rest] = readable(item, depth + 1).split('\n');
        return [`${index + 1}. ${first}`, ...rest.map((line) => `   ${line}`)].join('\n');
      })
      .join('\n');
  }
  const entries = Object.entries(value as Record<string, unknown>);
  if (entries.length === 0) return 'None';
  return entries
    .map(([key, member]) =>
      isRecord(member) || (Array.isArray(member) && !member.every(isPlain))
        ? `- **${label(key)}:**\n${readable(member, depth + 1)
            .split('\n')
            .map((line) => `  ${line}`)
            .join('\n')}`
        : `- **${label(key)}:** ${readable(member, depth + 1)}`,
    )
    .join('\n');
}

function acknowledgement(value: Record<string, unknown>): string | null {
  const status = typeof value.status === 'string' ? value.status.trim().toLowerCase() : '';
  const keys = Object.keys(value);
  if (!kAckStatuses.has(status) || !keys.every((key) => kAckKeys.has(key))) return null;
  if (!('artifact_url' in value || 'scheduled_at' in value || 'verification' in value)) return null;
  if ('answer' in value) return typeof value.answer === 'string' ? value.answer.trim() : readable(value.answer);
  if (status !== 'ready' && typeof value.employee === 'string' && value.employee.trim() !== '') return value.employee;
  const name = typeof value.employee === 'string' && value.employee.trim() !== '' ? value.employee : typeof value.skill === 'string' ? value.skill : '';
  const collapsed = collapse(name);
  if (collapsed !== '' && collapsed.length <= 120) return `I'm ${collapsed}. I'm ready to help.`;
  return readable(value);
}

export function normalizeAnswer(text: string): string {
  const trimmed = text.trim();
  const wrapped = (trimmed.startsWith('{') && trimmed.endsWith('}')) || (trimmed.startsWith('[') && trimmed.endsWith(']'));
  if (!wrapped) return text;
  let parsed: unknown;
  try {
    parsed = JSON.parse(trimmed);
  } catch {
    return text;
  }
  if (isRecord(parsed)) return acknowledgement(parsed) ?? readable(parsed);
  return readable(parsed);
}

// ---- Run states and times ----

export interface RunState {
  deployment_id: string;
  latest_sequence: number;
  pending_approval_count: number;
  phase: string;
  run_id: string;
  started_at: string;
  status: string;
  terminal: boolean;
  updated_at: string;
  current_tool?: string;
  current_step?: string;
  status_message?: string;
}

export function parseRunState(value: unknown): RunState | null {
  if (!isRecord(value)) return null;
  const strings = ['deployment_id', 'phase', 'run_id', 'started_at', 'status', 'updated_at'];
  if (!strings.every((key) => typeof value[key] === 'string')) return null;
  if (typeof value.latest_sequence !== 'number' || typeof value.pending_approval_count !== 'number' || typeof value.terminal !== 'boolean') return null;
  return value as unknown as RunState;
}

export function runStateLine(state: Pick<RunState, 'phase' | 'status'> & Partial<RunState>): string | null {
  const tool = state.current_tool;
  if (tool !== undefined && tool !== '' && state.current_step === 'Using tool') return `Using ${tool}`;
  if (tool !== undefined && tool !== '' && state.current_step === 'Tool audited') return `${tool} reviewed`;
  if (tool !== undefined && tool !== '' && state.phase === 'handoff') return `Handing off to ${tool}`;
  if (state.current_step !== undefined && state.current_step !== '') return state.current_step;
  const phase = state.phase !== '' ? state.phase : state.status;
  if (phase === 'completed') return null;
  return state.status_message !== undefined && state.status_message !== '' ? state.status_message : phase.replaceAll('_', ' ');
}

// ISO text, or [year, day of year, hour, minute, second, nanosecond, offset h, m, s].
export function parseVendorTime(value: unknown): number | null {
  if (typeof value === 'string') {
    const at = Date.parse(value);
    return Number.isFinite(at) ? at : null;
  }
  if (!Array.isArray(value) || value.length !== 9 || !value.every((part) => typeof part === 'number' && Number.isFinite(part))) return null;
  const [year, dayOfYear, hour, minute, second, nanosecond, offsetH, offsetM, offsetS] = value as number[];
  const utc = Date.UTC(year!, 0, dayOfYear!, hour!, minute!, second!) + Math.floor(nanosecond! / 1_000_000);
  return utc - ((offsetH! * 60 + offsetM!) * 60 + offsetS!) * 1000;
}
