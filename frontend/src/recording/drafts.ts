// Skill drafts from a workflow recording: the prompt the user sends to an assistant, the parsing
// and normalising of the pasted reply, and the publish gate.
import { kArtifacts, scanSensitiveContent, type RedactionFinding } from './scanner';
import type { RecordingCaptureStats, RecordingSession } from './types';

export type DraftStatus = 'draft' | 'needs_review' | 'blocked' | 'ready_to_publish';
export type InputType = 'string' | 'number' | 'boolean' | 'file' | 'date' | 'secret';
export type VerificationKind = 'ui_text' | 'url' | 'file_exists' | 'api_check' | 'human_confirmation';

const kStatuses: readonly string[] = ['draft', 'needs_review', 'blocked', 'ready_to_publish'];
const kInputTypes: readonly string[] = ['string', 'number', 'boolean', 'file', 'date', 'secret'];
const kVerificationKinds: readonly string[] = ['ui_text', 'url', 'file_exists', 'api_check', 'human_confirmation'];

export interface StepTarget {
  role?: string;
  name?: string;
  selectors?: string[];
  bbox?: { x: number; y: number; width: number; height: number };
}

export interface DraftStep {
  id: string;
  intent: string;
  essential: boolean;
  needsConfirmation: boolean;
  target?: StepTarget;
  narration?: string;
  sourceEventRange?: { start: number; end: number };
  notes?: string;
}

export interface DraftInput {
  name: string;
  label: string;
  type: InputType;
  required: boolean;
  description?: string;
  source?: string;
}

export interface VerificationCheck {
  kind: VerificationKind;
  label: string;
  description?: string;
  value?: string;
}

export interface RecoveryEntry {
  when: string;
  do: string;
}

export interface DraftCapture {
  targetKind: string;
  targetLabel: string;
  qualityStatus: string | null;
  captureStats: RecordingCaptureStats | null;
  traceEvents: number;
  traceTruncated: boolean;
  markers: number;
  redactedEvents: number;
  transcriptSegments: number;
  keyframes: number;
}

export interface RecordingSkillDraft {
  id: string;
  sessionId: string;
  title: string;
  description: string;
  status: DraftStatus;
  steps: DraftStep[];
  inputs: DraftInput[];
  assumptions: string[];
  verification: VerificationCheck[];
  recovery: RecoveryEntry[];
  redactions: RedactionFinding[];
  capture: DraftCapture;
  createdAtMs: number;
  updatedAtMs: number;
}

export interface DraftReadiness {
  canPublish: boolean;
  blockingReasons: string[];
  warningReasons: string[];
}

export const kNoDraftJson = 'No valid recording draft JSON was found.';

type Fields = Record<string, unknown>;

function isObject(value: unknown): value is Fields {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

// A string that is not blank, trimmed; anything else is no value.
export function usable(value: unknown): string | undefined {
  if (typeof value !== 'string') return undefined;
  const trimmed = value.trim();
  return trimmed === '' ? undefined : trimmed;
}

function flag(value: unknown, fallback: boolean): boolean {
  return typeof value === 'boolean' ? value : fallback;
}

function isNumber(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value);
}

function count(value: unknown): number {
  return isNumber(value) ? value : 0;
}

function prepOf(session: RecordingSession): Fields {
  const prep = session.context?.prep;
  return isObject(prep) ? prep : {};
}

// A usable text the scanner finds nothing blocking in.
function safe(value: unknown): string | undefined {
  const text = usable(value);
  if (text === undefined) return undefined;
  return scanSensitiveContent(text, 'context', 1).some((finding) => finding.severity === 'block') ? undefined : text;
}

const kKindLabels: Record<string, string> = { screen: 'Full screen', window: 'App window', browser: 'Browser' };

export function videoFileName(mimeType: unknown): string {
  const mime = typeof mimeType === 'string' ? mimeType.toLowerCase() : '';
  if (mime.includes('webm')) return 'workflow-recording.webm';
  if (mime.includes('quicktime')) return 'workflow-recording.mov';
  if (mime.includes('mp4')) return 'workflow-recording-720p.m4v';
  if (mime.includes('x-msvideo') || mime.includes('avi')) return 'workflow-recording.avi';
  return 'workflow-recording-video';
}

