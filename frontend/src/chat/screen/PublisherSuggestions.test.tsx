// @vitest-environment happy-dom
import { act, useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { CatalogPublisher } from '../../mcp/catalog';
import { render } from '../../test/render';
import { deferred } from '../../test/testBridge';
import { PublisherSuggestions, usePublisherSuggestions, wantsSuggestions, withMention } from './PublisherSuggestions';

afterEach(() => {
  vi.useRealTimers();
});

const publisher = (slug: string, over: Partial<CatalogPublisher> = {}): CatalogPublisher =>
  ({
    slug,
    name: slug.toUpperCase(),
    logo_url: null,
    is_verified: false,
    mcp_discovery: null,
    billing_model: null,
    publisher_type: 'api',
    price_per_call: 0,
    base_price_per_1000_rows: null,
    price_per_execution: null,
    ...over,
  }) as CatalogPublisher;

let setText: (text: string) => void = () => undefined;

function Harness(props: { suggest: (query: string) => Promise<CatalogPublisher[]>; enabled?: boolean }) {
  const [text, set] = useState('');
  setText = set;
  const suggestions = usePublisherSuggestions(text, { enabled: props.enabled ?? true, suggest: props.suggest });
  return (
    <div>
      <output>{text}</output>
      <PublisherSuggestions
        state={suggestions.state}
        onDismiss={suggestions.dismiss}
        onChoose={(chosen) => {
          set((current) => withMention(current, chosen.slug));
          suggestions.close();
        }}
      />
    </div>
  );
}

async function mount(suggest: (query: string) => Promise<CatalogPublisher[]>, enabled = true) {
  vi.useFakeTimers();
  const view = await render(<Harness suggest={suggest} enabled={enabled} />);
  const type = async (text: string) => act(async () => setText(text));
  const wait = async (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
  const box = () => view.container.querySelector('.publisher-suggestions');
  return { view, type, wait, box };
}

describe('publisher suggestions', () => {
  it('asks 500 ms after typing stops and shows the first three', async () => {
    const answer = deferred<CatalogPublisher[]>();
    const suggest = vi.fn(() => answer.promise);
    const s = await mount(suggest);
    await s.type('scrape the');
    await s.wait(300);
    await s.type('scrape the web for prices');
    await s.wait(499);
    expect(suggest).not.toHaveBeenCalled();
    await s.wait(1);
    expect(suggest).toHaveBeenCalledExactlyOnceWith('scrape the web for prices');
    expect(s.box()?.textContent).toBe('Finding relevant tools...');
    await act(async () =>
      answer.resolve([
        publisher('apify', { is_verified: true, price_per_call: 0.002 }),
        publisher('serp', { mcp_discovery: { error: 'timeout', last_attempt_at: null, last_success_at: null } }),
        publisher('third'),
        publisher('fourth'),
      ]),
    );
    expect([...s.view.container.querySelectorAll('.publisher-name')].map((node) => node.textContent)).toEqual(['APIFY', 'SERP', 'THIRD']);
    expect(s.box()?.textContent).toContain('Suggested tools');
    expect(s.view.container.querySelector('.publisher-verified')).not.toBeNull();
    expect(s.view.container.querySelector('.mcp-issue')?.textContent).toBe('MCP issue');
    expect(s.box()?.textContent).toContain('$0.00200/call');
    await act(async () => (s.view.container.querySelector('.publisher-suggestions li button') as HTMLButtonElement).click());
    expect(s.view.container.querySelector('output')?.textContent).toBe('scrape the web for prices @apify ');
    expect(s.box()).toBeNull();
  });

  it('a dismissal holds until the composer is emptied', async () => {
    const suggest = vi.fn(async () => [publisher('apify')]);
    const s = await mount(suggest);
    await s.type('search the database');
    await s.wait(500);
    await act(async () => (s.view.container.querySelector('[aria-label="Dismiss suggestions"]') as HTMLButtonElement).click());
    expect(s.box()).toBeNull();
    await s.type('search the database again');
    await s.wait(1_000);
    expect(suggest).toHaveBeenCalledTimes(1);
    await s.type('');
    await s.type('search the database again');
    await s.wait(500);
    expect(suggest).toHaveBeenCalledTimes(2);
    expect(s.box()).not.toBeNull();
  });

  it('leaves its holder alone while there is nothing to suggest: no render after the first', async () => {
    let renders = 0;
    const suggest = async () => [];
    function Counted({ text }: { text: string }) {
      renders += 1;
      usePublisherSuggestions(text, { enabled: true, suggest });
      return null;
    }
    const view = await render(<Counted text="" />);
    expect(renders).toBe(1);
    await act(async () => view.root.render(<Counted text="hello" />));
    expect(renders).toBe(2);
    await view.unmount();
  });

  it('shows nothing on a failure, when signed out, or for text that is no data task', async () => {
    const failing = await mount(vi.fn(async () => Promise.reject(new Error('offline'))));
    await failing.type('research the market');
    await failing.wait(500);
    expect(failing.box()).toBeNull();
    const suggest = vi.fn(async () => [publisher('x')]);
    const signedOut = await mount(suggest, false);
    await signedOut.type('research the market');
    await signedOut.wait(1_000);
    expect(suggest).not.toHaveBeenCalled();
  });

  it.each([
    ['fetch web', false],
    ['fetch it now', true],
    ['Write a poem about the sea', false],
    ['Please ANALYZE this', true],
  ])('%j asks: %s', (text, asks) => expect(wantsSuggestions(text)).toBe(asks));

  it.each([
    ['', '@x '],
    ['use ', 'use @x '],
    ['use', 'use @x '],
  ])('%j becomes %j', (text, after) => expect(withMention(text, 'x')).toBe(after));
});
