import { describe, expect, it, vi } from 'vitest';
import {
  createSupportReporter,
  fitBundle,
  normalizeStackLine,
  normalizeUrlPath,
  scrubBundle,
  sha256Hex,
  supportSignature,
  type Bundle,
} from './reporter';

const kIds = { install_id: 'AAAAAAAAAAAAAAAA', session_id_hash: 'bbbbbbbbbbbbbbbb' };
const kBuild = { app_version: '1.0.0', shell_version: '2.50.6', os: 'linux x86_64 ' };

function fakeBackend(overrides: Record<string, (args?: Record<string, unknown>) => unknown> = {}) {
  const calls: Array<{ command: string; args?: Record<string, unknown> }> = [];
  const invoke = vi.fn(async (command: string, args?: Record<string, unknown>) => {
    calls.push({ command, ...(args === undefined ? {} : { args }) });
    const handler = overrides[command];
    if (handler !== undefined) return handler(args);
    if (command === 'get_support_report_ids') return kIds;
    if (command === 'get_build_info') return kBuild;
    return null;
  });
  const submitted = () => calls.filter((call) => call.command === 'submit_support_report').map((call) => call.args?.bundle as Bundle);
  return { invoke, calls, submitted };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
async function settleAll() {
  for (let i = 0; i < 10; ++i) await settle();
}

function reporterWith(backend: ReturnType<typeof fakeBackend>) {
  const console = { error: vi.fn(), warn: vi.fn() };
  return { reporter: createSupportReporter({ invoke: backend.invoke, console, sessionId: 'session-1' }), console };
}

describe('signatures', () => {
  it('normalises stack lines and URL paths', () => {
    expect(normalizeStackLine('  at run (file:///home/a/app/main.js:12:34)  ')).toBe('at run (file:///$PATH:N:N)');
    expect(normalizeStackLine('at /home/alice/x.js:1:2')).toBe('at $HOME/x.js:N:N');
    expect(normalizeStackLine('at C:\\Users\\Bob\\x.js:3:4')).toBe('at $HOME\\x.js:N:N');
    expect(normalizeUrlPath('https://api.example.test/v1/runs/123e4567-e89b-12d3-a456-426614174000/steps/42?x=1')).toBe(
      '/v1/runs/$ID/steps/$N',
    );
    expect(normalizeUrlPath('not a url/7')).toBe('not a url/$N');
  });

  it('hashes the kind and the first three normalised lines, or the HTTP request without a stack', async () => {
    expect(await supportSignature({ kind: 'TypeError', stack: ['a:1:2', ' b:3:4', 'c', 'd'] })).toBe(
      await sha256Hex('TypeError\na:N:N\nb:N:N\nc'),
    );
    expect(
      await supportSignature({ kind: 'http_error', stack: [], http: { method: 'GET', url: 'https://h.test/runs/9' } }),
    ).toBe(await sha256Hex('http_error\n\nGET /runs/$N ?'));
  });
});

describe('captureSupportError', () => {
  it('waits for the setting and sends nothing while it is off', async () => {
    const backend = fakeBackend();
    const { reporter } = reporterWith(backend);
    void reporter.captureSupportError({ kind: 'boot.stalled', message: 'slow' });
    await settleAll();
    expect(backend.submitted()).toHaveLength(0);
    await reporter.setAutomaticReportsEnabled(false);
    await settleAll();
    expect(backend.submitted()).toHaveLength(0);
  });

  it('sends a repeat once and notes the dropped duplicate', async () => {
    const backend = fakeBackend();
    const { reporter } = reporterWith(backend);
    await reporter.setAutomaticReportsEnabled(true);
    const input = { kind: 'Error', message: 'mail me at someone@example.com', stack: ['at x (/home/al/y.js:1:2)'] };
    await reporter.captureSupportError(input);
    await reporter.captureSupportError(input);
    await settleAll();
    const sent = backend.submitted();
    expect(sent).toHaveLength(1);
    expect(sent[0]).toMatchObject({
      install_id: 'aaaaaaaaaaaaaaaa',
      os: 'linux',
      arch: 'x86_64',
      shell_version: '2.50.6',
      crash_recovery: false,
      error: { kind: 'Error', message: 'mail me at [REDACTED_EMAIL]', stack: ['at x ($HOME/y.js:1:2)'] },
    });
    const note = reporter.logSlice().find((entry) => entry.module === 'support-report');
    expect(note?.message).toBe(`dropped duplicate signature: ${String(sent[0]?.signature).slice(0, 8)}`);
    expect(backend.calls.filter((call) => call.command === 'sweep_support_crash_reports')).toHaveLength(1);
  });

  it('does not report a failure the backend already announced', async () => {
    const backend = fakeBackend();
    const { reporter } = reporterWith(backend);
    await reporter.setAutomaticReportsEnabled(true);
    reporter.rememberSignature(await supportSignature({ kind: 'panic', stack: ['x'] }));
    await reporter.captureSupportError({ kind: 'panic', message: 'm', stack: ['x'] });
    expect(backend.submitted()).toHaveLength(0);
  });
});

describe('hooks and HTTP failures', () => {
  it('drops the "  ERR" call with a NotAllowedError entirely', async () => {
    const backend = fakeBackend();
    const { reporter } = reporterWith(backend);
    await reporter.setAutomaticReportsEnabled(true);
    const printed = vi.fn();
    const error = new Error('denied');
    error.name = 'NotAllowedError';
    reporter.consoleError(printed)('  ERR something', error);
    await settleAll();
    expect(printed).not.toHaveBeenCalled();
    expect(reporter.logSlice()).toHaveLength(0);
    expect(backend.submitted()).toHaveLength(0);
    reporter.consoleError(printed)('failed:', new TypeError('boom'));
    await settleAll();
    expect(printed).toHaveBeenCalledTimes(1);
    expect(backend.submitted()[0]?.error.kind).toBe('TypeError');
  });

  it('never reports a failure of /support/report itself', async () => {
    const backend = fakeBackend();
    const { reporter } = reporterWith(backend);
    await reporter.setAutomaticReportsEnabled(true);
    await reporter.captureHttpFailure(new Request('https://api.test/support/report', { method: 'POST' }), new Response('x', { status: 500 }));
    await reporter.captureHttpFailure(new Request('https://api.test/runs/5'), new Response('nope', { status: 404 }));
    await settleAll();
    const sent = backend.submitted();
    expect(sent).toHaveLength(1);
    expect(sent[0]?.error.message).toBe('GET https://api.test/runs/5 returned 404');
    expect(sent[0]?.http).toEqual({ method: 'GET', url: 'https://api.test/runs/5', status: 404, body: 'nope' });
  });

  it.each([
    'https://api.test/publishers/tavro-cloud/connectors/slack/verify',
    'https://api.test/publishers/tavro-cloud/deployments/d1/credentials/proposals/p1/apply',
    'https://api.test/publishers/tavro-cloud/deployments/d1/model-credential/proposals',
    'https://api.test/organizations/o1/managed-agent-secrets/setups',
    'https://api.test/organizations/o1/model-sign-ins/chatgpt',
  ])('keeps no body of a failed credential call: %s', async (url) => {
    const backend = fakeBackend();
    const { reporter } = reporterWith(backend);
    await reporter.setAutomaticReportsEnabled(true);
    await reporter.captureHttpFailure(new Request(url, { method: 'POST' }), new Response('{"echo":"xoxb-typed-secret"}', { status: 422 }));
    await settleAll();
    const sent = backend.submitted();
    expect(sent).toHaveLength(1);
    expect(sent[0]?.http).toEqual({ method: 'POST', url, status: 422 });
    expect(JSON.stringify(sent[0])).not.toContain('xoxb-typed-secret');
  });
});

function bundleWith(parts: Partial<Bundle>): Bundle {
  return {
    schema_version: 1,
    truncated: false,
    error: { kind: 'Error', message: 'm', stack: [] },
    log_slice: [],
    ...parts,
  } as Bundle;
}

describe('scrub and fit', () => {
  it('keeps tool-call names only when they follow the name rule', () => {
    const scrubbed = scrubBundle(
      bundleWith({
        agent_context: {
          model: 'm',
          tool_calls: [
            { name: 'read_file', id: '123e4567-e89b-12d3-a456-426614174000' },
            { name: 'has space', id: 'x'.repeat(65) },
            { name: 'a'.repeat(64), id: 7 },
            { name: 'a'.repeat(65), id: 'ok-1' },
          ],
        },
      }),
    );
    expect((scrubbed.agent_context as { tool_calls: unknown }).tool_calls).toEqual([
      { name: 'read_file', id: '123e4567-e89b-12d3-a456-426614174000' },
      { name: '<redacted len=9>', id: '<redacted len=65>' },
      { name: 'a'.repeat(64), id: '<redacted>' },
      { name: '<redacted len=65>', id: 'ok-1' },
    ]);
  });

  it('cuts the log first, then the body, the stack and the message', () => {
    const entry = { ts: 't', level: 'ERROR' as const, module: 'console', message: 'x'.repeat(100) };
    const big = bundleWith({
      log_slice: Array.from({ length: 8 }, () => ({ ...entry })),
      http: { method: 'GET', url: 'u', body: 'b'.repeat(4000) },
      error: { kind: 'Error', message: 'm'.repeat(3000), stack: ['s1', 's2', 's3'] },
    });
    const size = (bundle: Bundle) => new TextEncoder().encode(JSON.stringify(bundle)).length;
    const logCut = fitBundle(big, size(big) - 100);
    expect(logCut.log_slice).toHaveLength(6);
    expect(logCut.truncated).toBe(true);
    expect(logCut.http?.body).toBe('b'.repeat(4000));
    const noLog = bundleWith({ ...big, log_slice: [] });
    const bodyCut = fitBundle(noLog, size(noLog) - 1000);
    expect(bodyCut.http?.body).toBe('b'.repeat(1984) + '...[truncated]');
    const noBody = bundleWith({ ...noLog, http: { method: 'GET', url: 'u', body: 'short' } });
    const stackCut = fitBundle(noBody, size(noBody) - 3);
    expect(stackCut.error.stack).toEqual(['s1']);
    const onlyMessage = bundleWith({ error: { kind: 'Error', message: 'm'.repeat(3000), stack: [] } });
    const messageCut = fitBundle(onlyMessage, size(onlyMessage) - 1000);
    expect(messageCut.error.message).toBe('m'.repeat(1484) + '...[truncated]');
    const tiny = bundleWith({});
    expect(fitBundle(tiny, 10)).toMatchObject({ truncated: true, error: tiny.error });
  });
});
