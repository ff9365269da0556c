// @vitest-environment happy-dom
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { render, settle } from '../../test/render';
import type { LinkTarget } from '../../bridge/links';
import type { ChatMessage } from '../../conversations/messages';
import type { EmployeeFileDownload, FileDownloadOutcome } from './FileChips';
import { MessageList, type MessageListActions } from './MessageList';

const reply = (id: string, extra: Partial<ChatMessage>): ChatMessage => ({
  id,
  type: 'assistant',
  role: 'assistant',
  content: 'Here is the report.',
  timestamp: 1,
  status: 'complete',
  ...extra,
});

async function show(messages: ChatMessage[], download: EmployeeFileDownload) {
  const actions: MessageListActions = {
    openLink: vi.fn<(target: LinkTarget) => void>(),
    copyText: vi.fn(async () => {}),
    retry: vi.fn(),
    topUp: vi.fn(),
    signIn: vi.fn(),
    downloadEmployeeFile: download,
  };
  return render(<MessageList messages={messages} renderedHtml={new Map()} projectRoot={null} signedIn actions={actions} employeeConversation />);
}

const chip = (root: HTMLElement, name: string) => root.querySelector(`[aria-label="Download ${name}"]`) as HTMLButtonElement | null;

describe('file chips in the chat', () => {
  it('offers a download only for a file with an id on a message whose request names the employee', async () => {
    const download = vi.fn<EmployeeFileDownload>(async () => ({ kind: 'cancelled' }));
    const { container } = await show(
      [
        reply('a', { request: { prompt: '', employeeId: 'dep-1' }, files: [{ name: 'report.pdf', contentType: 'application/pdf', fileId: 'file-1' }, { name: 'draft.txt', contentType: 'text/plain' }] }),
        reply('b', { files: [{ name: 'other.pdf', contentType: 'application/pdf', fileId: 'file-2' }] }),
        { ...reply('c', { request: { prompt: 'see attached', employeeId: 'dep-1' }, files: [{ name: 'mine.csv', contentType: 'text/csv', fileId: 'file-3' }] }), type: 'user', role: 'user', content: 'see attached' },
      ],
      download,
    );
    expect([...container.querySelectorAll('.message-file-name')].map((name) => name.textContent)).toEqual(['report.pdf', 'draft.txt', 'other.pdf', 'mine.csv']);
    expect(chip(container, 'report.pdf')).not.toBeNull();
    expect(chip(container, 'draft.txt')).toBeNull();
    expect(chip(container, 'other.pdf')).toBeNull();
    expect(chip(container, 'mine.csv')).not.toBeNull();
    await act(async () => chip(container, 'mine.csv')?.click());
    await settle();
    expect(download).toHaveBeenCalledWith('dep-1', { fileId: 'file-3', name: 'mine.csv' });
  });

  it('shows "Downloading…" while it runs, nothing after a cancelled dialog, and a failure under the chip', async () => {
    let finish: (outcome: FileDownloadOutcome) => void = () => {};
    const download = vi.fn<EmployeeFileDownload>(() => new Promise((resolve) => (finish = resolve)));
    const { container } = await show([reply('a', { request: { prompt: '', employeeId: 'dep-1' }, files: [{ name: 'report.pdf', contentType: 'application/pdf', fileId: 'file-1' }] })], download);
    await act(async () => chip(container, 'report.pdf')?.click());
    expect(chip(container, 'report.pdf')?.textContent).toBe('Downloading…');
    expect(chip(container, 'report.pdf')?.disabled).toBe(true);
    await act(async () => finish({ kind: 'cancelled' }));
    expect(chip(container, 'report.pdf')?.textContent).toBe('Download');
    expect(container.querySelector('[role="alert"]')).toBeNull();

    await act(async () => chip(container, 'report.pdf')?.click());
    await act(async () => finish({ kind: 'error', message: 'This file is still being checked. Please try again in a moment.' }));
    expect(container.querySelector('.message-file-chip [role="alert"]')?.textContent).toBe('This file is still being checked. Please try again in a moment.');
  });
});
