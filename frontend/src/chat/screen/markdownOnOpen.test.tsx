// @vitest-environment happy-dom
// The first screen's message list comes without the markdown parser: a chat that opens with messages
// sends for it, and a reply drawn before it is in is drawn again once it lands.
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { render } from '../../test/render';
import type { ChatMessage } from '../../conversations/messages';
import { currentParser } from '../../conversations/views/highlightSlot';
import { MessageList, type MessageListActions } from './MessageList';

const reply = (id: string, content: string): ChatMessage => ({ id, type: 'assistant', role: 'assistant', content, timestamp: 1, status: 'complete' });

function actions(): MessageListActions {
  return {
    openLink: () => undefined,
    copyText: async () => undefined,
    retry: () => undefined,
    topUp: () => undefined,
    signIn: () => undefined,
  };
}

// The cases run in order: the first needs a page that has not loaded the parser yet.
describe('the markdown parser and the message list', () => {
  it('an empty chat does not send for it; one that opens with messages does, though the worker drew its replies', async () => {
    const empty = await render(<MessageList messages={[]} renderedHtml={new Map()} projectRoot={null} signedIn actions={actions()} />);
    await vi.dynamicImportSettled();
    expect(currentParser()).toBeNull();
    await empty.unmount();

    // The worker's HTML is drawn as it is, so only the chat opening asks for the parser.
    const message = reply('m1', 'Just **words**.');
    const drawn = new Map([['m1', '<p>Just <strong>words</strong>.</p>']]);
    const view = await render(<MessageList messages={[message]} renderedHtml={drawn} projectRoot={null} signedIn actions={actions()} />);
    await vi.waitFor(() => expect(currentParser()).not.toBeNull());
    expect(view.container.querySelector('strong')?.textContent).toBe('words');
    await view.unmount();
  });

  it('a reply drawn on the page before the parser is in is drawn again with it', async () => {
    vi.resetModules();
    const fresh = await import('./MessageList');
    const slot = await import('../../conversations/views/highlightSlot');
    expect(slot.currentParser()).toBeNull();
    const view = await render(<fresh.MessageList messages={[reply('m2', 'Some **bold** text.')]} renderedHtml={new Map()} projectRoot={null} signedIn actions={actions()} />);
    await vi.waitFor(async () => {
      await act(async () => undefined);
      expect(view.container.querySelector('.message-assistant strong')?.textContent).toBe('bold');
    });
    expect(view.container.querySelector('.markdown-plain')).toBeNull();
    await view.unmount();
  });
});
