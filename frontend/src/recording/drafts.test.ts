import { describe, expect, it } from 'vitest';
import { seededRandom } from '../test/random';
import { captureHealth, draftReadiness, kMaxReplyChars, normaliseDraft, parseReply, skillDraftPrompt, videoFileName, type RecordingSkillDraft } from './drafts';
import { reviewReply } from './review';
import { passesLuhn, scanSensitiveContent } from './scanner';
import { session } from './testSessions';

const kNow = 1_800_000_000_000;

function draftOf(reply: unknown, overrides = {}) {
  return normaliseDraft(reply, session(overrides), [], kNow);
}

describe('the skill-draft prompt', () => {
  it('describes the recording and ends with the shape, no line break after', () => {
    const prompt = skillDraftPrompt(
      session({ context: { prep: { goal: 'Submit a receipt' }, captureWindow: { id: 'w', appName: 'A', title: 't', bounds: { x: 0, y: 0, width: 800, height: 600 } } } }),
    );
    const lines = prompt.split('\n');
    expect(lines.slice(0, 10)).toEqual([
      'Create a Tavro skill draft from this workflow recording.',
      '',
      'Recording:',
      '- id: rec-1',
      '- target: Full screen (screen)',
      '- selected window: App window (800x600)',
      '- quality: ready',
      '- video: workflow-recording.avi (video/x-msvideo, 1536 bytes)',
      '- capture health: not reported',
      '- trace: workflow-trace.json (12 events, 2 markers, 0 redacted)',
    ]);
    expect(lines).toContain('- transcript: not requested');
    expect(lines).toContain('- keyframes: workflow-keyframes.json (3 local-only frames)');
    expect(lines).toContain('- goal: Submit a receipt');
    expect(lines).toContain('- success state: not specified');
    expect(prompt.endsWith('  "redactions": []\n}')).toBe(true);
    expect(lines.filter((line) => line === 'Return a single JSON object with this shape:')).toHaveLength(1);
  });

  it('writes "not specified" for a goal holding a credential, and the transcript as asked', () => {
    const prompt = skillDraftPrompt(session({ context: { prep: { goal: 'password: hunter2hunter2' }, includeMicrophone: true } }));
    expect(prompt).toContain('- goal: not specified');
    expect(prompt).toContain('- transcript: requested but unavailable');
    expect(skillDraftPrompt(session({ transcriptSegmentCount: 4 }))).toContain('- transcript: workflow-transcript.txt (4 segments)');
    expect(skillDraftPrompt(session({ transcriptArtifactUrl: 'x' }))).toContain('- transcript: workflow-transcript.txt (unknown segments)');
  });

  it.each([
    ['video/webm', 'workflow-recording.webm'],
    ['video/QuickTime', 'workflow-recording.mov'],
    ['video/mp4', 'workflow-recording-720p.m4v'],
    ['video/avi', 'workflow-recording.avi'],
    [undefined, 'workflow-recording-video'],
  ])('names the video of %s', (mime, name) => {
    expect(videoFileName(mime)).toBe(name);
  });

  it('sums up the capture health', () => {
    expect(captureHealth({ backend: 'x11', framesEncoded: 10, framesReceived: 12, framesSkipped: 0, effectiveFps: 7.96, timeToFirstFrameMs: 40 })).toBe(
      'x11, 10 encoded, 12 received, 8.0 fps, 40 ms first frame',
    );
    expect(captureHealth({ backend: 'x11', framesSkipped: 2 })).toBe('x11, 2 skipped');
  });
});