export function captureHealth(stats: RecordingCaptureStats | null | undefined): string {
  if (!isObject(stats)) return 'not reported';
  const parts: string[] = [String(stats.backend ?? '')];
  if (isNumber(stats.framesEncoded)) parts.push(`${stats.framesEncoded} encoded`);
  if (isNumber(stats.framesReceived)) parts.push(`${stats.framesReceived} received`);
  if (isNumber(stats.framesSkipped) && stats.framesSkipped > 0) parts.push(`${stats.framesSkipped} skipped`);
  if (isNumber(stats.effectiveFps)) parts.push(`${stats.effectiveFps.toFixed(1)} fps`);
  if (isNumber(stats.timeToFirstFrameMs)) parts.push(`${stats.timeToFirstFrameMs} ms first frame`);
  return parts.join(', ');
}

const kClosingLines = [
  '{',
  '  "title": "short workflow title",',
  '  "description": "expected success state",',
  '  "status": "draft",',
  '  "steps": [{"id": "step-1", "intent": "...", "essential": true, "needsConfirmation": false}],',
  '  "inputs": [{"name": "runtime_value", "type": "string", "label": "Runtime value", "required": true}],',
  '  "assumptions": ["..."],',
  '  "verification": [{"kind": "ui_text", "label": "Success message", "value": "..."}],',
  '  "recovery": [{"when": "...", "do": "..."}],',
  '  "redactions": []',
  '}',
];

export function skillDraftPrompt(session: RecordingSession): string {
  const context = isObject(session.context) ? session.context : {};
  const prep = prepOf(session);
  const target = kKindLabels[session.targetKind] ?? safe(session.targetLabel) ?? 'Recording target';
  const window = isObject(context.captureWindow) && isObject(context.captureWindow.bounds) ? context.captureWindow.bounds : null;
  const hasTranscript = usable(session.transcriptArtifactUrl) !== undefined || count(session.transcriptSegmentCount) > 0;
  const transcript = hasTranscript
    ? `workflow-transcript.txt (${isNumber(session.transcriptSegmentCount) ? session.transcriptSegmentCount : 'unknown'} segments)`
    : context.includeMicrophone === true
      ? 'requested but unavailable'
      : 'not requested';
  const keyframes = count(session.keyframeCount) > 0 ? `workflow-keyframes.json (${count(session.keyframeCount)} local-only frames)` : 'not captured';
  const lines = [
    'Create a Tavro skill draft from this workflow recording.',
    '',
    'Recording:',
    `- id: ${session.id}`,
    `- target: ${target} (${session.targetKind})`,
    ...(window !== null ? [`- selected window: App window (${String(window.width)}x${String(window.height)})`] : []),
    `- quality: ${usable(session.qualityStatus) ?? 'unchecked'}`,
    `- video: ${videoFileName(session.mimeType)} (${usable(session.mimeType) ?? 'unknown'}, ${isNumber(session.sizeBytes) ? session.sizeBytes : 'unknown'} bytes)`,
    `- capture health: ${captureHealth(session.captureStats)}`,
    `- trace: workflow-trace.json (${count(session.traceEventCount)} events, ${count(session.markerCount)} markers, ${count(session.redactedEventCount)} redacted${session.traceTruncated === true ? ', capped' : ''})`,
    `- transcript: ${transcript}`,
    `- keyframes: ${keyframes}`,
    `- trace scope: ${safe(context.traceScopeNote) ?? 'not specified'}`,
    '- local artifacts: inspect by logical artifact name only when the recording host exposes them',
    '- metadata: workflow-metadata.json',
    '',
    'User intent:',
    `- goal: ${safe(prep.goal) ?? 'not specified'}`,
    `- success state: ${safe(prep.successState) ?? 'not specified'}`,
    `- variable inputs: ${safe(prep.variableInputs) ?? 'not specified'}`,
    `- preferences: ${safe(prep.preferences) ?? 'not specified'}`,
    '',
    'Draft requirements:',
    '- extract ordered steps with stable target descriptions',
    '- identify runtime inputs and assumptions',
    '- include success checks and recovery steps',
    '- flag any step that needs confirmation before execution',
    '- preserve the review sections: steps, inputs, assumptions, verification, recovery, redactions, publish readiness',
    '- never include local filesystem paths in generated skill files or draft JSON',
    '- if unresolved blocking redactions are present, do not infer or repeat the sensitive content; ask for redaction or re-recording',
    '- ask for a re-recording if the quality status is retry',
    '',
    'Return a single JSON object with this shape:',
    ...kClosingLines,
  ];
  return lines.join('\n');
}

