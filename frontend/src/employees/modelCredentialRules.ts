// The model-credential setup's decisions that need no request: a review that never started, what an
// approval must cover, and what the read-back after an apply must show.
import type { ModelSelection } from './modelConnection';

const kEnded = new Set(['declined', 'expired', 'cancelled', 'superseded', 'conflicted']);

// The passwords service answers an unknown request with its 404 text: the review never started.
export function reviewNotStarted(error: unknown): boolean {
  const text = (error instanceof Error ? error.message : String(error)).toLowerCase();
  return /(upstream )?http 404/.test(text) && text.includes('delegation request not found');
}

export function notStartedText(launchUrlKnown: boolean): string {
  return launchUrlKnown
    ? 'This Passwords review has not started yet. Open Tavro Passwords, complete the review, then refresh.'
    : 'The previous Passwords setup was never completed or is no longer available. Start a new Passwords setup to continue.';
}

export interface Approval {
  status: string;
  resultId: string | null;
  mapping: Record<string, string>;
}

// Null while the approval is usable or still pending; else the text that stops the apply.
export function approvalProblem(approval: Approval, requestedNames: string[]): string | null {
  if (kEnded.has(approval.status)) return `The Passwords approval ended as ${approval.status}. Start a new setup to continue.`;
  if (approval.status !== 'approved' && approval.status !== 'applied') return null;
  if (approval.resultId === null || approval.resultId === '') return 'The approval is missing its policy result; refresh again or restart the setup.';
  const missing = requestedNames.filter((name) => !(name in approval.mapping));
  return missing.length === 0 ? null : `The approval does not cover ${missing.join(', ')}; complete the mapping in Tavro Passwords.`;
}

export interface ModelReadBack {
  model: ModelSelection;
  activeRevisionId: string | null;
}

const firstMethod = (model: ModelSelection) =>
  model.provider === 'provider_keys' ? (model.providerKeyCredentials[0] === undefined ? null : 'api_key') : (model.codexCredentials[0]?.method ?? model.credentialKind);
function firstReference(model: ModelSelection): string | null {
  if (model.provider === 'provider_keys') return model.providerKeyCredentials[0]?.secretRef ?? null;
  const first = model.codexCredentials[0];
  if (first === undefined) return model.credentialRef;
  return first.method === 'chatgpt_subscription' ? first.oauthConnectionId : first.secretRef;
}

// What the read-back of a configure or remove does not show; empty when it shows everything.
export function modelReadBackGaps(
  read: ModelReadBack,
  request: {
    operation: 'configure' | 'remove';
    provider?: 'codex' | 'provider_keys';
    method?: string | null;
    approvedReferences: string[];
    modelId: string | null;
    previousRevisionId: string | null;
    appliedRevisionId: string | null;
  },
): string[] {
  const gaps: string[] = [];
  const provider = read.model.provider;
  if (request.operation === 'configure') {
    if (request.method === undefined || request.method === null) gaps.push('the approved authentication method');
    else {
      if (request.provider !== undefined && provider !== request.provider) gaps.push(`the provider is ${provider}, not ${request.provider}`);
      if (firstMethod(read.model) !== request.method) gaps.push('the approved authentication method');
      const reference = firstReference(read.model);
      if (reference === null || !request.approvedReferences.includes(reference)) gaps.push('the approved credential reference');
    }
  } else if (provider === 'codex' || provider === 'provider_keys') {
    gaps.push(`the ${provider} connection is still active`);
  }
  if (request.modelId !== null && read.model.modelId !== request.modelId) gaps.push('the requested model id');
  if (request.appliedRevisionId === null) {
    if (read.activeRevisionId === request.previousRevisionId) gaps.push('a new active revision');
  } else if (read.activeRevisionId !== request.appliedRevisionId) gaps.push('the applied revision');
  return gaps;
}

export const repairText = (gaps: string[]) =>
  `The approval applied, but the read-back does not show ${gaps.join(', ')}. The Employee may be approved but not bound — refresh to re-verify before relying on it.`;
