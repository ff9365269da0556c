// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { render, settle } from '../test/render';
import { HostedMcpStrip, kHostedMcpStripTexts } from './HostedMcpStrip';

let cleanup = async () => {};
afterEach(async () => {
  await cleanup();
});

async function show(props: Parameters<typeof HostedMcpStrip>[0]) {
  const rendered = await render(<HostedMcpStrip {...props} />);
  cleanup = rendered.unmount;
  return rendered.container;
}
const press = async (container: HTMLElement, label: string) => {
  const target = [...container.querySelectorAll('button')].find((candidate) => candidate.textContent === label);
  if (target === undefined) throw new Error(`no button "${label}"`);
  await act(async () => target.click());
  await settle();
};

describe('the hosted MCP sign-in strip', () => {
  it('signs the active profile in, offering to cancel that profile’s run while it waits', async () => {
    let finish!: () => void;
    const hostedMcp = {
      signInToHostedMcp: vi.fn(() => new Promise<void>((resolve) => (finish = resolve))),
      cancelHostedMcpAuthorization: vi.fn(async () => {}),
    };
    let active = 'p1';
    const container = await show({ hostedMcp, requireProfileId: () => active });
    await press(container, kHostedMcpStripTexts.signIn);
    expect(container.textContent).toContain(kHostedMcpStripTexts.waiting);
    // The run belongs to the profile it started for, even if another becomes active meanwhile.
    active = 'p2';
    await press(container, kHostedMcpStripTexts.cancel);
    expect(hostedMcp.cancelHostedMcpAuthorization).toHaveBeenCalledWith('p1');
    await act(async () => finish());
    await settle();
    expect(hostedMcp.signInToHostedMcp).toHaveBeenCalledWith('p1');
    expect(container.textContent).toContain(kHostedMcpStripTexts.opened);
  });

  it.each([
    { name: 'the run’s own message', error: new Error('Sign-in was cancelled.'), shown: 'Sign-in was cancelled.' },
    { name: 'the fallback text when the failure says nothing', error: 'x', shown: kHostedMcpStripTexts.failed },
  ])('shows $name after a failed run', async ({ error, shown }) => {
    const hostedMcp = {
      signInToHostedMcp: vi.fn(async () => {
        throw error;
      }),
      cancelHostedMcpAuthorization: vi.fn(async () => {}),
    };
    const container = await show({ hostedMcp, requireProfileId: () => 'p1' });
    await press(container, kHostedMcpStripTexts.signIn);
    expect(container.querySelector('[role="alert"]')?.textContent).toBe(shown);
    expect(container.textContent).toContain(kHostedMcpStripTexts.signIn);
  });

  it('shows the profile store’s text and starts nothing without an active profile', async () => {
    const hostedMcp = { signInToHostedMcp: vi.fn(async () => {}), cancelHostedMcpAuthorization: vi.fn(async () => {}) };
    const container = await show({
      hostedMcp,
      requireProfileId: () => {
        throw new Error('Choose an account and workspace before starting this work');
      },
    });
    await press(container, kHostedMcpStripTexts.signIn);
    expect(container.textContent).toContain('Choose an account and workspace before starting this work');
    expect(hostedMcp.signInToHostedMcp).not.toHaveBeenCalled();
  });
});
