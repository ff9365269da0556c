// @vitest-environment happy-dom
import { act, lazy, Suspense, useEffect } from 'react';
import { describe, expect, it } from 'vitest';
import { render, settle } from '../test/render';
import { resentOnceListening } from './resentOnceListening';

// A panel whose code arrives when the test says, listening from its mount as a lazy panel does.
function lazyListener(event: string, heard: unknown[]) {
  let arrive: () => void = () => undefined;
  const arrived = new Promise<void>((resolve) => (arrive = resolve));
  function Listener() {
    useEffect(() => {
      const onAsk = (sent: Event) => heard.push((sent as CustomEvent).detail);
      window.addEventListener(event, onAsk);
      return () => window.removeEventListener(event, onAsk);
    }, []);
    return null;
  }
  const Panel = lazy(async () => {
    await arrived;
    return { default: Listener };
  });
  return { Panel, arrive };
}

const ask = (event: string, detail: unknown) => window.dispatchEvent(new CustomEvent(event, { detail }));

describe('an ask sent while a lazy panel loads', () => {
  it('reaches the panel once, the last one only, after its code is in; later asks go straight', async () => {
    const heard: unknown[] = [];
    const { Panel, arrive } = lazyListener('test:ask-a', heard);
    const SendHeld = resentOnceListening('test:ask-a');
    await render(
      <Suspense fallback={null}>
        <Panel />
        <SendHeld />
      </Suspense>,
    );
    ask('test:ask-a', 'first');
    ask('test:ask-a', 'second');
    await settle();
    expect(heard).toEqual([]);
    await act(async () => arrive());
    await settle();
    expect(heard).toEqual(['second']);
    ask('test:ask-a', 'third');
    expect(heard).toEqual(['second', 'third']);
  });

  it('sends nothing when nothing was asked', async () => {
    const heard: unknown[] = [];
    const { Panel, arrive } = lazyListener('test:ask-b', heard);
    const SendHeld = resentOnceListening('test:ask-b');
    await render(
      <Suspense fallback={null}>
        <Panel />
        <SendHeld />
      </Suspense>,
    );
    await act(async () => arrive());
    await settle();
    expect(heard).toEqual([]);
  });
});
