// The organization's one-time-password step-up: a 403 denial from the vendor API becomes one
// modal for the whole window; the refused requests wait for the user's code and are sent again
// once it is verified.
import { createStore } from 'zustand/vanilla';
import { kAuthPaths, kVendorApiBase, trimmedPath, type UrlInput } from './apiBase';

export interface OtpDenial {
  error: 'otp_required';
  message: string;
  scope: string;
  reason: string;
}

export interface EnrollmentChallenge {
  otpauth_uri: string;
  account_name: string;
  manual_entry_key: string;
}

export type OtpPhase = 'enroll' | 'verify' | 'locked';

export interface PendingOtpRequest {
  denial: OtpDenial;
  challenge: EnrollmentChallenge | null;
  qrDataUrl: string | null;
  phase: OtpPhase;
  helperText: string;
  settle: (approved: boolean) => void;
}

export interface OtpState {
  pendingRequest: PendingOtpRequest | null;
  isProcessing: boolean;
  errorMessage: string | null;
}

export const kOtpTexts = {
  noOrganization: 'Choose an account and workspace first',
  invalidCode: 'Enter a valid 6-digit code.',
  enrollFallback: 'Failed to begin OTP enrollment.',
  verifyFallback: 'OTP verification failed',
} as const;

const kScopeLabels: Record<string, string> = {
  org_sign_in: 'organization access',
  organization_security_manage: 'organization security settings',
  'private_models.access': 'private model access',
};

export function scopeLabel(scope: string): string {
  return kScopeLabels[scope] ?? scope;
}

export function shouldSkipOtp(input: UrlInput, apiBase: string = kVendorApiBase): boolean {
  const path = trimmedPath(input, apiBase);
  if (path === null) return false;
  return path.includes('/otp') || kAuthPaths.some((suffix) => path.endsWith(suffix));
}

function asDenial(body: unknown): OtpDenial | null {
  if (typeof body !== 'object' || body === null) return null;
  const fields = body as Record<string, unknown>;
  if (fields.error !== 'otp_required') return null;
  if (typeof fields.message !== 'string' || typeof fields.scope !== 'string' || typeof fields.reason !== 'string') {
    return null;
  }
  return body as OtpDenial;
}

export async function isOtpRequiredResponse(response: Response): Promise<OtpDenial | null> {
  try {
    return asDenial(await response.clone().json());
  } catch {
    return null;
  }
}

export interface OtpDeps {
  // A vendor call through the page's client (so it carries the profile's credentials).
  post: (path: string, body: unknown) => Promise<Response>;
  organizationId: () => string | null;
  // The authenticator URI as an image; null when it cannot be drawn (the manual key still works).
  renderQr?: (uri: string) => Promise<string | null>;
}

class StepUpFailure extends Error {}

async function failureText(response: Response): Promise<string> {
  try {
    return await response.text();
  } catch {
    return '';
  }
}

// Posts and answers the "data" member, or fails with `template` filled with the status and body.
async function vendorCall(deps: OtpDeps, path: string, body: unknown, template: string): Promise<unknown> {
  let response: Response;
  try {
    response = await deps.post(path, body);
  } catch (error) {
    throw new StepUpFailure(`${template} (?): ${error instanceof Error ? error.message : String(error)}`);
  }
  const text = await failureText(response);
  let parsed: unknown = null;
  try {
    parsed = JSON.parse(text);
  } catch {
    // not JSON: reported with its text below
  }
  const data = typeof parsed === 'object' && parsed !== null ? (parsed as Record<string, unknown>).data : undefined;
  if (!response.ok || data === undefined) {
    const denial = response.ok ? null : asDenial(parsed);
    if (denial !== null && template.startsWith('Failed to verify')) throw new StepUpFailure(denial.message);
    throw new StepUpFailure(`${template} (${response.status}): ${text}`);
  }
  return data;
}

