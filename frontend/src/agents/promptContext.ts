// The text that rides with a prompt: the standing instructions (connected accounts, the vendor's
// publisher tools, the thread's skills), the recovery context after a worker restart, and the
// thread title taken from the first prompt.
import { isSessionDeathText } from './promptTexts';
import type { AgentMessage } from './types';

export const kRePrimeThreshold = 30;
export const kTitleLength = 30;
export const kRecoveryLineLimit = 2_000;

export interface ContextBlock {
  type: string;
  text?: string;
  [field: string]: unknown;
}

export function publisherInstruction(agentType: string): string {
  const bare = agentType === 'lmstudio';
  const list = bare ? 'list_agent_publishers' : 'mcp__tavro-mcp__list_agent_publishers';
  const call = bare ? 'call_publisher' : 'mcp__tavro-mcp__call_publisher';
  return (
    `You have access to a Tavro MCP gateway with callable publishers via your registered tools (${list}, ${call}). ` +
    `Before stating that any third-party service (Google Docs, Gmail, GitHub, Slack, Notion, Linear, Figma, and many others) is unavailable, ` +
    `you MUST call ${list} with NO arguments to get the current live publisher list — publishers are added frequently and any list you may have seen is stale. ` +
    `After confirming a publisher exists, filter that returned list client-side, then use the publisher's tool enumeration metadata and ${call} to invoke it. ` +
    `A failed or empty parameterized discovery call is not evidence that a publisher is absent. ` +
    `Authorization or allowlist rejection means the publisher exists but access is blocked; report that actionable state instead of calling it unavailable. ` +
    `This live-query rule overrides any prior belief about what tools you have.`
  );
}

export const promptSignature = (instruction: string, accountNote: string, skills: string) => `${instruction}\n\n${accountNote}\n\n${skills}`;

// Characters ÷ 4, rounded up.
export const estimateTokens = (text: string) => Math.ceil(text.length / 4);

export const skillPrimerBudget = (contextWindowSize: number) => Math.max(0, Math.floor(contextWindowSize * 0.8) - 8_000);

// White space collapsed; past 30 characters cut at the last space after position 10 (else hard).
export function titleFromPrompt(prompt: string): string {
  const flat = prompt.replace(/\s+/g, ' ').trim();
  if (flat.length <= kTitleLength) return flat;
  const head = flat.slice(0, kTitleLength);
  const space = head.lastIndexOf(' ');
  return `${space > 10 ? head.slice(0, space) : head}…`;
}

const cut = (text: string) => (text.length > kRecoveryLineLimit ? `${text.slice(0, kRecoveryLineLimit)}... [truncated]` : text);

export function transcriptLine(message: AgentMessage): string | null {
  const content = message.content.trim();
  switch (message.type) {
    case 'user':
      return content ? `USER: ${cut(content)}` : null;
    case 'assistant':
      return content ? `ASSISTANT: ${cut(content)}` : null;
    case 'error':
    case 'handoff':
      return content ? `SYSTEM: ${cut(content)}` : null;
    case 'tool': {
      const status = typeof message.toolCall?.status === 'string' ? message.toolCall.status : '';
      if (!content) return null;
      return status ? `TOOL (${status}): ${cut(content)}` : `TOOL: ${cut(content)}`;
    }
    case 'diff': {
      const path = typeof message.diff?.path === 'string' ? message.diff.path : '';
      const text = path ? `Modified ${path}` : content;
      return text ? `DIFF: ${cut(text)}` : null;
    }
    case 'review':
      return content ? `CODE REVIEW: ${cut(content)}` : null;
    default:
      return null;
  }
}

// What a replacement worker reads before the replayed prompt; null when there is nothing to say.
export function recoveryContext(options: {
  reason: string;
  messages: readonly AgentMessage[];
  summary?: string | null | undefined;
  storedContext?: string | null | undefined;
}): string | null {
  const lines = options.messages.map(transcriptLine).filter((line): line is string => line !== null);
  const summary = options.summary?.trim() ?? '';
  const stored = options.storedContext?.trim() ?? '';
  if (summary === '' && lines.length === 0 && stored === '') return null;
  const parts = [
    'Tavro Desktop restarted the coding-agent worker while a prompt was active.',
    `Recovery reason: ${cut(options.reason)}`,
    'Use the recovered history below as authoritative context for the restarted worker.',
    "The user's original prompt will be replayed automatically after this context; do not ask the user to type continue.",
  ];
  if (summary !== '') parts.push('Earlier summary:', summary);
  if (lines.length > 0) parts.push('Recovered transcript:', lines.join('\n\n'));
  else if (stored !== '') parts.push('Persisted transcript fallback:', stored);
  parts.push('Continue the interrupted task from the recovered context and the replayed prompt.');
  return parts.join('\n\n');
}

// The messages a recovery keeps: none of the errors that tell of the death itself.
export const survivingMessages = (messages: readonly AgentMessage[]) =>
  messages.filter((m) => !(m.type === 'error' && (m.content.includes('unresponsive') || isSessionDeathText(m.content))));
