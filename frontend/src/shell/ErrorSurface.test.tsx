// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { setErrorReporter } from '../support/report';
import { render } from '../test/render';
import { ErrorSurface, RootErrorBoundary } from './ErrorSurface';

afterEach(() => setErrorReporter(null));

let broken = true;
function Flaky() {
  if (broken) throw new Error('thread list exploded');
  return <p>threads</p>;
}

describe('error surfaces', () => {
  it('shows the region notice, logs and reports the error, and renders the region again on Retry', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const reports: string[] = [];
    setErrorReporter((kind, message) => reports.push(`${kind}: ${message}`));
    broken = true;
    const { container, unmount } = await render(
      <>
        <ErrorSurface surface="thread_sidebar">
          <Flaky />
        </ErrorSurface>
        <p>workspace</p>
      </>,
    );
    expect(container.textContent).toContain('Threads are recovering.');
    expect(container.textContent).toContain('Thread navigation hit an error. The workspace is still running.');
    expect(container.textContent).toContain('workspace');
    expect(warn).toHaveBeenCalledWith('[AppShell] thread_sidebar surface recovered after error: thread list exploded');
    expect(reports).toEqual(['app_shell_thread_sidebar: thread list exploded']);

    broken = false;
    await act(async () => container.querySelector('button')?.click());
    expect(container.textContent).toContain('threads');
    await unmount();
  });

  it('shows nothing for the overlay surfaces and a recovery line for the root', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    broken = true;
    const { container, unmount } = await render(
      <>
        <ErrorSurface surface="global_overlays">
          <Flaky />
        </ErrorSurface>
        <RootErrorBoundary>
          <Flaky />
        </RootErrorBoundary>
      </>,
    );
    expect(container.textContent).toBe('Something went wrong. Tavro is recovering.');
    await unmount();
  });
});
