// @vitest-environment happy-dom
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { render, tooltipText } from '../test/render';
import { UpdateIndicator } from './UpdateIndicator';
import { createUpdaterStore, type UpdaterFacility, type UpdaterState } from './updaterStore';

const facility: UpdaterFacility = {
  desktop: () => true,
  validationBuild: async () => false,
  invoke: async () => null,
  check: async () => null,
  clearBrowsingData: async () => {},
  relaunch: async () => {},
  acknowledge: async () => {},
  report: () => {},
  now: () => 0,
  verbose: () => false,
};

describe('UpdateIndicator', () => {
  it('shows each state of the title bar and nothing for the quiet ones', async () => {
    const updater = createUpdaterStore(facility);
    const { container } = await render(<UpdateIndicator updater={updater} />);
    const set = (state: Partial<UpdaterState>) => act(async () => updater.store.setState(state));
    expect(container.textContent).toBe('');
    await set({ status: 'available', availableVersion: '3.123.0' });
    const offer = container.querySelector('button')!;
    expect(offer.textContent).toContain('Update 3.123.0');
    expect(await tooltipText(offer)).toBe('Update to 3.123.0');
    await set({ status: 'downloading', progressPercent: 57, downloadedBytes: 1536, totalBytes: 5 * 1024 * 1024 });
    expect(container.textContent).toContain('Installing awesomeness...');
    expect(container.textContent).toContain('57%');
    expect(await tooltipText(container.querySelector('.update-progress')!)).toBe('1.5 KB / 5.0 MB');
    await set({ status: 'installing' });
    expect(container.textContent).toContain('Installing update...');
    await set({ status: 'error', error: 'update signature does not verify' });
    const retry = container.querySelector('button')!;
    expect(retry.textContent).toContain('Update failed - Retry');
    expect(await tooltipText(retry)).toBe('update signature does not verify');
    expect(container.querySelector('[title]')).toBeNull();
    const check = vi.spyOn(facility, 'check');
    await act(async () => retry.click());
    expect(check).toHaveBeenCalledTimes(1);
    await set({ status: 'up_to_date' });
    expect(container.textContent).toBe('');
  });
});
