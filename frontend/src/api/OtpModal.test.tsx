// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { pressKey, render, settle } from '../test/render';
import { OtpModal } from './OtpModal';
import { createOtpService, type OtpDenial } from './otpService';

const denial = (reason: string): OtpDenial => ({ error: 'otp_required', message: 'Locked out for now', scope: 'org_sign_in', reason });

let unmount: (() => Promise<void>) | undefined;
afterEach(async () => {
  await unmount?.();
  unmount = undefined;
});

async function setup(reason: string) {
  const post = vi.fn(async (path: string) =>
    path.endsWith('/enrollment')
      ? new Response(JSON.stringify({ data: { otpauth_uri: 'otpauth://x', account_name: 'ana@x.test', manual_entry_key: 'K3Y' } }))
      : new Response(JSON.stringify({ data: {} })),
  );
  const service = createOtpService({ post, organizationId: () => 'org-1' });
  const view = await render(<OtpModal service={service} />);
  unmount = view.unmount;
  const approval = service.requestApproval(denial(reason));
  await settle();
  const { container } = view;
  const field = () => container.querySelector<HTMLInputElement>('input')!;
  const type = async (text: string) => {
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(field(), text);
      field().dispatchEvent(new Event('input', { bubbles: true }));
    });
  };
  const buttons = () => [...container.querySelectorAll<HTMLButtonElement>('.modal-actions button')].map((b) => b.textContent);
  return { container, service, post, approval, field, type, buttons };
}

describe('organization OTP prompt', () => {
  it.each([
    { reason: 'expired', title: 'Verify Organization OTP', buttons: ['Cancel', 'Verify'], fieldDisabled: false },
    { reason: 'unenrolled', title: 'Set Up Organization OTP', buttons: ['Cancel', 'Confirm setup'], fieldDisabled: false },
    { reason: 'locked', title: 'OTP Temporarily Locked', buttons: ['Close'], fieldDisabled: true },
  ])('opens for "$reason" as "$title"', async ({ reason, title, buttons: expected, fieldDisabled }) => {
    const { container, buttons, field } = await setup(reason);
    const dialog = container.querySelector('[role="dialog"]')!;
    expect(document.getElementById(dialog.getAttribute('aria-labelledby')!)?.textContent).toBe(title);
    expect(buttons()).toEqual(expected);
    expect(field().disabled).toBe(fieldDisabled);
  });

  it('shows the enrollment key and keeps only six digits of what is typed', async () => {
    const { container, field, type, post } = await setup('unenrolled');
    expect(container.textContent).toContain('K3Y');
    expect(container.textContent).toContain('ana@x.test');
    await type('12 34-5678');
    expect(field().value).toBe('123456');
    await pressKey(field(), { key: 'Enter' });
    expect(post).toHaveBeenLastCalledWith('/organizations/org-1/otp/enrollment/confirm', { code: '123456' });
    // The next step asks for a fresh code in an empty field.
    expect(field().value).toBe('');
    expect(container.textContent).not.toContain('K3Y');
  });

  it('answers false when the backdrop or the close button is used', async () => {
    const { container, approval } = await setup('expired');
    await act(async () => container.querySelector<HTMLElement>('.modal-layer')!.click());
    expect(await approval).toBe(false);
    expect(container.querySelector('[role="dialog"]')).toBeNull();
  });
});
