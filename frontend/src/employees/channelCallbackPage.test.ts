// The return page a plain browser lands on after a channel sign-in: it posts the whole return
// address on the setup's channel and strips the query from the address bar.
import { readFileSync } from 'node:fs';
import { describe, expect, it, vi } from 'vitest';
import { kChannelCallbackEvent } from './ChannelsPanel';

const kPage = new URL('../../public/employee-channel-callback.html', import.meta.url);
const kScript = readFileSync(new URL('../../public/employee-channel-callback.js', import.meta.url), 'utf8');

function runPage(href: string, channelWorks = true) {
  const posted: { name: string; message: unknown }[] = [];
  const replaced: string[] = [];
  const url = new URL(href);
  class FakeChannel {
    constructor(readonly name: string) {
      if (!channelWorks) throw new Error('no BroadcastChannel');
    }
    postMessage(message: unknown) {
      posted.push({ name: this.name, message });
    }
    close = vi.fn();
  }
  const page = {
    location: { href, pathname: url.pathname },
    history: { replaceState: (_state: unknown, _title: string, next: string) => replaced.push(next) },
    BroadcastChannel: FakeChannel,
  };
  new Function('window', kScript)(page);
  return { posted, replaced };
}

describe('the channel return page', () => {
  it('posts the full return address on the setup channel and leaves no code in the address bar', () => {
    const href = 'https://app.example.test/employee-channel-callback.html?channel_install_state=s-1&install=i-1&code=abc';
    const { posted, replaced } = runPage(href);
    expect(posted).toEqual([{ name: kChannelCallbackEvent, message: href }]);
    expect(replaced).toEqual(['/employee-channel-callback.html']);
  });

  it('still strips the query when the browser has no channel to post on', () => {
    const { posted, replaced } = runPage('https://app.example.test/employee-channel-callback.html?code=abc', false);
    expect(posted).toEqual([]);
    expect(replaced).toEqual(['/employee-channel-callback.html']);
  });

  it('says where to go next and loads its script', () => {
    const html = readFileSync(kPage, 'utf8');
    expect(html).toContain('Return to Tavro Desktop');
    expect(html).toContain('Check the channel setup there to finish connecting. You can close this tab.');
    expect(html).toContain('src="./employee-channel-callback.js"');
  });
});