export function createOtpService(deps: OtpDeps) {
  const store = createStore<OtpState>()(() => ({ pendingRequest: null, isProcessing: false, errorMessage: null }));
  let waiting: Promise<boolean> | null = null;

  const organizationPath = (suffix: string) => {
    const orgId = deps.organizationId();
    if (orgId === null) throw new StepUpFailure(kOtpTexts.noOrganization);
    return `/organizations/${encodeURIComponent(orgId)}/otp${suffix}`;
  };

  async function opening(denial: OtpDenial): Promise<Omit<PendingOtpRequest, 'settle'>> {
    const words = scopeLabel(denial.scope);
    const base = { denial, challenge: null, qrDataUrl: null, phase: 'verify' as OtpPhase };
    switch (denial.reason) {
      case 'unenrolled':
        try {
          const data = (await vendorCall(
            deps,
            organizationPath('/enrollment'),
            undefined,
            'Failed to begin organization OTP enrollment',
          )) as EnrollmentChallenge;
          const qrDataUrl = (await deps.renderQr?.(data.otpauth_uri).catch(() => null)) ?? null;
          return {
            ...base,
            challenge: data,
            qrDataUrl,
            phase: 'enroll',
            helperText: `Scan the QR code or enter the key below, then enter a 6-digit code to enroll for ${words}.`,
          };
        } catch (error) {
          const message = error instanceof Error && error.message !== '' ? error.message : kOtpTexts.enrollFallback;
          return { ...base, phase: 'locked', helperText: message };
        }
      case 'expired':
        return { ...base, helperText: `Enter a fresh 6-digit code to continue to ${words}.` };
      case 'policy_required':
        return { ...base, helperText: `This organization requires OTP before ${words}.` };
      case 'locked':
        return { ...base, phase: 'locked', helperText: denial.message };
      default:
        return { ...base, helperText: denial.message };
    }
  }

  function requestApproval(denial: OtpDenial): Promise<boolean> {
    // One modal per window: later denials wait for the open one and share its answer.
    if (waiting !== null) return waiting;
    waiting = (async () => {
      const request = await opening(denial);
      return new Promise<boolean>((resolve) => {
        const settle = (approved: boolean) => {
          waiting = null;
          store.setState({ pendingRequest: null, errorMessage: null, isProcessing: false });
          resolve(approved);
        };
        store.setState({ errorMessage: null, pendingRequest: { ...request, settle } });
      });
    })();
    return waiting;
  }

  async function submitCode(typed: string): Promise<void> {
    const { pendingRequest, isProcessing } = store.getState();
    if (pendingRequest === null || isProcessing) return;
    const code = typed.replace(/\D/g, '');
    if (code.length !== 6) {
      store.setState({ errorMessage: kOtpTexts.invalidCode });
      return;
    }
    store.setState({ isProcessing: true, errorMessage: null });
    const words = scopeLabel(pendingRequest.denial.scope);
    try {
      if (pendingRequest.phase === 'enroll') {
        await vendorCall(
          deps,
          organizationPath('/enrollment/confirm'),
          { code },
          'Failed to confirm organization OTP enrollment',
        );
        store.setState({
          pendingRequest: {
            ...pendingRequest,
            phase: 'verify',
            challenge: null,
            qrDataUrl: null,
            helperText: `Enrollment complete. Enter a fresh 6-digit code to continue to ${words}.`,
          },
        });
      } else {
        await vendorCall(
          deps,
          organizationPath('/verify'),
          { code, scope: pendingRequest.denial.scope },
          'Failed to verify organization OTP',
        );
        pendingRequest.settle(true);
      }
    } catch (error) {
      const message = error instanceof Error && error.message !== '' ? error.message : kOtpTexts.verifyFallback;
      store.setState({ errorMessage: message });
    } finally {
      store.setState({ isProcessing: false });
    }
  }

  function cancel(): void {
    store.getState().pendingRequest?.settle(false);
  }

  return { store, requestApproval, submitCode, cancel, scopeLabel, shouldSkipOtp, isOtpRequiredResponse };
}

export type OtpService = ReturnType<typeof createOtpService>;