// The first balanced object from the first "{", braces inside strings not counted.
export function firstBalancedObject(text: string): string | null {
  const start = text.indexOf('{');
  if (start < 0) return null;
  let depth = 0;
  let inString = false;
  for (let i = start; i < text.length; i += 1) {
    const c = text[i];
    if (inString) {
      if (c === '\\') i += 1;
      else if (c === '"') inString = false;
    } else if (c === '"') inString = true;
    else if (c === '{') depth += 1;
    else if (c === '}') {
      depth -= 1;
      if (depth === 0) return text.slice(start, i + 1);
    }
  }
  return null;
}

export function replyCandidates(reply: string): string[] {
  const whole = reply.trim();
  const fenced = /```(?:json)?([\s\S]*?)```/i.exec(whole)?.[1]?.trim() ?? '';
  const balanced = firstBalancedObject(whole)?.trim() ?? '';
  return [whole, fenced, balanced].filter((candidate) => candidate !== '');
}

// A pasted reply is bounded before anything reads it.
export const kMaxReplyChars = 256 * 1024;

// The parsed value of the first candidate that is JSON; undefined when none is.
export function parseReply(reply: string): { value: unknown } | undefined {
  if (reply.length > kMaxReplyChars) return undefined;
  for (const candidate of replyCandidates(reply)) {
    try {
      return { value: JSON.parse(candidate) as unknown };
    } catch {
      // the next candidate
    }
  }
  return undefined;
}

function captureOf(session: RecordingSession): DraftCapture {
  return {
    targetKind: session.targetKind,
    targetLabel: session.targetLabel,
    qualityStatus: session.qualityStatus ?? null,
    captureStats: session.captureStats ?? null,
    traceEvents: count(session.traceEventCount),
    traceTruncated: session.traceTruncated === true,
    markers: count(session.markerCount),
    redactedEvents: count(session.redactedEventCount),
    transcriptSegments: count(session.transcriptSegmentCount),
    keyframes: count(session.keyframeCount),
  };
}

export function defaultDraft(session: RecordingSession, now: number): RecordingSkillDraft {
  const prep = prepOf(session);
  return {
    id: `draft-${session.id}`,
    sessionId: session.id,
    title: usable(prep.goal) ?? usable(session.targetLabel) ?? 'Recorded workflow',
    description: usable(prep.successState) ?? 'Draft generated from a workflow recording.',
    status: session.qualityStatus === 'retry' ? 'blocked' : session.qualityStatus === 'ready' ? 'draft' : 'needs_review',
    steps: [],
    inputs: [],
    assumptions: [],
    verification: [],
    recovery: [],
    redactions: [],
    capture: captureOf(session),
    createdAtMs: now,
    updatedAtMs: now,
  };
}

function stepTarget(value: unknown): StepTarget | undefined {
  if (!isObject(value)) return undefined;
  const target: StepTarget = {};
  const role = usable(value.role);
  const name = usable(value.name);
  if (role !== undefined) target.role = role;
  if (name !== undefined) target.name = name;
  if (Array.isArray(value.selectors)) {
    const selectors = value.selectors.map(usable).filter((selector): selector is string => selector !== undefined);
    if (selectors.length > 0) target.selectors = selectors;
  }
  const box = value.bbox;
  if (isObject(box) && isNumber(box.x) && isNumber(box.y) && isNumber(box.width) && isNumber(box.height)) {
    target.bbox = { x: box.x, y: box.y, width: box.width, height: box.height };
  }
  return Object.keys(target).length > 0 ? target : undefined;
}