describe('reading a pasted reply', () => {
  it('parses from a fenced block inside prose', () => {
    const parsed = parseReply('Here you go:\n```JSON\n{"title": "Fenced"}\n```\nThanks');
    expect(parsed?.value).toEqual({ title: 'Fenced' });
  });

  it('parses the first balanced object around a brace inside a string', () => {
    const parsed = parseReply('Sure! {"title": "a } b \\" {", "steps": []} and more {');
    expect(parsed?.value).toEqual({ title: 'a } b " {', steps: [] });
  });

  it('answers the refusal for text without JSON, and for an oversized paste', () => {
    expect(reviewReply('no json here at all', session())).toEqual({ error: 'No valid recording draft JSON was found.' });
    expect(reviewReply(`{"title": "${'x'.repeat(kMaxReplyChars)}"}`, session())).toEqual({ error: 'No valid recording draft JSON was found.' });
  });

  it('reviews a reply of the wrong shape as the default draft with its gate', () => {
    for (const reply of ['[1, 2]', '42', 'null', '{"steps": "all of them", "inputs": {"a": 1}, "verification": [3]}']) {
      const review = reviewReply(reply, session(), [], kNow);
      if ('error' in review) throw new Error(review.error);
      expect(review.draft).toMatchObject({ id: 'draft-rec-1', title: 'Submit a receipt', steps: [], inputs: [], verification: [] });
      expect(review.readiness.blockingReasons).toEqual([
        'Draft has not been marked ready to publish.',
        'Draft has no executable steps.',
        'Draft has no verification checks.',
      ]);
    }
  });

  it('builds the default draft from a bare JSON string', () => {
    const draft = draftOf('just a string');
    expect(draft).toMatchObject({ id: 'draft-rec-1', title: 'Submit a receipt', description: 'Expense shows submitted', status: 'draft', steps: [] });
    expect(draftOf(null, { context: null, targetLabel: ' ', qualityStatus: null })).toMatchObject({
      title: 'Recorded workflow',
      description: 'Draft generated from a workflow recording.',
      status: 'needs_review',
    });
  });

  it('makes input names unique and letter-led', () => {
    const draft = draftOf({ inputs: [{ name: 'Amount' }, { name: 'amount' }, { label: '2nd date' }, { type: 'file' }, 'x', { name: 'x', type: 'odd', required: 'no' }] });
    expect(draft.inputs.map((input) => input.name)).toEqual(['amount', 'amount_2', 'input_2nd_date', 'x']);
    expect(draft.inputs[3]).toEqual({ name: 'x', label: 'x', type: 'string', required: true });
  });

  it('numbers default step ids by position, skipped elements included', () => {
    const draft = draftOf({ steps: [{ intent: 'one' }, { id: 'b' }, { intent: 'three', target: { role: ' ', selectors: [' ', '#go'], bbox: { x: 1, y: 2, width: 3 } } }] });
    expect(draft.steps).toEqual([
      { id: 'step-1', intent: 'one', essential: true, needsConfirmation: false },
      { id: 'step-3', intent: 'three', essential: true, needsConfirmation: false, target: { selectors: ['#go'] } },
    ]);
    expect(draftOf({ steps: [{ intent: 'x', sourceEventRange: { start: 3, end: 1 } }] }).steps[0]!.sourceEventRange).toBeUndefined();
  });

  it('blocks a retry recording whose reply names no status', () => {
    expect(draftOf({ title: 'x' }, { qualityStatus: 'retry' }).status).toBe('blocked');
  });

  it('keeps valid findings, merges extra ones by id and blocks on an unresolved one', () => {
    const draft = normaliseDraft(
      { status: 'ready_to_publish', redactions: [{ severity: 'warn', label: 'L', description: 'D', artifact: 'trace' }, { severity: 'bad', label: 'L', description: 'D', artifact: 'trace' }] },
      session(),
      [{ id: 'trace-finding-1', severity: 'block', label: 'New', description: 'D', artifact: 'trace', resolved: false }],
      kNow,
    );
    expect(draft.redactions.map((finding) => [finding.id, finding.label])).toEqual([['trace-finding-1', 'New']]);
    expect(draft.status).toBe('blocked');
  });
});

