// Seeded property cases for the readers of the vendor's credential records: whatever JSON arrives,
// each reader answers its typed record or refuses with its own text, and never lets a value of the
// wrong type through.
import { describe, expect, it } from 'vitest';
import { seededRandom, type Random } from '../test/random';
import { parseConnectors } from './connectorFlow';
import { parseDelegation } from './managedSecrets';
import { applyMapping, isVaultReference, parseProposal } from './modelCredentialSetup';
import { parsePublisherProposal, storedCredentials } from './publisherCredentials';

const kRef = 'tavro-secrets://11111111-1111-4111-8111-111111111111/22222222-2222-4222-8222-222222222222/f';
const kKeys = ['id', 'state', 'operation', 'model_id', 'auth_method', 'credential_order', 'changes', 'status', 'request_id', 'effective_mapping', 'connectors', 'credentials', 'environment_name', 'vault_id', 'item_id', 'field', 'ref_uri', 'name', 'requested_environment_names', 'requires_secret_resolution_result'];
const kScalars: unknown[] = [null, true, false, 0, -1, 1e308, '', 'x', 'awaiting_review', 'applied', 'superseded', 'api_key', 'chatgpt_subscription', kRef, 'tavro-secrets://', '\u0000', 'é'];

function value(random: Random, depth: number): unknown {
  const kind = random.below(depth > 3 ? 1 : 4);
  if (kind === 0) return random.pick(kScalars);
  if (kind === 1) return Array.from({ length: random.below(4) }, () => value(random, depth + 1));
  const record: Record<string, unknown> = {};
  for (let count = random.below(6); count > 0; count -= 1) record[random.pick(kKeys)] = value(random, depth + 1);
  return record;
}

const kRefusals = [/^Tavro Cloud returned an unknown (model|publisher)-credential proposal state: /, /^The Passwords approval mapping( for .*)? is missing its \w+\. Refresh the approval or restart the Passwords setup\.$/];
const refusedWith = (work: () => unknown) => {
  try {
    work();
    return null;
  } catch (error) {
    return (error as Error).message;
  }
};
const textOrNull = (item: unknown) => item === null || typeof item === 'string';

describe('the credential record readers', () => {
  it('answer typed records or their own refusal for any JSON', () => {
    for (let seed = 1; seed <= 600; seed += 1) {
      const random = seededRandom(seed);
      const input = value(random, 0);
      const cases: Array<() => unknown> = [
        () => {
          const proposal = parseProposal(input);
          expect(['awaiting_review', 'applied', 'superseded']).toContain(proposal.state);
          expect([proposal.modelId, proposal.credentialName, proposal.approvalRequestId, proposal.resultId].every(textOrNull)).toBe(true);
          expect(proposal.requestedEnvironmentNames.every((name) => typeof name === 'string')).toBe(true);
        },
        () => {
          const proposal = parsePublisherProposal(input);
          expect(Array.isArray(proposal.changes)).toBe(true);
          expect(typeof proposal.requiresSecretResolutionResult).toBe('boolean');
        },
        () => {
          const delegation = parseDelegation(input);
          expect(typeof delegation.status).toBe('string');
          expect(delegation.effective_mapping.every((entry) => typeof entry === 'object' && entry !== null)).toBe(true);
        },
        () => {
          for (const connector of parseConnectors(input)) expect(connector.credentials.every((field) => typeof field.name === 'string')).toBe(true);
        },
        () => {
          for (const entry of applyMapping(input)) expect(isVaultReference(entry.ref_uri)).toBe(true);
        },
        () => expect(storedCredentials(Array.isArray(input) ? input : [input]).every((credential) => typeof credential.refUri === 'string')).toBe(true),
      ];
      for (const run of cases) {
        const refusal = refusedWith(run);
        if (refusal !== null) expect(kRefusals.some((pattern) => pattern.test(refusal)), `seed ${seed}: ${refusal} for ${JSON.stringify(input)}`).toBe(true);
      }
    }
  });
});
