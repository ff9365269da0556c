// Completion claims in a model's final reply ("I sent the email") are checked against what the
// turn actually did; a claim without evidence is rewritten and keeps the reply out of memory.
import type { ChatMessage } from '../conversations/messages';

export interface EvidenceTool {
  id: string;
  name: string;
  title: string;
  kind: string;
  status: string;
  result: unknown;
  isError: boolean;
}

export interface Evidence {
  tools: EvidenceTool[];
  diffs: { path: string; toolCallId?: string | undefined }[];
}

export type ClaimKind =
  | 'email_sent'
  | 'draft_created'
  | 'file_write'
  | 'file_edit'
  | 'db_persisted'
  | 'publisher_unavailable'
  | 'browser_action'
  | 'tool_completed';

export interface Claim {
  id: string;
  kind: ClaimKind;
  text: string;
  sentence: string;
  sentenceIndex: number;
  sentenceOffset: number;
  status?: 'verified' | 'unverified';
  ruleId?: string;
  evidenceToolCallIds?: string[];
  reason?: string;
  safeRewrite?: string;
}

export interface FinalizedReply {
  displayText: string;
  safeDisplayText: string;
  claims: Claim[];
  severity: 'ok' | 'rewrite';
  canStoreMemory: boolean;
  blockedRuleIds: string[];
}

const kFailedStatus = /error|failed|failure|denied|rejected|cancelled|canceled/i;
const kPendingStatus = /pending|running|in[_-]?progress|approval|waiting/i;
const kErrorResult = /(^|\b)(error|failed|failure|denied|rejected|not approved|permission denied|element not found|timed out|timeout)(\b|:)/i;

const kToolKinds: [string, RegExp][] = [
  ['email', /gmail|outlook|email|draft|message/i],
  ['database', /sql|database|db|tavrodb|postgres/i],
  ['browser', /playwright|browser|screenshot|click|navigate|fill/i],
  ['file', /file|write|edit|patch|diff|directory/i],
  ['publisher', /publisher|gateway|mcp/i],
];

export function classifyToolKind(nameOrTitle: string): string {
  return kToolKinds.find(([, pattern]) => pattern.test(nameOrTitle))?.[0] ?? 'tool';
}

