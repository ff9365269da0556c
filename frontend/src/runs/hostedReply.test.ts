import { describe, expect, it } from 'vitest';
import fixtureText from '../../../tests/support/mission_findings_reply.json?raw';
import { finalizeReplyClaims } from '../chat/replyClaims';
import { createToolLoop, type LoopEvent, type ToolLoopDeps } from '../chat/toolLoop';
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

// The hosted turn the mission e2e has the vendor stand-in play, as the vendor answers whole requests.
const fixture = JSON.parse(fixtureText) as { command: string; commandOutput: string; answers: string[]; claim: string; artifactTitle: string };

function loopOver(answers: string[]) {
  const script = [...answers];
  const executed: string[] = [];
  const deps: ToolLoopDeps = {
    apiBase: 'http://127.0.0.1:9',
    fetch: async () => new Response(script.shift() ?? '', { headers: { 'content-type': 'application/json' } }),
    isProxied: () => true,
    getToken: async () => null,
    activeProfileId: () => 'p1',
    activeConversationId: () => null,
    signedIn: () => true,
    settings: { maxToolIterations: () => 0, memoryEnabled: () => false },
    activeToolsetPublishers: () => null,
    gateway: { isReady: () => true, isLoading: () => false, waitUntilReady: async () => {}, publisherSlugs: () => [], cachedToolPublishers: () => [] },
    toolSources: { hostedTavroTools: () => [], mcpServers: () => [], gatewayPublishers: () => [], activeToolsetPublishers: () => null },
    executeTools: async (calls) => {
      executed.push(...calls.map((c) => c.function.arguments));
      return calls.map((c) => ({ tool_call_id: c.id, content: fixture.commandOutput }));
    },
    codeContext: async () => null,
    skillsContent: async () => null,
    connectedAccountsBlock: async () => null,
    memory: { excluded: () => true, bootstrapPrompt: async () => null, recallPrompt: async () => null, captureErrorFix: async () => {}, capture: async () => {} },
    sleep: async () => {},
    log: () => {},
  };
  return { loop: createToolLoop(deps), executed };
}

describe("a hosted turn's reply for the findings", () => {
  it('is the text the model wrote, not its display rewrite', () => {
    const validation = finalizeReplyClaims({ finalText: kReply, evidence: { tools: [], diffs: [] } });
    // The display rewrite breaks the block.
    expect(validation.safeDisplayText).not.toBe(validation.displayText);
    expect(extractFindings(validation.safeDisplayText).block).toBeNull();
    const reply = hostedReplyText({ type: 'complete', finalContent: validation.safeDisplayText, finalOutputValidation: validation });
    expect(extractFindings(reply).block?.findings[0]?.claim).toBe('The release notes were sent to the team email list.');
  });

  it("keeps the stand-in's fenced block through the tool loop, its shell call and billing", async () => {
    const { loop, executed } = loopOver(fixture.answers);
    const billed: (number | null)[] = [];
    let complete: Extract<LoopEvent, { type: 'complete' }> | null = null;
    for await (const event of loop.streamMessageWithTools('brief', 'tavro/fast', undefined, true, [], undefined, undefined, undefined, 'p1', 's1', undefined, (b) =>
      billed.push(b.cost),
    ))
      if (event.type === 'complete') complete = event;
    expect(executed.map((a) => JSON.parse(a) as unknown)).toEqual([{ command: fixture.command }]);
    expect(billed).toEqual([null, 0.0125]);
    const extraction = extractFindings(hostedReplyText(complete!));
    expect(extraction.block?.findings).toEqual([
      expect.objectContaining({
        claim: fixture.claim,
        evidence: [expect.objectContaining({ kind: 'command_result' })],
        proposedArtifact: { kind: 'email', uri: fixture.artifactTitle, digest: null },
        needsApproval: true,
      }),
    ]);
  });
});
