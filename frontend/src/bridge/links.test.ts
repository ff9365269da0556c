// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { classifyLink, installLinkHandler } from './links';

describe('classifying rendered links', () => {
  it.each([
    ['an absolute path', '/etc/hosts', '/work', { kind: 'file', path: '/etc/hosts' }],
    ['a home path', '~/notes.md', '/work', { kind: 'file', path: '~/notes.md' }],
    ['a relative path', './src/main.ts', '/work/app', { kind: 'file', path: '/work/app/src/main.ts' }],
    ['a parent path', '../lib/a.ts', '/work/app/', { kind: 'file', path: '/work/lib/a.ts' }],
    ['a protocol-relative address', '//cdn.example/x.js', '/work', { kind: 'external', url: '//cdn.example/x.js' }],
    ['a web address', 'https://example.com/a', '/work', { kind: 'external', url: 'https://example.com/a' }],
    ['a bare name', 'README.md', '/work', { kind: 'external', url: 'README.md' }],
  ])('%s', (_label, target, folder, expected) => {
    expect(classifyLink(target, folder)).toEqual(expected);
  });
});

describe('the document link handler', () => {
  let uninstall = () => {};
  afterEach(() => uninstall());

  function click(element: Element): MouseEvent {
    const event = new MouseEvent('click', { bubbles: true, cancelable: true });
    element.dispatchEvent(event);
    return event;
  }

  it('opens web links in the system browser and leaves the page where it is', () => {
    document.body.innerHTML = `
      <a id="web" href="HTTPS://example.com/a"><span id="inner">docs</span></a>
      <a id="data" href="#top" data-external-url="http://example.com/b">b</a>
      <a id="local" href="#section">section</a>
      <a id="handled" href="https://example.com/c">c</a>`;
    document.getElementById('handled')?.addEventListener('click', (event) => event.preventDefault());
    const open = vi.fn();
    uninstall = installLinkHandler(document, open);

    expect(click(document.getElementById('inner') as Element).defaultPrevented).toBe(true);
    expect(click(document.getElementById('data') as Element).defaultPrevented).toBe(true);
    expect(click(document.getElementById('local') as Element).defaultPrevented).toBe(false);
    click(document.getElementById('handled') as Element);
    expect(open.mock.calls).toEqual([['HTTPS://example.com/a'], ['http://example.com/b']]);
  });
});
