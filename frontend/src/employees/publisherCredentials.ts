// Publisher credentials: a Passwords field bound to a passthrough header of a publisher the employee
// is already granted, through a revision-bound proposal that hosted Tavro Passwords approves. The
// page sends proposal ids, result ids and vault references, never a secret.
import { envelopeData, kCloudBase, kOrgBase, type ApiResult, type EmployeesClient } from './client';
import { sameCanonicalMultiset } from './connectorSetup';
import { publisherCredentialName } from './credentialRules';
import { errorText } from './errorText';
import { kRealClock, waitForRuntimeAction, type ActionClock } from './managedAction';
import { approvalProblem, reviewNotStarted } from './modelCredentialRules';
import { applyMapping, type MappingEntry } from './modelCredentialSetup';
import { isObject } from './records';

type Json = Record<string, unknown>;
const str = (value: unknown) => (typeof value === 'string' ? value : '');
const textOrNull = (value: unknown) => (typeof value === 'string' && value !== '' ? value : null);
const texts = (value: unknown) => (Array.isArray(value) ? value.filter((item): item is string => typeof item === 'string') : []);

export type ChangeOperation = 'add' | 'rotate' | 'reaffirm' | 'rebind' | 'remove';

export interface PublisherChange {
  operation: ChangeOperation;
  name: string;
  publisher_slug: string;
  kind: string;
  binding: 'header';
  binding_target: string;
}

const kOperationLabels: Partial<Record<ChangeOperation, string>> = { rotate: 'Rotate', rebind: 'Rebind', reaffirm: 'Reaffirm', remove: 'Remove' };
export const operationLabel = (operation: ChangeOperation) => kOperationLabels[operation] ?? 'Bind';

export interface StoredCredential {
  name: string;
  publisherSlug: string;
  kind: string;
  binding: string;
  bindingTarget: string;
  refUri: string;
}

export function storedCredentials(credentials: unknown[]): StoredCredential[] {
  return credentials.filter(isObject).map((item) => ({
    name: str(item.name),
    publisherSlug: str(item.publisher_slug).trim().toLowerCase(),
    kind: str(item.kind),
    binding: str(item.binding),
    bindingTarget: str(item.binding_target),
    refUri: str(item.ref_uri),
  }));
}

export interface CatalogEntry {
  slug: string;
  name?: string;
  logo?: string | null;
  allowed_passthrough_headers?: string[];
}

export interface GrantedPublisher {
  slug: string;
  name: string;
  logo: string | null;
  operationCount: number;
  approvalOperationCount: number;
  promptOperationCount: number;
  scriptOperationCount: number;
  allowedPassthroughHeaders: string[];
  catalogMissing: boolean;
  existingBindings: StoredCredential[];
}

// One entry per publisher slug among the employee's publisher refs that name an operation.
export function grantedPublishers(toolRefs: unknown[], catalog: CatalogEntry[], credentials: StoredCredential[]): GrantedPublisher[] {
  const bySlug = new Map<string, GrantedPublisher>();
  for (const ref of toolRefs) {
    if (!isObject(ref) || ref.kind !== 'publisher') continue;
    const slug = str(ref.publisher_slug).trim().toLowerCase();
    if (slug === '' || str(ref.operation_id).trim() === '') continue;
    let entry = bySlug.get(slug);
    if (entry === undefined) {
      const listed = catalog.find((publisher) => publisher.slug.trim().toLowerCase() === slug);
      const headers: string[] = [];
      for (const header of listed?.allowed_passthrough_headers ?? []) {
        const trimmed = header.trim();
        if (trimmed !== '' && !headers.some((known) => known.toLowerCase() === trimmed.toLowerCase())) headers.push(trimmed);
      }
      entry = {
        slug,
        name: listed?.name?.trim() || slug,
        logo: listed?.logo ?? null,
        operationCount: 0,
        approvalOperationCount: 0,
        promptOperationCount: 0,
        scriptOperationCount: 0,
        allowedPassthroughHeaders: headers,
        catalogMissing: listed === undefined,
        existingBindings: credentials.filter(
          (credential) => credential.publisherSlug === slug && (credential.binding === 'header' || credential.binding === 'body') && credential.refUri.startsWith('tavro-secrets://'),
        ),
      };
      bySlug.set(slug, entry);
    }
    entry.operationCount += 1;
    if (ref.require_approval === true) entry.approvalOperationCount += 1;
    if (str(ref.execution_surface) === 'script') entry.scriptOperationCount += 1;
    else entry.promptOperationCount += 1;
  }
  return [...bySlug.values()];
}

export type ChangeDecision = { blocked: string } | { change: PublisherChange; choices: ChangeOperation[] };