function steps(value: unknown): DraftStep[] {
  if (!Array.isArray(value)) return [];
  const out: DraftStep[] = [];
  value.forEach((element: unknown, index) => {
    if (!isObject(element)) return;
    const intent = usable(element.intent);
    if (intent === undefined) return;
    const step: DraftStep = {
      id: usable(element.id) ?? `step-${index + 1}`,
      intent,
      essential: flag(element.essential, true),
      needsConfirmation: flag(element.needsConfirmation, false),
    };
    const target = stepTarget(element.target);
    if (target !== undefined) step.target = target;
    const narration = usable(element.narration);
    if (narration !== undefined) step.narration = narration;
    const range = element.sourceEventRange;
    if (isObject(range) && isNumber(range.start) && isNumber(range.end) && range.start >= 0 && range.end >= range.start) {
      step.sourceEventRange = { start: range.start, end: range.end };
    }
    const notes = usable(element.notes);
    if (notes !== undefined) step.notes = notes;
    out.push(step);
  });
  return out;
}

function nameCore(text: string | undefined): string {
  return (text ?? '')
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '_')
    .replace(/^_+|_+$/g, '');
}

// An input's name from its given name, else from its label; it always begins with a letter.
export function inputNameOf(name: string | undefined, label: string): string {
  const core = nameCore(name) || nameCore(label);
  return /^[a-z]/.test(core) ? core : `input_${core}`;
}

function inputs(value: unknown): DraftInput[] {
  if (!Array.isArray(value)) return [];
  const taken = new Set<string>();
  const out: DraftInput[] = [];
  for (const element of value as unknown[]) {
    if (!isObject(element)) continue;
    const label = usable(element.label) ?? usable(element.name);
    if (label === undefined) continue;
    const base = inputNameOf(usable(element.name), label);
    let name = base;
    for (let n = 2; taken.has(name); n += 1) name = `${base}_${n}`;
    taken.add(name);
    const input: DraftInput = {
      name,
      label,
      type: typeof element.type === 'string' && kInputTypes.includes(element.type) ? (element.type as InputType) : 'string',
      required: flag(element.required, true),
    };
    const description = usable(element.description);
    if (description !== undefined) input.description = description;
    const source = usable(element.source);
    if (source !== undefined) input.source = source;
    out.push(input);
  }
  return out;
}

function texts(value: unknown): string[] {
  return Array.isArray(value) ? value.map(usable).filter((text): text is string => text !== undefined) : [];
}

function verification(value: unknown): VerificationCheck[] {
  if (!Array.isArray(value)) return [];
  const out: VerificationCheck[] = [];
  for (const element of value as unknown[]) {
    if (!isObject(element)) continue;
    const label = usable(element.label);
    if (label === undefined) continue;
    const check: VerificationCheck = {
      kind: typeof element.kind === 'string' && kVerificationKinds.includes(element.kind) ? (element.kind as VerificationKind) : 'human_confirmation',
      label,
    };
    const description = usable(element.description);
    if (description !== undefined) check.description = description;
    const checkValue = usable(element.value);
    if (checkValue !== undefined) check.value = checkValue;
    out.push(check);
  }
  return out;
}

function recovery(value: unknown): RecoveryEntry[] {
  if (!Array.isArray(value)) return [];
  const out: RecoveryEntry[] = [];
  for (const element of value as unknown[]) {
    if (!isObject(element)) continue;
    const when = usable(element.when);
    const todo = usable(element.do);
    if (when !== undefined && todo !== undefined) out.push({ when, do: todo });
  }
  return out;
}

function redactions(value: unknown): RedactionFinding[] {
  if (!Array.isArray(value)) return [];
  const out: RedactionFinding[] = [];
  value.forEach((element: unknown, index) => {
    if (!isObject(element)) return;
    const label = usable(element.label);
    const description = usable(element.description);
    const severity = element.severity;
    const artifact = element.artifact;
    if (label === undefined || description === undefined) return;
    if (severity !== 'block' && severity !== 'warn') return;
    if (typeof artifact !== 'string' || !(kArtifacts as readonly string[]).includes(artifact)) return;
    out.push({
      id: usable(element.id) ?? `${artifact}-finding-${index + 1}`,
      severity,
      label,
      description,
      artifact: artifact as RedactionFinding['artifact'],
      resolved: flag(element.resolved, false),
    });
  });
  return out;
}

