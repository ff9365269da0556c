import { describe, expect, it, vi } from 'vitest';
import { createApiFetch } from './apiFetch';
import { createOtpService, type OtpDenial } from './otpService';
import { flush } from './testGateway';

const kBase = 'https://api.vendor.test';
const denial = (reason: string, message = 'Step-up needed'): OtpDenial => ({
  error: 'otp_required',
  message,
  scope: 'private_models.access',
  reason,
});
const json = (status: number, body: unknown) => new Response(JSON.stringify(body), { status });

// A vendor whose organization operations need a verified code; the test decides what the OTP
// endpoints answer.
function setup(options: { reason?: string; otp?: (path: string, body: unknown) => Response; orgId?: string | null } = {}) {
  let verified = false;
  const calls: { path: string; body: unknown }[] = [];
  const otpAnswer =
    options.otp ??
    ((path: string) => {
      if (path.endsWith('/otp/enrollment')) {
        return json(200, { data: { otpauth_uri: 'otpauth://totp/x', account_name: 'ana@x.test', manual_entry_key: 'KEY123' } });
      }
      verified = path.endsWith('/otp/verify');
      return json(200, { data: {} });
    });
  const sendToVendor = async (request: Request): Promise<Response> => {
    const path = new URL(request.url).pathname;
    if (path.includes('/otp')) {
      const text = await request.text();
      const body = text === '' ? null : JSON.parse(text);
      calls.push({ path, body });
      return otpAnswer(path, body);
    }
    return verified ? json(200, { ok: path }) : json(403, denial(options.reason ?? 'expired'));
  };
  let service!: ReturnType<typeof createOtpService>;
  const apiFetch = createApiFetch({
    apiBase: kBase,
    send: sendToVendor,
    auth: { refreshAccessToken: async () => false, getAccessToken: async () => null },
    stepUp: { requestApproval: (d) => service.requestApproval(d) },
  });
  service = createOtpService({
    post: (path, body) => apiFetch(path, { method: 'POST', ...(body === undefined ? {} : { body: JSON.stringify(body) }) }),
    organizationId: () => (options.orgId === undefined ? 'org-1' : options.orgId),
  });
  return { service, apiFetch, calls, state: () => service.store.getState() };
}

describe('organization step-up', () => {
  it('shows one prompt for two refused calls and lets both through after one verified code', async () => {
    const { service, apiFetch, calls, state } = setup();
    const both = Promise.all([apiFetch('/organizations/org-1/a'), apiFetch('/organizations/org-1/b')]);
    await flush();
    expect(state().pendingRequest).toMatchObject({
      phase: 'verify',
      helperText: 'Enter a fresh 6-digit code to continue to private model access.',
    });
    await service.submitCode('123 456');
    const answers = await both;
    expect(answers.map((response) => response.status)).toEqual([200, 200]);
    expect(calls).toEqual([
      { path: '/organizations/org-1/otp/verify', body: { code: '123456', scope: 'private_models.access' } },
    ]);
    expect(state().pendingRequest).toBeNull();
  });

  it.each([
    { name: 'five digits', typed: '12345', error: 'Enter a valid 6-digit code.' },
    { name: 'seven digits', typed: '1234567', error: 'Enter a valid 6-digit code.' },
    { name: 'letters only', typed: 'abcdef', error: 'Enter a valid 6-digit code.' },
  ])('refuses $name without calling the vendor', async ({ typed, error }) => {
    const { service, apiFetch, calls, state } = setup();
    void apiFetch('/organizations/org-1/a');
    await flush();
    await service.submitCode(typed);
    expect(state().errorMessage).toBe(error);
    expect(calls).toEqual([]);
    expect(state().pendingRequest).not.toBeNull();
  });

  it('enrolls an unenrolled user and then asks for a fresh code', async () => {
    const { service, apiFetch, calls, state } = setup({ reason: 'unenrolled' });
    const pending = apiFetch('/organizations/org-1/a');
    await flush();
    expect(state().pendingRequest).toMatchObject({
      phase: 'enroll',
      challenge: { manual_entry_key: 'KEY123', account_name: 'ana@x.test' },
      helperText: 'Scan the QR code or enter the key below, then enter a 6-digit code to enroll for private model access.',
    });
    await service.submitCode('111111');
    expect(state().pendingRequest).toMatchObject({
      phase: 'verify',
      challenge: null,
      helperText: 'Enrollment complete. Enter a fresh 6-digit code to continue to private model access.',
    });
    await service.submitCode('222222');
    expect((await pending).status).toBe(200);
    expect(calls.map((call) => [call.path, call.body])).toEqual([
      ['/organizations/org-1/otp/enrollment', null],
      ['/organizations/org-1/otp/enrollment/confirm', { code: '111111' }],
      ['/organizations/org-1/otp/verify', { code: '222222', scope: 'private_models.access' }],
    ]);
  });

  it.each([
    { name: 'without an organization', orgId: null, helper: 'Choose an account and workspace first' },
    {
      name: 'when the vendor refuses',
      orgId: 'org-1',
      helper: 'Failed to begin organization OTP enrollment (500): boom',
    },
  ])('opens locked when enrollment cannot begin $name', async ({ orgId, helper }) => {
    const { service, apiFetch, state } = setup({ reason: 'unenrolled', orgId, otp: () => new Response('boom', { status: 500 }) });
    const pending = apiFetch('/organizations/org-1/a');
    await flush();
    expect(state().pendingRequest).toMatchObject({ phase: 'locked', challenge: null, helperText: helper });
    service.cancel();
    expect((await pending).status).toBe(403);
  });

  it.each([
    { name: 'an OTP denial shows its message', answer: () => json(403, denial('expired', 'Code expired')), shown: 'Code expired' },
    {
      name: 'another failure shows status and text',
      answer: () => new Response('nope', { status: 500 }),
      shown: 'Failed to verify organization OTP (500): nope',
    },
    {
      name: 'a network failure shows "?"',
      answer: () => {
        throw new Error('offline');
      },
      shown: 'Failed to verify organization OTP (?): offline',
    },
  ])('keeps the prompt open when verification fails: $name', async ({ answer, shown }) => {
    const { service, apiFetch, state } = setup({ otp: answer });
    void apiFetch('/organizations/org-1/a');
    await flush();
    await service.submitCode('123456');
    expect(state()).toMatchObject({ errorMessage: shown, isProcessing: false });
    expect(state().pendingRequest).not.toBeNull();
  });

  it('answers false when cancelled, so the caller gets the original 403', async () => {
    const { service, apiFetch, state } = setup({ reason: 'policy_required' });
    const pending = apiFetch('/organizations/org-1/a');
    await flush();
    expect(state().pendingRequest?.helperText).toBe('This organization requires OTP before private model access.');
    service.cancel();
    const response = await pending;
    expect(response.status).toBe(403);
    expect(await response.json()).toMatchObject({ error: 'otp_required' });
  });

  it('submits a code only once while it is being checked', async () => {
    let release!: () => void;
    const post = vi.fn(() => new Promise<Response>((resolve) => (release = () => resolve(json(200, { data: {} })))));
    const service = createOtpService({ post, organizationId: () => 'org-1' });
    const approval = service.requestApproval(denial('expired'));
    await flush();
    const first = service.submitCode('123456');
    await service.submitCode('123456');
    release();
    await first;
    expect(post).toHaveBeenCalledTimes(1);
    expect(await approval).toBe(true);
  });
});