// The header's existing bindings decide: none adds a new name, one rotates (or reaffirms), more block.
export function decideChange(publisher: GrantedPublisher, header: string, taken: string[], choice: 'rotate' | 'reaffirm' = 'rotate'): ChangeDecision {
  const bound = publisher.existingBindings.filter((binding) => binding.binding === 'header' && binding.bindingTarget.trim().toLowerCase() === header.trim().toLowerCase());
  if (bound.length > 1) {
    return { blocked: 'More than one credential already targets this publisher header. Resolve the duplicate authority before creating a new proposal.' };
  }
  const base = { publisher_slug: publisher.slug.trim().toLowerCase(), kind: 'api_key', binding: 'header' as const, binding_target: header.trim() };
  if (bound.length === 0) return { change: { ...base, operation: 'add', name: publisherCredentialName(publisher.slug, taken) }, choices: ['add'] };
  return { change: { ...base, operation: choice, name: bound[0]!.name }, choices: ['rotate', 'reaffirm'] };
}

export interface PublisherProposal {
  id: string;
  state: 'awaiting_review' | 'applied' | 'superseded';
  changes: PublisherChange[];
  expectedActiveRevisionId: string | null;
  appliedRevisionId: string | null;
  approvalRequestId: string | null;
  resultId: string | null;
  requiresSecretResolutionResult: boolean;
  requestedEnvironmentNames: string[];
}

export function parsePublisherProposal(value: unknown): PublisherProposal {
  const item = isObject(value) ? value : {};
  const state = item.state;
  if (state !== 'awaiting_review' && state !== 'applied' && state !== 'superseded') {
    throw new Error(`Tavro Cloud returned an unknown publisher-credential proposal state: ${String(state)}`);
  }
  return {
    id: str(item.id),
    state,
    changes: Array.isArray(item.changes) ? (item.changes.filter(isObject) as unknown as PublisherChange[]) : [],
    expectedActiveRevisionId: textOrNull(item.expected_active_revision_id),
    appliedRevisionId: textOrNull(item.applied_revision_id),
    approvalRequestId: textOrNull(item.approval_request_id),
    resultId: textOrNull(item.result_id),
    requiresSecretResolutionResult: item.requires_secret_resolution_result === true,
    requestedEnvironmentNames: texts(item.requested_environment_names),
  };
}

export interface PublisherEmployee {
  id: string;
  organizationId: string;
  activeRevisionId: string | null;
  resultId: string | null;
  credentials: StoredCredential[];
  toolRefs: unknown[];
}

// What the read-back after an apply does not show; empty when it shows everything.
export function publisherReadBackGaps(
  read: PublisherEmployee,
  expected: { rememberedRefs: unknown[] | null; previousRevisionId: string | null; proposal: PublisherProposal; mapping: MappingEntry[] },
): string[] {
  const gaps: string[] = [];
  const publisherRefs = (refs: unknown[]) => refs.filter((ref) => isObject(ref) && ref.kind === 'publisher');
  if (expected.rememberedRefs !== null && !sameCanonicalMultiset(publisherRefs(read.toolRefs), publisherRefs(expected.rememberedRefs))) {
    gaps.push("the Employee's exact publisher tool grants");
  }
  if (expected.proposal.appliedRevisionId !== null) {
    if (read.activeRevisionId !== expected.proposal.appliedRevisionId) gaps.push('the applied revision');
  } else if (read.activeRevisionId === expected.previousRevisionId) gaps.push('a new active revision');
  if (expected.proposal.resultId !== null && read.resultId !== expected.proposal.resultId) gaps.push('the approved Passwords result');
  const granted = new Set(
    read.toolRefs.filter((ref): ref is Json => isObject(ref) && ref.kind === 'publisher').map((ref) => str(ref.publisher_slug).trim().toLowerCase()),
  );
  for (const change of expected.proposal.changes) {
    const found = read.credentials.find((credential) => credential.name === change.name);
    if (change.operation === 'remove') {
      if (found !== undefined) gaps.push(`${change.name} is still present`);
      continue;
    }
    if (found === undefined) {
      gaps.push(`${change.name} is missing`);
      continue;
    }
    if (found.publisherSlug !== change.publisher_slug) gaps.push(`${change.name} has the wrong publisher`);
    if (found.kind !== change.kind || found.binding !== change.binding || found.bindingTarget !== change.binding_target) gaps.push(`${change.name} has the wrong binding`);
    const approved = expected.mapping.find((entry) => entry.environment_name === change.name)?.ref_uri;
    if (approved === undefined ? !found.refUri.startsWith('tavro-secrets://') : found.refUri !== approved) gaps.push(`${change.name} has the wrong credential reference`);
    if (!granted.has(change.publisher_slug)) gaps.push(`${change.publisher_slug} is no longer granted`);
  }
  return gaps;
}