function mergeFindings(own: RedactionFinding[], extra: readonly RedactionFinding[]): RedactionFinding[] {
  const merged = [...own];
  for (const finding of extra) {
    const at = merged.findIndex((present) => present.id === finding.id);
    if (at >= 0) merged[at] = finding;
    else merged.push(finding);
  }
  return merged;
}

const blocksUnresolved = (findings: readonly RedactionFinding[]) => findings.some((finding) => finding.severity === 'block' && !finding.resolved);

export function normaliseDraft(parsed: unknown, session: RecordingSession, extraFindings: readonly RedactionFinding[], now: number): RecordingSkillDraft {
  const fallback = defaultDraft(session, now);
  if (!isObject(parsed)) {
    const findings = mergeFindings([], extraFindings);
    return { ...fallback, redactions: findings, status: blocksUnresolved(findings) ? 'blocked' : fallback.status };
  }
  const findings = mergeFindings(redactions(parsed.redactions), extraFindings);
  const status: DraftStatus = blocksUnresolved(findings)
    ? 'blocked'
    : typeof parsed.status === 'string' && kStatuses.includes(parsed.status)
      ? (parsed.status as DraftStatus)
      : fallback.status;
  return {
    id: usable(parsed.id) ?? fallback.id,
    sessionId: session.id,
    title: usable(parsed.title) ?? fallback.title,
    description: usable(parsed.description) ?? fallback.description,
    status,
    steps: steps(parsed.steps),
    inputs: inputs(parsed.inputs),
    assumptions: texts(parsed.assumptions),
    verification: verification(parsed.verification),
    recovery: recovery(parsed.recovery),
    redactions: findings,
    capture: fallback.capture,
    createdAtMs: isNumber(parsed.createdAtMs) ? parsed.createdAtMs : now,
    updatedAtMs: now,
  };
}

// Every text of the draft a reader of the skill would see, one part a line.
function draftText(draft: RecordingSkillDraft): string {
  const parts: Array<string | undefined> = [draft.title, draft.description];
  for (const step of draft.steps) parts.push(step.intent, step.narration, step.notes, step.target?.role, step.target?.name, ...(step.target?.selectors ?? []));
  for (const input of draft.inputs) parts.push(input.name, input.type, input.label, input.description, input.source);
  for (const check of draft.verification) parts.push(check.label, check.description, check.value);
  parts.push(...draft.assumptions);
  for (const entry of draft.recovery) parts.push(entry.when, entry.do);
  return parts.filter((part): part is string => part !== undefined && part !== '').join('\n');
}

export function draftReadiness(draft: RecordingSkillDraft): DraftReadiness {
  const blocking: string[] = [];
  const warnings: string[] = [];
  if (draft.status !== 'ready_to_publish') blocking.push('Draft has not been marked ready to publish.');
  if (draft.status === 'blocked') blocking.push('Draft is blocked.');
  if (draft.steps.length === 0) blocking.push('Draft has no executable steps.');
  if (draft.verification.length === 0) blocking.push('Draft has no verification checks.');
  for (const finding of draft.redactions) {
    if (finding.resolved) continue;
    if (finding.severity === 'block') blocking.push(`Unresolved redaction finding: ${finding.label}`);
    else warnings.push(`Unresolved redaction warning: ${finding.label}`);
  }
  const reported = new Set<string>();
  for (const finding of scanSensitiveContent(draftText(draft), 'context')) {
    if (finding.severity !== 'block' || reported.has(finding.label)) continue;
    reported.add(finding.label);
    blocking.push(`Draft text contains sensitive content: ${finding.label}`);
  }
  if (draft.assumptions.length > 0) warnings.push('Draft includes assumptions that should be reviewed.');
  if (draft.recovery.length === 0) warnings.push('Draft has no recovery guidance.');
  return { canPublish: blocking.length === 0, blockingReasons: blocking, warningReasons: warnings };
}
