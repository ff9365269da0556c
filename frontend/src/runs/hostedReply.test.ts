import { describe, expect, it } from 'vitest';
import { finalizeReplyClaims } from '../chat/replyClaims';
import { hostedReplyText } from './area';
import { extractFindings } from './findings';

// A hosted reply that ends in its findings object without a fence, quoting a claim the chat's
// final-output check cannot verify (no send tool ran): the check rewrites that sentence for
// display, inside the JSON.
const kReply = [
  'I drafted the announcement.',
  '',
  JSON.stringify({
    findings: [
      {
        claim: 'The release notes were sent to the team email list.',
        confidence: 'asserted',
        evidence: [{ kind: 'email', locator: 'draft:announce', excerpt: 'Hi team. The release is out.' }],
        proposed_artifact: { kind: 'email', uri: 'draft:announce', digest: null },
        needs_approval: true,
      },
    ],
    coverage_gaps: [],
  }),
].join('\n');

describe("a hosted turn's reply for the findings", () => {
  it('is the text the model wrote, not its display rewrite', () => {
    const validation = finalizeReplyClaims({ finalText: kReply, evidence: { tools: [], diffs: [] } });
    // The display rewrite breaks the block.
    expect(validation.safeDisplayText).not.toBe(validation.displayText);
    expect(extractFindings(validation.safeDisplayText).block).toBeNull();
    const reply = hostedReplyText({ type: 'complete', finalContent: validation.safeDisplayText, finalOutputValidation: validation });
    expect(extractFindings(reply).block?.findings[0]?.claim).toBe('The release notes were sent to the team email list.');
  });
});
