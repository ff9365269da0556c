// The structured result an agent ends its reply with, read back out of the reply. One bad element
// makes the whole block invalid.
const kConfidences = ['asserted', 'verified', 'refuted'];
const kEvidenceKinds = ['command_result', 'file_range', 'email', 'document', 'url', 'log_excerpt', 'publisher_result'];
const kArtifactKinds = ['diff', 'document', 'email', 'comment'];

export interface BlockEvidence {
  kind: string;
  locator: string;
  excerpt: string | null;
}

export interface BlockArtifact {
  kind: string;
  uri: string | null;
  digest: string | null;
}

export interface BlockFinding {
  claim: string;
  confidence: string;
  evidence: BlockEvidence[];
  proposedArtifact: BlockArtifact | null;
  needsApproval: boolean;
}

export interface BlockGap {
  subject: string;
  kind: string;
  detail: string | null;
}

export interface FindingsBlock {
  findings: BlockFinding[];
  coverageGaps: BlockGap[];
}

export const kNoBlockText =
  "The agent finished, but Tavro could not find the structured findings it needs to save this task's result.";
export const kInvalidBlockText =
  'Tavro found the structured findings, but required fields were missing or unsupported, so the task result could not be saved.';
export const kMalformedBlockText =
  'Tavro found the structured findings, but their JSON was malformed, so the task result could not be saved.';

export type Extraction = { block: FindingsBlock } | { block: null; reason: string };

class Invalid extends Error {}

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);
const isBlank = (value: string) => value.trim() === '';

function nonBlank(value: unknown): string {
  if (typeof value !== 'string' || isBlank(value)) throw new Invalid();
  return value;
}

// Absent, null or non-blank text.
function optionalText(value: unknown): string | null {
  return value === undefined || value === null ? null : nonBlank(value);
}

function oneOf(value: unknown, allowed: string[]): string {
  if (typeof value !== 'string' || !allowed.includes(value)) throw new Invalid();
  return value;
}

function readEvidence(value: unknown): BlockEvidence {
  if (!isObject(value) || !('excerpt' in value)) throw new Invalid();
  const excerpt = value.excerpt;
  if (excerpt !== null && typeof excerpt !== 'string') throw new Invalid();
  return { kind: oneOf(value.kind, kEvidenceKinds), locator: nonBlank(value.locator), excerpt };
}

function readFinding(value: unknown): BlockFinding {
  if (!isObject(value)) throw new Invalid();
  const claim = nonBlank(value.claim);
  const confidence = value.confidence === undefined || value.confidence === null ? 'asserted' : oneOf(value.confidence, kConfidences);
  if (!Array.isArray(value.evidence)) throw new Invalid();
  const evidence = value.evidence.map(readEvidence);
  let proposedArtifact: BlockArtifact | null = null;
  const artifact = value.proposed_artifact;
  if (artifact !== undefined && artifact !== null) {
    if (!isObject(artifact)) throw new Invalid();
    proposedArtifact = {
      kind: oneOf(artifact.kind, kArtifactKinds),
      uri: optionalText(artifact.uri),
      digest: optionalText(artifact.digest),
    };
  }
  const approval = value.needs_approval;
  if (approval !== undefined && approval !== null && typeof approval !== 'boolean') throw new Invalid();
  const needsApproval =
    typeof approval === 'boolean' ? approval : proposedArtifact?.kind === 'email' || proposedArtifact?.kind === 'comment';
  return { claim, confidence, evidence, proposedArtifact, needsApproval };
}

function readGap(value: unknown): BlockGap {
  if (!isObject(value)) throw new Invalid();
  const detail = value.detail;
  if (detail !== undefined && detail !== null && typeof detail !== 'string') throw new Invalid();
  return { subject: nonBlank(value.subject), kind: optionalText(value.kind) ?? 'other', detail: detail ?? null };
}

export function readFindingsBlock(value: unknown): FindingsBlock | null {
  if (!isObject(value) || !Array.isArray(value.findings)) return null;
  const gaps = value.coverage_gaps;
  if (gaps !== undefined && gaps !== null && !Array.isArray(gaps)) return null;
  try {
    return { findings: value.findings.map(readFinding), coverageGaps: (gaps ?? []).map(readGap) };
  } catch (error) {
    if (error instanceof Invalid) return null;
    throw error;
  }
}

const kFence = /```[ \t]*tavro-findings[ \t]*\r?\n([\s\S]*?)```/gi;

function parsed(text: string): { value: unknown } | null {
  try {
    return { value: JSON.parse(text) };
  } catch {
    return null;
  }
}

// The object that ends at the reply's last closing brace. Scanning back from it with the string
// rules of JSON, the text from an opening brace to that closing brace can only be one JSON object
// when the brace is where the depth first comes back to zero: any brace further back starts a text
// holding two or more values, and one nearer leaves a brace unclosed. So the first such brace is
// the only candidate worth parsing, and the whole fallback is one pass and one parse.
function trailingObject(reply: string): FindingsBlock | null {
  const end = reply.lastIndexOf('}');
  if (end < 0) return null;
  let depth = 0;
  let inString = false;
  for (let i = end; i >= 0; i -= 1) {
    const c = reply.charCodeAt(i);
    if (c === 0x22) {
      let slashes = 0;
      while (i - 1 - slashes >= 0 && reply.charCodeAt(i - 1 - slashes) === 0x5c) slashes += 1;
      if (slashes % 2 === 0) inString = !inString;
      continue;
    }
    if (inString) continue;
    if (c === 0x7d) depth += 1;
    else if (c === 0x7b && --depth === 0) {
      const candidate = parsed(reply.slice(i, end + 1));
      return candidate !== null && isObject(candidate.value) && 'findings' in candidate.value ? readFindingsBlock(candidate.value) : null;
    }
  }
  return null;
}

export function extractFindings(reply: string): Extraction {
  const blocks = [...reply.matchAll(kFence)].map((m) => m[1] ?? '');
  let anyParsed = false;
  for (let i = blocks.length - 1; i >= 0; i -= 1) {
    const candidate = parsed(blocks[i]!);
    if (candidate === null) continue;
    anyParsed = true;
    const block = readFindingsBlock(candidate.value);
    if (block !== null) return { block };
  }
  const fallback = trailingObject(reply);
  if (fallback !== null) return { block: fallback };
  return { block: null, reason: blocks.length === 0 ? kNoBlockText : anyParsed ? kInvalidBlockText : kMalformedBlockText };
}
