import { describe, expect, it, vi } from 'vitest';
import { invoke } from './invoke';

describe('invoke', () => {
  it.each([
    ['there is no window at all', undefined],
    ['the window has no desktop bridge', {}],
  ])('rejects with a message naming the command when %s', async (_label, window) => {
    vi.stubGlobal('window', window);
    await expect(invoke('list_tags')).rejects.toMatch(
      /^Cannot run "list_tags": the Tavro desktop bridge is not available/,
    );
  });

  it('passes the command and arguments through and returns what the backend answers', async () => {
    const bridge = vi.fn().mockResolvedValue({ id: 7, name: 'work' });
    vi.stubGlobal('window', { __TAVRO__: { invoke: bridge } });

    await expect(invoke('add_tag', { name: 'work' })).resolves.toEqual({ id: 7, name: 'work' });
    expect(bridge).toHaveBeenCalledExactlyOnceWith('add_tag', { name: 'work' });
  });

  it('hands the backend error message to the caller unchanged', async () => {
    vi.stubGlobal('window', { __TAVRO__: { invoke: vi.fn().mockRejectedValue('Tag name is empty') } });
    await expect(invoke('add_tag', { name: '  ' })).rejects.toBe('Tag name is empty');
  });

  it('reaches a bridge the shell installs after the page has loaded', async () => {
    const page = {} as { __TAVRO__?: { invoke: ReturnType<typeof vi.fn> } };
    vi.stubGlobal('window', page);
    await expect(invoke('ping')).rejects.toMatch(/not available/);

    page.__TAVRO__ = { invoke: vi.fn().mockResolvedValue('pong') };
    await expect(invoke('ping')).resolves.toBe('pong');
  });
});