const kClaimPatterns: [ClaimKind, RegExp][] = [
  ['email_sent', /\b(sent|emailed|delivered|posted)\b[\s\S]{0,80}\b(email|e-mail|message|gmail|outlook)\b/i],
  ['draft_created', /\b(created|prepared|saved|wrote)\b[\s\S]{0,80}\b(email draft|draft email|draft|gmail draft|outlook draft)\b/i],
  ['file_write', /\b(created|wrote|saved|generated|added)\b[\s\S]{0,80}\b(file|document|readme|markdown|json|csv|ya?ml|\.([a-z0-9]{1,8}))\b/i],
  ['file_edit', /\b(edited|updated|modified|patched|changed|fixed)\b[\s\S]{0,100}\b(file|code|source|component|module|\.([a-z0-9]{1,8}))\b/i],
  ['db_persisted', /\b(saved|persisted|stored|inserted|upserted|wrote|committed)\b[\s\S]{0,100}\b(database|db|tavrodb|postgres|sql|table|record|row)\b/i],
  [
    'publisher_unavailable',
    /\b(unavailable|not available|not exposed|not configured|not enabled|not connected|not supported|could not access|couldn'?t access|cannot access|can'?t access|not found|no access to|do(?: not|n'?t) have)\b|\bno\s+(?:\w+\s+){0,2}(?:publishers?|integrations?|connectors?|gateways?|mcp|tools?|skills?|plugins?)\b/i,
  ],
  ['browser_action', /\b(clicked|opened|navigated|filled|selected|screenshotted|scraped|extracted|took a screenshot)\b[\s\S]{0,100}\b(browser|website|page|form|button|screenshot|url)\b/i],
  ['tool_completed', /\b(completed|finished|ran|executed|submitted|posted|called)\b[\s\S]{0,80}\b(tool|command|script|request|job|workflow|operation)\b/i],
];

const kServiceWords = /\b(?:publishers?|integrations?|connectors?|gateways?|mcp|skills?)\b/i;
const kSessionScope = /\b(?:in|for|during|from) th(?:is|e current) (?:session|conversation|chat)\b|\bavailable to me\b|\bmy (?:tools?|capabilities|access)\b/i;
const kFirstPersonRefusal = /\bI (?:can'?t|cannot|could not|couldn'?t|do not|don'?t|have no)\b/i;
const kToolWords = /\b(?:tools?|plugins?)\b/i;
const kReachWords = /\b(?:access|reach|connect to)\b/i;
const kCalendarWords = new Set(
  [
    'monday', 'tuesday', 'wednesday', 'thursday', 'friday', 'saturday', 'sunday',
    'january', 'february', 'march', 'april', 'may', 'june', 'july', 'august', 'september', 'october', 'november', 'december',
  ].flatMap((w) => [w, `${w}s`]),
);

// A capitalised word past the first one is most likely a service name ("I cannot access Jira").
function namesAService(sentence: string): boolean {
  return sentence
    .split(/\s+/)
    .slice(1)
    .some((raw) => {
      const word = raw.replace(/[^A-Za-z-]/g, '');
      return /^[A-Z][a-z]/.test(word) && word !== 'I' && !kCalendarWords.has(word.toLowerCase());
    });
}

function passesUnavailableContext(sentence: string): boolean {
  if (kServiceWords.test(sentence) || kSessionScope.test(sentence)) return true;
  if (!kFirstPersonRefusal.test(sentence)) return false;
  return kToolWords.test(sentence) || (kReachWords.test(sentence) && namesAService(sentence));
}

interface Rule {
  id: string;
  kind: ClaimKind;
  rewrite: string;
}

const kRules: Rule[] = [
  { id: 'file_write_claim_requires_diff_or_successful_file_tool', kind: 'file_write', rewrite: 'I could not verify that the file was changed.' },
  { id: 'file_edit_claim_requires_diff_or_successful_file_tool', kind: 'file_edit', rewrite: 'I could not verify that the file was changed.' },
  { id: 'email_sent_claim_requires_successful_send_tool', kind: 'email_sent', rewrite: 'I could not verify that the email was sent.' },
  { id: 'draft_created_claim_requires_successful_draft_tool', kind: 'draft_created', rewrite: 'I could not verify that the draft was created.' },
  { id: 'db_persisted_claim_requires_successful_db_tool', kind: 'db_persisted', rewrite: 'I could not verify that the data was saved to the database.' },
  {
    id: 'publisher_unavailable_claim_requires_failed_live_verification',
    kind: 'publisher_unavailable',
    rewrite: 'I could not verify that the service is unavailable.',
  },
  { id: 'tool_completed_claim_rejects_pending_approval', kind: 'tool_completed', rewrite: 'I could not verify that the action completed.' },
  { id: 'tool_completed_claim_rejects_is_error_result', kind: 'tool_completed', rewrite: 'I could not verify that the action completed.' },
  { id: 'browser_action_claim_requires_successful_browser_tool', kind: 'browser_action', rewrite: 'I could not verify that the browser action completed.' },
  { id: 'no_memory_storage_for_unverified_completion_claims', kind: 'tool_completed', rewrite: 'I could not verify that the action completed.' },
];
const kMemoryRuleId = 'no_memory_storage_for_unverified_completion_claims';
const kDraftWithSendRewrite = 'I prepared the email draft, but I could not verify that it was sent.';

const kMatchingTools: Record<ClaimKind, RegExp | null> = {
  file_write: /write_file|create_file|edit|patch|diff|file/i,
  file_edit: /write_file|create_file|edit|patch|diff|file/i,
  email_sent: /messages?_send|post_messages_send|send_email|send-message|\bsend\b/i,
  draft_created: /draft|drafts|create_draft|post_drafts/i,
  db_persisted: /run_sql|run_sql_transaction|database|tavrodb|postgres|db/i,
  publisher_unavailable: /publisher|gateway|list_agent_publishers|mcp/i,
  browser_action: /playwright|browser|screenshot|click|navigate|fill|select|scrape|extract/i,
  tool_completed: null,
};
const kDraftTool = /\bdraft|drafts|create_draft|post_drafts/i;

interface Sentence {
  text: string;
  index: number;
  start: number;
  end: number;
}

function splitSentences(text: string): Sentence[] {
  const sentences: Sentence[] = [];
  let inFence = false;
  let lineStart = 0;
  for (const line of text.split('\n')) {
    const trimmedStart = line.trimStart();
    if (trimmedStart.startsWith('```') || trimmedStart.startsWith('~~~')) {
      inFence = !inFence;
    } else if (!inFence) {
      for (const piece of line.matchAll(/[^.!?]+[.!?]?/g)) {
        const raw = piece[0];
        const trimmed = raw.trim();
        if (trimmed === '') continue;
        const start = lineStart + (piece.index ?? 0) + (raw.length - raw.trimStart().length);
        sentences.push({ text: trimmed.replace(/\s+/g, ' '), index: sentences.length, start, end: start + trimmed.length });
      }
    }
    lineStart += line.length + 1;
  }
  return sentences;
}

function extractClaims(sentences: Sentence[]): Claim[] {
  const claims: Claim[] = [];
  for (const sentence of sentences) {
    for (const [kind, pattern] of kClaimPatterns) {
      const match = pattern.exec(sentence.text);
      if (!match) continue;
      if (kind === 'publisher_unavailable' && !passesUnavailableContext(sentence.text)) continue;
      claims.push({
        id: `${sentence.index}:${kind}`,
        kind,
        text: match[0],
        sentence: sentence.text,
        sentenceIndex: sentence.index,
        sentenceOffset: match.index,
      });
    }
  }
  return claims;
}

const resultText = (result: unknown): string =>
  result === undefined || result === null ? '' : typeof result === 'string' ? result : JSON.stringify(result);

const haystack = (tool: EvidenceTool) => `${tool.name} ${tool.title} ${tool.kind} ${resultText(tool.result)}`;
const isPending = (tool: EvidenceTool) => kPendingStatus.test(tool.status);
const isFailed = (tool: EvidenceTool) => tool.isError || kFailedStatus.test(tool.status);
const isSuccessful = (tool: EvidenceTool) => !isPending(tool) && !isFailed(tool);

function checkClaim(claim: Claim, evidence: Evidence): Claim {
  const rule = kRules.find((r) => r.kind === claim.kind);
  if (!rule) throw new Error(`Missing finalization rule for claim kind: ${claim.kind}`);
  const pattern = kMatchingTools[claim.kind];
  const matching = evidence.tools.filter((tool) => pattern === null || pattern.test(haystack(tool)));
  const rewrite = () => {
    if (claim.kind !== 'email_sent') return rule.rewrite;
    const drafted = evidence.tools.some((tool) => isSuccessful(tool) && kDraftTool.test(haystack(tool)));
    return drafted ? kDraftWithSendRewrite : rule.rewrite;
  };
  const unverified = (reason: string): Claim => ({
    ...claim,
    status: 'unverified',
    ruleId: rule.id,
    evidenceToolCallIds: [],
    reason,
    safeRewrite: rewrite(),
  });

  if (matching.some(isPending)) return unverified('Matching tool call is still pending approval or execution.');

  let ids: string[];
  if (claim.kind === 'file_write' || claim.kind === 'file_edit') {
    const diffIds = evidence.diffs.map((d) => d.toolCallId).filter((id): id is string => !!id);
    ids = [...new Set([...diffIds, ...matching.filter(isSuccessful).map((t) => t.id)])];
  } else if (claim.kind === 'publisher_unavailable') {
    ids = matching.filter((t) => !isFailed(t) && /list_agent_publishers/i.test(haystack(t))).map((t) => t.id);
  } else {
    ids = matching.filter(isSuccessful).map((t) => t.id);
  }
  if (ids.length > 0) return { ...claim, status: 'verified', ruleId: rule.id, evidenceToolCallIds: ids };
  return unverified(matching.some(isFailed) ? 'Matching tool call failed or returned an error result.' : 'No matching successful evidence.');
}

export function finalizeReplyClaims({ finalText, evidence }: { finalText: string; evidence: Evidence }): FinalizedReply {
  const sentences = splitSentences(finalText);
  const claims = extractClaims(sentences).map((claim) => checkClaim(claim, evidence));
  const unverified = claims.filter((c) => c.status === 'unverified');
  const displayText = finalText.trim();
  if (unverified.length === 0) {
    return { displayText, safeDisplayText: displayText, claims, severity: 'ok', canStoreMemory: true, blockedRuleIds: [] };
  }
  let safe = finalText;
  // Right to left, so the offsets of earlier sentences stay valid.
  for (const sentence of [...sentences].reverse()) {
    const own = unverified.filter((c) => c.sentenceIndex === sentence.index).sort((a, b) => a.sentenceOffset - b.sentenceOffset);
    if (own.length === 0) continue;
    const rewrites = [...new Set(own.map((c) => c.safeRewrite ?? ''))].join(' ');
    safe = `${safe.slice(0, sentence.start)}**[unverified]** ${rewrites}${safe.slice(sentence.end)}`;
  }
  return { displayText, safeDisplayText: safe.trim(), claims, severity: 'rewrite', canStoreMemory: false, blockedRuleIds: [kMemoryRuleId] };
}

interface RawTool {
  id: string;
  name?: string | undefined;
  title?: string | undefined;
  kind?: string | undefined;
  status?: string | undefined;
  result?: unknown;
  isError?: boolean | undefined;
}

function normalizeTool(raw: RawTool): EvidenceTool {
  const status = raw.status || 'completed';
  const name = raw.name || raw.title || raw.kind || 'tool';
  const title = raw.title || raw.name || raw.kind || 'tool';
  return {
    id: raw.id,
    name,
    title,
    kind: raw.kind || classifyToolKind(raw.name || raw.title || ''),
    status,
    result: raw.result,
    isError: raw.isError === true || kFailedStatus.test(status) || kErrorResult.test(resultText(raw.result)),
  };
}

// A later report of a call replaces an earlier one, unless only the earlier one carries a result.
function mergeTools(raws: RawTool[]): EvidenceTool[] {
  const byId = new Map<string, EvidenceTool>();
  const order: EvidenceTool[] = [];
  for (const raw of raws) {
    const tool = normalizeTool(raw);
    const earlier = byId.get(tool.id);
    if (earlier === undefined) {
      byId.set(tool.id, tool);
      order.push(tool);
      continue;
    }
    const earlierHas = resultText(earlier.result) !== '';
    const laterHas = resultText(tool.result) !== '';
    if (earlierHas && !laterHas) continue;
    byId.set(tool.id, tool);
    order[order.indexOf(earlier)] = tool;
  }
  return order;
}

export function collectMessageEvidence(messages: ChatMessage[]): Evidence {
  const raws: RawTool[] = [];
  const diffs: Evidence['diffs'] = [];
  for (const message of messages) {
    if (message.type === 'diff' && message.diff) {
      const own = (message.diff as { toolCallId?: string }).toolCallId;
      diffs.push({ path: message.diff.path, toolCallId: own || message.toolCallId });
    }
    const call = message.toolCall;
    if (call) {
      raws.push({
        id: call.toolCallId,
        name: call.name || call.title,
        title: call.title,
        kind: call.kind,
        status: call.status,
        result: call.result,
        isError: call.isError,
      });
    }
  }
  return { tools: mergeTools(raws), diffs };
}

export interface AgentEvidenceMessage {
  diff?: { path: string; toolCallId?: string } | undefined;
  toolCall?:
    | { toolCallId: string; name?: string; title?: string; kind?: string; status?: string; result?: unknown; error?: string; isError?: boolean }
    | undefined;
}

export function collectAgentEvidence(messages: AgentEvidenceMessage[]): Evidence {
  const raws: RawTool[] = [];
  const diffs: Evidence['diffs'] = [];
  for (const message of messages) {
    if (message.diff) diffs.push({ path: message.diff.path, toolCallId: message.diff.toolCallId ?? message.toolCall?.toolCallId });
    const call = message.toolCall;
    if (call) {
      raws.push({
        id: call.toolCallId,
        name: call.name || call.title,
        title: call.title,
        kind: call.kind,
        status: call.status,
        result: call.result ?? call.error,
        isError: call.isError ?? !!call.error,
      });
    }
  }
  return { tools: mergeTools(raws), diffs };
}

export interface RequestMessage {
  role: string;
  content?: unknown;
  tool_call_id?: string;
  tool_calls?: { id: string; function?: { name?: string } }[];
}

export function collectRequestEvidence(messages: RequestMessage[]): Evidence {
  const names = new Map<string, string>();
  const raws: RawTool[] = [];
  for (const message of messages) {
    if (message.role === 'assistant') {
      for (const call of message.tool_calls ?? []) if (call.function?.name) names.set(call.id, call.function.name);
    } else if (message.role === 'tool' && message.tool_call_id) {
      const text = resultText(message.content);
      const name = names.get(message.tool_call_id) ?? 'tool';
      raws.push({
        id: message.tool_call_id,
        name,
        title: name,
        kind: classifyToolKind(name),
        status: kErrorResult.test(text) ? 'error' : 'completed',
        result: text,
      });
    }
  }
  return { tools: mergeTools(raws), diffs: [] };
}