describe('the scanner', () => {
  it.each([
    ['-----BEGIN RSA PRIVATE KEY-----', 'private_key'],
    ['token eyJhbGciOiJIUzI1.eyJzdWIiOiIxMjM0.SflKxwRJSMeKKF2QT4', 'jwt'],
    ['API_KEY = "abcdefgh12"', 'credential_assignment'],
    ['card 4111 1111 1111 1111 ok', 'payment_card'],
    ['ssn 123-45-6789', 'ssn'],
    ['see /home/ada/notes.txt', 'local_file_path'],
    ['C:\\Users\\ada\\x', 'local_file_path'],
    ['FILE:///etc/passwd', 'local_file_url'],
    ['mail ada@example.org', 'email'],
    ['http://192.168.1.4/admin', 'internal_url'],
    ['https://build.internal/x', 'internal_url'],
  ])('finds %s', (text, rule) => {
    expect(scanSensitiveContent(text, 'trace').map((finding) => finding.id)).toContain(`trace-${rule}-1`);
  });

  it('checks card numbers with Luhn', () => {
    expect(passesLuhn('4111111111111111')).toBe(true);
    expect(passesLuhn('4111111111111112')).toBe(false);
    expect(scanSensitiveContent('4111 1111 1111 1112', 'video')).toEqual([]);
  });

  it('stops at the cap and on a blank text', () => {
    const many = Array.from({ length: 40 }, (_, i) => `a${i}@example.org`).join(' ');
    expect(scanSensitiveContent(many, 'context')).toHaveLength(25);
    expect(scanSensitiveContent(many, 'context', 3)).toHaveLength(3);
    expect(scanSensitiveContent('   ', 'context')).toEqual([]);
  });
});

describe('the publish gate', () => {
  const publishable = { status: 'ready_to_publish', steps: [{ intent: 'Open the form' }], verification: [{ label: 'Done', kind: 'ui_text' }] };

  it('publishes a ready draft with only the recovery warning', () => {
    expect(draftReadiness(draftOf(publishable))).toEqual({ canPublish: true, blockingReasons: [], warningReasons: ['Draft has no recovery guidance.'] });
  });

  it('lists its reasons in order', () => {
    const draft: RecordingSkillDraft = { ...draftOf({ assumptions: ['x'] }), status: 'blocked' };
    draft.redactions = [
      { id: 'a', severity: 'block', label: 'Key', description: '', artifact: 'trace', resolved: false },
      { id: 'b', severity: 'warn', label: 'Mail', description: '', artifact: 'trace', resolved: false },
      { id: 'c', severity: 'block', label: 'Done', description: '', artifact: 'trace', resolved: true },
    ];
    expect(draftReadiness(draft)).toEqual({
      canPublish: false,
      blockingReasons: [
        'Draft has not been marked ready to publish.',
        'Draft is blocked.',
        'Draft has no executable steps.',
        'Draft has no verification checks.',
        'Unresolved redaction finding: Key',
      ],
      warningReasons: ['Unresolved redaction warning: Mail', 'Draft includes assumptions that should be reviewed.', 'Draft has no recovery guidance.'],
    });
  });

  it('blocks a title with a home path once per label', () => {
    const readiness = draftReadiness(draftOf({ ...publishable, title: 'Open /home/ada/a and /home/ada/b' }));
    expect(readiness.blockingReasons).toEqual(['Draft text contains sensitive content: Local file path']);
  });
});

describe('replies of any shape', () => {
  it('never throws and always answers a review or the refusal', () => {
    const random = seededRandom(137);
    const pieces = ['{', '}', '"', '\\', '[', ']', ':', ',', 'null', '1', '"steps"', '"inputs"', '"title"', '```json', '```', ' ', 'x', '{"steps":[', '{"intent":"a"}'];
    for (let round = 0; round < 400; round += 1) {
      let text = '';
      const length = random.below(40);
      for (let i = 0; i < length; i += 1) text += random.pick(pieces);
      const review = reviewReply(text, session(), [], kNow);
      if ('error' in review) expect(review.error).toBe('No valid recording draft JSON was found.');
      else expect(review.bundle.fileCount).toBe(6);
    }
  });
});