export interface PublisherFlowDeps {
  client: EmployeesClient;
  clock?: ActionClock;
  readEmployee: (id: string) => Promise<PublisherEmployee>;
  getDelegation: (requestId: string) => Promise<Record<string, unknown>>;
  redirectOrigin: string;
  newKey?: () => string;
}

const fail = (fallback: string, result: ApiResult) => new Error(errorText(result.error, result.response, fallback));
const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));
const kEnded = new Set(['declined', 'expired', 'cancelled', 'superseded', 'conflicted']);

// Every step answers the text the screen shows; none throws.
export function createPublisherCredentialFlow(deps: PublisherFlowDeps, employee: { id: string; organizationId: string }) {
  const { client } = deps;
  const clock = deps.clock ?? kRealClock;
  const newKey = deps.newKey ?? (() => crypto.randomUUID());
  const base = '/deployments/{id}/credentials/proposals';
  const id = employee.id;
  let launchUrl: string | null = null;
  let rememberedRefs: unknown[] | null = null;
  let previousRevisionId: string | null = null;

  async function current(): Promise<PublisherProposal | null> {
    const result = await client.request({ method: 'GET', base: kCloudBase, path: base, pathParams: { id }, expectedStatus: 404 });
    if (result.response?.status === 404) return null;
    if (result.error !== undefined) throw fail('The publisher-credential proposal could not be loaded.', result);
    const data = envelopeData(result.data);
    return data === undefined || data === null ? null : parsePublisherProposal(data);
  }

  const requestBody = (change: PublisherChange, activeRevisionId: string, replace: PublisherProposal | null, key: string) => ({
    expected_active_revision_id: activeRevisionId,
    idempotency_key: key,
    changes: [change],
    replace_proposal_id: replace !== null && replace.state === 'awaiting_review' ? replace.id : null,
  });

  let previewKey: string | null = null;
  let previewRevision: string | null = null;

  return {
    current,
    async preview(change: PublisherChange, activeRevisionId: string, replace: PublisherProposal | null): Promise<{ text: string; preview: Json | null }> {
      previewKey = newKey();
      const result = await client.request({
        method: 'POST',
        base: kCloudBase,
        path: `${base}/preview`,
        pathParams: { id },
        body: requestBody(change, activeRevisionId, replace, previewKey),
      });
      const data = envelopeData(result.data);
      if (result.error !== undefined || !isObject(data)) {
        previewKey = null;
        return { text: `Could not preview this binding: ${errorText(result.error, result.response, 'The publisher credential change could not be previewed.')}`, preview: null };
      }
      previewRevision = textOrNull(data.expected_active_revision_id) ?? activeRevisionId;
      return { text: 'Preview loaded from Tavro Cloud. No Employee authority has changed yet.', preview: data };
    },
    async create(change: PublisherChange, activeRevisionId: string, replace: PublisherProposal | null): Promise<{ text: string; proposal: PublisherProposal | null }> {
      if (previewKey === null || previewRevision !== activeRevisionId) return { text: 'The Employee revision changed after preview. Preview the binding again.', proposal: null };
      const result = await client.request({ method: 'POST', base: kCloudBase, path: base, pathParams: { id }, body: requestBody(change, activeRevisionId, replace, previewKey) });
      try {
        if (result.error !== undefined) throw fail('The publisher-credential proposal could not be created.', result);
        const proposal = parsePublisherProposal(envelopeData(result.data));
        previousRevisionId = activeRevisionId;
        return { text: 'Proposal created. Continue in Passwords to select and approve the secret field.', proposal };
      } catch (error) {
        return { text: `Could not create the proposal: ${messageOf(error)}`, proposal: null };
      }
    },
    // A secrets setup for the proposal: its launch URL and how many fields it asks for.
    async passwordsLink(proposal: PublisherProposal): Promise<{ url: string; fields: number }> {
      const result = await client.request({
        method: 'POST',
        base: kOrgBase,
        path: '/organizations/{org}/managed-agent-secrets/setups',
        pathParams: { org: employee.organizationId },
        body: { deployment_id: id, publisher_credential_proposal_id: proposal.id, redirect_origin: deps.redirectOrigin },
      });
      const data = envelopeData(result.data);
      if (result.error !== undefined || !isObject(data) || typeof data.launch_url !== 'string') {
        throw fail('The Passwords approval for this publisher credential could not be prepared.', result);
      }
      launchUrl = data.launch_url;
      const requirements = isObject(data.requirements) ? data.requirements : {};
      return { url: data.launch_url, fields: Array.isArray(requirements.requested_fields) ? requirements.requested_fields.length : 0 };
    },
    // The employee's tool refs while the proposal awaits review: the read-back must keep them.
    remember(refs: unknown[], activeRevisionId: string | null) {
      rememberedRefs = refs;
      if (previousRevisionId === null) previousRevisionId = activeRevisionId;
    },
    async refreshAndApply(known: PublisherProposal): Promise<{ text: string; proposal: PublisherProposal | null; verified: boolean }> {
      const done = (text: string, proposal: PublisherProposal | null = known, verified = false) => ({ text, proposal, verified });
      try {
        const proposal = await current();
        if (proposal === null || proposal.id !== known.id) return done('A newer publisher-credential proposal replaced this one. Review the current proposal before continuing.', proposal);
        if (proposal.state === 'superseded') return done('The Employee changed while this proposal was under review. Preview a new binding from the current revision.', proposal);
        if (proposal.state === 'applied') return await verify(proposal, []);
        if (proposal.approvalRequestId === null) {
          return done(
            launchUrl !== null
              ? 'The Passwords review has not attached yet. Complete it in the opened tab, then refresh again.'
              : 'Start the Passwords setup for this proposal before refreshing approval.',
            proposal,
          );
        }
        let approval: Record<string, unknown>;
        try {
          approval = await deps.getDelegation(proposal.approvalRequestId);
        } catch (error) {
          if (!reviewNotStarted(error)) throw error;
          return done(
            launchUrl !== null
              ? 'This Passwords review has not started yet. Open Passwords, finish the review, then refresh.'
              : 'The earlier Passwords setup was never completed or expired. Start a new Passwords setup to continue.',
            proposal,
          );
        }
        const status = str(approval.status) || 'pending';
        if (kEnded.has(status)) return done(`The Passwords review ended as ${status}. Preview a new proposal to continue.`, proposal);
        if (status !== 'approved' && status !== 'applied') return done(`Approval is ${status.replaceAll('_', ' ')}. Complete the Passwords review, then refresh again.`, proposal);
        const entries = Array.isArray(approval.effective_mapping) ? approval.effective_mapping.filter(isObject) : [];
        const byName = Object.fromEntries(entries.map((entry) => [str(entry.environment_name), str(entry.ref_uri)]));
        const problem = approvalProblem({ status, resultId: textOrNull(approval.result_id), mapping: byName }, proposal.requestedEnvironmentNames);
        if (problem !== null) {
          if (problem.startsWith('The approval is missing')) return done('The approval is missing its policy result; refresh again or restart the Passwords setup.', proposal);
          const missing = proposal.requestedEnvironmentNames.filter((name) => !(name in byName));
          return done(`The Passwords approval does not cover ${missing.join(', ')}. Complete every requested mapping before applying.`, proposal);
        }
        const mapping = applyMapping(entries);
        const body = { secret_resolution_result_id: textOrNull(approval.result_id), effective_mapping: mapping };
        const send = () =>
          client.request({
            method: 'POST',
            base: kCloudBase,
            path: `${base}/{proposal_id}/apply`,
            pathParams: { id, proposal_id: proposal.id },
            headers: { 'Idempotency-Key': proposal.id },
            body,
          });
        let reply = await send();
        if (reply.response === undefined || reply.response.status >= 500) reply = await send();
        const data = envelopeData(reply.data);
        if (reply.error !== undefined || !isObject(data)) throw fail('The approved publisher credential could not be applied.', reply);
        await waitForRuntimeAction(client, clock, id, data.runtime_action);
        return await verify(data.state === undefined ? proposal : parsePublisherProposal(data), mapping);
      } catch (error) {
        return done(`Could not refresh or apply this proposal: ${messageOf(error)}`);
      }
    },
  };

  async function verify(proposal: PublisherProposal, mapping: MappingEntry[]) {
    const read = await deps.readEmployee(id);
    const gaps = publisherReadBackGaps(read, { rememberedRefs, previousRevisionId, proposal, mapping });
    if (gaps.length > 0) {
      return {
        text: `The proposal applied, but read-back does not show ${gaps.join(', ')}. Treat this credential as unbound and refresh before relying on it.`,
        proposal,
        verified: false,
      };
    }
    const bindings = proposal.changes.map((change) => `${change.publisher_slug} → ${change.binding_target}`).join(', ');
    const refs = rememberedRefs !== null ? 'publisher tool refs are preserved exactly' : 'the targeted publisher grant remains present';
    return {
      text: `Verified on revision ${read.activeRevisionId ?? ''}: ${bindings}; ${refs} and the approved tavro-secrets:// credential reference is resolved.`,
      proposal,
      verified: true,
    };
  }
}

export type PublisherCredentialFlow = ReturnType<typeof createPublisherCredentialFlow>;
