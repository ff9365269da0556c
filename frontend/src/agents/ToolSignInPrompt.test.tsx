// @vitest-environment happy-dom
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { render } from '../test/render';
import { ToolSignInContext, ToolSignInPrompt, type ToolSignInPorts } from './ToolSignInPrompt';

const ports = (overrides: Partial<ToolSignInPorts> = {}): ToolSignInPorts => ({
  providerName: vi.fn(async () => 'Google'),
  startOAuth: vi.fn(async () => undefined),
  vendorMcpSignIn: vi.fn(async () => undefined),
  cancelVendorMcpSignIn: vi.fn(async () => undefined),
  ...overrides,
});
const show = async (p: ToolSignInPorts, toolName: string, error: string) =>
  render(
    <ToolSignInContext.Provider value={p}>
      <ToolSignInPrompt toolName={toolName} error={error} />
    </ToolSignInContext.Provider>,
  );
const press = async (root: HTMLElement) => act(async () => root.querySelector('button')!.click());

describe('tool sign-in prompts', () => {
  it.each([
    ['a missing connection', 'gateway__gmail__send', 'OAuth connection required for this publisher', 'Google is required before this tool can run.', 'Connect Google'],
    ['a missing scope', 'gateway__gmail__send', 'insufficient_scope: gmail.send', 'Google needs updated permissions for this tool.', 'Reconnect Google'],
  ])('%s asks to connect the provider', async (_name, tool, error, text, label) => {
    const p = ports();
    const { container } = await show(p, tool, error);
    expect(container.textContent).toContain(text);
    expect(container.querySelector('button')!.textContent).toBe(label);
    await press(container);
    expect(p.startOAuth).toHaveBeenCalledWith('gmail', { revokeBeforeConnect: false });
    expect(container.textContent).toContain('Authorization opened in your browser.');
  });

  it('a publisher without a provider is an "account"; a failed start shows its fallback text', async () => {
    const p = ports({ providerName: async () => null, startOAuth: async () => Promise.reject(new Error('')) });
    const { container } = await show(p, 'gateway__notion__search', 'no oauth connection');
    expect(container.querySelector('button')!.textContent).toBe('Connect account');
    await press(container);
    expect(container.textContent).toContain('Failed to start OAuth flow');
  });

  it('the hosted MCP sign-in waits for the browser and can be cancelled', async () => {
    let finish!: () => void;
    const p = ports({ vendorMcpSignIn: () => new Promise<void>((resolve) => (finish = resolve)) });
    const { container } = await show(p, 'publisher_call', 'this tool requires signing in to hosted MCP');
    expect(container.textContent).toContain('Sign in to Tavro MCP to run account operations.');
    await press(container);
    expect(container.textContent).toContain('Waiting for the browser sign-in to finish.');
    expect(container.querySelector('button')!.textContent).toBe('Cancel sign-in');
    await act(async () => finish());
    expect(container.textContent).toContain('Authorization opened in your browser. Retry the tool once signed in.');
  });

  it.each([
    ['no oauth connection', 'account is required before this tool can run.'],
    ['insufficient_scope: gmail.send', 'account needs updated permissions for this tool.'],
  ])('without a way to start the publisher sign-in, "%s" says why and offers no button', async (error, text) => {
    const { startOAuth: _start, providerName: _name, ...vendorOnly } = ports();
    const { container } = await show(vendorOnly, 'gateway__gmail__send', error);
    expect(container.textContent).toContain(text);
    expect(container.textContent).toContain('Connecting it from this card is not available yet');
    expect(container.querySelector('button')).toBeNull();
  });

  it('a failed hosted MCP sign-in shows its reason', async () => {
    const p = ports({ vendorMcpSignIn: async () => Promise.reject(new Error('Sign in to Tavro first, then retry the tool.')) });
    const { container } = await show(p, 'publisher_call', 'this tool requires signing in to hosted MCP');
    await press(container);
    expect(container.textContent).toContain('Sign in to Tavro first, then retry the tool.');
    expect(container.querySelector('button')!.textContent).toBe('Sign in to Tavro');
  });

  it('other errors, and a card without the ports, show nothing', async () => {
    const { container } = await show(ports(), 'gateway__gmail__send', 'disk full');
    expect(container.textContent).toBe('');
    const bare = await render(<ToolSignInPrompt toolName="gateway__gmail__send" error="no oauth connection" />);
    expect(bare.container.textContent).toBe('');
  });
});
