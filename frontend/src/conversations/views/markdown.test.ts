// @vitest-environment happy-dom
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { beforeAll, describe, expect, it, vi } from 'vitest';
import { collapseLongOutput } from './collapse';
import { autoFence, renderMarkdown } from './markdown';
import { answerRender } from './markdownWorkerProtocol';
import { createKeptRenders, createRenderCache } from './renderCache';
import { seededRandom } from '../../test/random';

function dom(html: string): HTMLElement {
  const host = document.createElement('div');
  host.innerHTML = html;
  return host;
}

describe('renderMarkdown', () => {
  // The first automatic language detection compiles every grammar once; a busy machine takes seconds.
  beforeAll(() => void renderMarkdown('```\nx = 1\n```'), 60_000);

  // The reader sees the same HTML however the renderer gets there: named, unnamed, unknown and
  // unfenced code of many languages against the HTML the straightforward renderer gave.
  it('renders a reply with code of many kinds to the HTML it always gave', () => {
    const source = readFileSync(path.join(import.meta.dirname, 'testdata', 'highlightedReply.md'), 'utf8');
    const expected = readFileSync(path.join(import.meta.dirname, 'testdata', 'highlightedReply.html'), 'utf8');
    // Twice: a second render of the same blocks gives the same HTML as the first.
    expect(renderMarkdown(source)).toBe(expected);
    expect(renderMarkdown(source)).toBe(expected);
  });

  it('shows raw HTML as text and never makes an element of it', () => {
    const host = dom(renderMarkdown('Hi <script>alert(1)</script> and <img src=x onerror="alert(2)">\n\n<iframe src="https://e.test"></iframe>'));
    expect(host.querySelector('script, img, iframe, [onerror]')).toBeNull();
    expect(host.textContent).toContain('<script>alert(1)</script>');
    expect(host.textContent).toContain('<iframe src="https://e.test"></iframe>');
  });

  it.each([
    ['[click](javascript:alert(1))'],
    ['[click](JavaScript:alert(1))'],
    ['[click](DATA:text/html;base64,PHNjcmlwdD4=)'],
    ['[click](VbScript:msgbox)'],
    ['[click](<java\tscript:alert(1)>)'],
    ['[click]()'],
  ])('renders %s as its plain text', (source) => {
    const host = dom(renderMarkdown(source));
    expect(host.querySelector('a')).toBeNull();
    expect(host.textContent?.trim()).toBe('click');
  });

  it('makes an external link with its escaped title and the address to open', () => {
    const host = dom(renderMarkdown('[docs](https://a.test/x?a=1&b=2 "say \\"hi\\" it\'s")'));
    const link = host.querySelector('a')!;
    expect(link.className).toBe('external-link');
    expect(link.getAttribute('href')).toBe('https://a.test/x?a=1&b=2');
    expect(link.dataset.externalUrl).toBe('https://a.test/x?a=1&b=2');
    expect(link.title).toBe('say "hi" it\'s');
    expect(link.textContent).toBe('docs');
  });

  it('turns an image into a link and never into an <img>', () => {
    const host = dom(renderMarkdown('![secret](https://evil.test/?q=token) and ![](https://evil.test/b.png) and ![x](javascript:1)'));
    expect(host.querySelector('img')).toBeNull();
    const links = [...host.querySelectorAll('a')];
    expect(links.map((link) => [link.textContent, link.dataset.externalUrl])).toEqual([
      ['secret', 'https://evil.test/?q=token'],
      ['https://evil.test/b.png', 'https://evil.test/b.png'],
    ]);
    expect(host.textContent).toContain(' and x');
  });

  it('wraps a text over 200,000 characters in one escaped pre block', () => {
    const text = '<b>' + 'a'.repeat(200_001 - 3);
    const html = renderMarkdown(text);
    expect(html.startsWith('<pre style="white-space:pre-wrap;word-break:break-word">&lt;b&gt;')).toBe(true);
    expect(dom(html).children).toHaveLength(1);
    expect(dom(renderMarkdown('a'.repeat(200_000))).querySelector('p')).not.toBeNull();
  });

  it('reads a heading directly under a paragraph line as a heading', () => {
    const host = dom(renderMarkdown('Some text\n## Title'));
    expect(host.querySelector('h2')?.textContent).toBe('Title');
    expect(host.querySelector('p')?.textContent).toBe('Some text');
  });

  it('keeps a fenced block as written, with its copy button holding the code', () => {
    const code = 'x = "a" & \'b\' < c\n# a comment';
    const host = dom(renderMarkdown('Look:\n```python\n' + code + '\n```'));
    const button = host.querySelector<HTMLButtonElement>('.code-block-wrapper .code-copy-btn')!;
    expect(button.dataset.code).toBe(code);
    expect(button.textContent).toBe('Copy');
    expect(host.querySelector('.code-block-lang')?.textContent).toBe('python');
    expect(host.querySelector('pre code')?.className).toBe('language-python');
    expect(host.querySelector('pre code')?.textContent).toBe(code);
    expect(host.querySelector('pre code .hljs-string')).not.toBeNull();
  });

  it('fences two unfenced Rust lines and leaves one code-like line a paragraph', () => {
    const host = dom(renderMarkdown('Here:\nfn main() {\n}\nDone.'));
    expect(host.querySelector('.code-copy-btn')?.getAttribute('data-code')).toBe('fn main() {\n}');
    expect(host.querySelector('.code-block-lang')?.textContent).toBe('text');
    expect(dom(renderMarkdown('Then run:\nlet x = 1;\nThat is all.')).querySelector('pre')).toBeNull();
  });

  it('escapes a 12,000-character block in an unknown language without highlighting it', () => {
    const code = Array.from({ length: 1_000 }, () => 'if (a < b) {}').join('\n').slice(0, 12_000);
    const host = dom(renderMarkdown('```zork\n' + code + '\n```'));
    expect(host.querySelector('pre code')?.textContent).toBe(code);
    expect(host.querySelector('pre code span')).toBeNull();
    expect(host.querySelector('pre code')?.className).toBe('language-zork');
  });
});

describe('autoFence', () => {
  it.each([
    ['a Python block with a blank line inside', 'Intro\ndef f():\n\n    return 1\nEnd', 'Intro\n```\ndef f():\n\n    return 1\n```\nEnd'],
    ['a trailing blank line stays outside', 'import os\nimport sys\n\nText', '```\nimport os\nimport sys\n```\n\nText'],
    ['an existing fence is left alone', '```\nconst a = 1;\nconst b = 2;\n```', '```\nconst a = 1;\nconst b = 2;\n```'],
    ['a block comment counts its inner lines', '/*\n* note\n*/\nprose here', '```\n/*\n* note\n*/\n```\nprose here'],
    ['a sentence ending in a semicolon is prose', 'Note this;\nAlso this;', 'Note this;\nAlso this;'],
  ])('%s', (_name, source, expected) => {
    expect(autoFence(source)).toBe(expected);
  });
});

describe('collapseLongOutput', () => {
  it('folds six Compiling lines behind "Cargo build output (6 lines)"', () => {
    const log = Array.from({ length: 6 }, (_, index) => `Compiling crate${index} v0.1.${index}`).join('\n');
    const host = dom(collapseLongOutput(renderMarkdown('```\n' + log + '\n```')));
    const details = host.querySelector('details.build-output-collapse')!;
    expect(details.querySelector('summary')?.textContent).toBe('Cargo build output (6 lines)');
    expect(details.querySelector('pre code')?.textContent).toBe(log);
  });

  it('needs five matching lines in a row', () => {
    const four = 'Compiling a v1\nCompiling b v1\nCompiling c v1\nCompiling d v1\nnot a build line\nCompiling e v1';
    expect(collapseLongOutput(renderMarkdown('```\n' + four + '\n```'))).not.toContain('<details');
  });

  it('labels a listing with errors and folds a listing written without a code block', () => {
    const errors = ['ls: /root: Permission denied', '/etc/hosts', '/etc/passwd', '/etc/group', '/etc/shadow'].join('\n');
    const folded = dom(collapseLongOutput(renderMarkdown('```\n' + errors + '\n```')));
    expect(folded.querySelector('details.dir-listing-collapse summary')?.textContent).toBe('File listing with errors (5 lines)');
    const plain = ['src/a.ts', 'src/b.ts', 'src/c.ts', 'src/d.ts', 'src/e.ts'].join('\n');
    const loose = dom(collapseLongOutput(renderMarkdown(plain)));
    expect(loose.querySelector('details.dir-listing-collapse > summary')?.textContent).toBe('File listing (5 entries)');
    expect(loose.querySelector('details > pre')).not.toBeNull();
  });
});

// Property cases: texts built of markdown and of the pieces an attack is made of never render to a
// script, a frame, an image, an event handler or a link of a scheme that runs code.
describe('renderMarkdown on mixed texts', () => {
  const pieces = [
    '<script>alert(1)</script>', '<img src=x onerror=alert(1)>', '<svg onload=alert(1)>', '<iframe src=//e.test>',
    '<a href="javascript:alert(1)">a</a>', '<div onclick="x()">', '<style>', '<object data=x>', '<embed src=x>',
    '[link](javascript:alert(1))', '[l](JaVaScRiPt:alert(1) "t")', '[d](data:text/html,<script>x</script>)',
    '[v](vbscript:x)', '[sp]( java\tscript:x)', '[e](&#106;avascript:x)', '![img](https://e.test/p.png)',
    '<https://e.test>', '<javascript:alert(1)>', '[ok](https://e.test/?a=1&b="2")', '[r]: javascript:x', '[r]',
    '```html\n<script>x</script>\n```', '`<b onmouseover=x>`', '**b**', '_i_', '> ', '- ', '1. ', '# ', '\n', '\n\n',
    '    ', '|a|b|\n|-|-|\n|<img src=x onerror=y>|2|', '&lt;script&gt;', '"', "'", '=', ' ', 'on', 'error=', 'x',
  ];
  const forbidden = 'script, iframe, img, object, embed, style, frame, frameset, link, meta, base, form, input';
  const runsCode = (href: string): boolean => /^(javascript|data|vbscript):/i.test(href.replace(/[\u0000-\u0020]/g, ''));

  it('never yields a script, an event handler or a code-running link', () => {
    for (let seed = 1; seed <= 300; seed += 1) {
      const random = seededRandom(seed);
      let text = '';
      for (let count = random.below(12) + 1; count > 0; count -= 1) text += random.pick(pieces);
      const host = dom(renderMarkdown(text));
      const label = `seed ${seed}: ${JSON.stringify(text)}`;
      expect(host.querySelector(forbidden), label).toBeNull();
      for (const element of host.querySelectorAll('*')) {
        for (const attribute of element.getAttributeNames()) expect(attribute.startsWith('on'), `${label} ${attribute}`).toBe(false);
        for (const name of ['href', 'src', 'xlink:href', 'action', 'formaction']) {
          const value = element.getAttribute(name);
          if (value !== null) expect(runsCode(value), `${label} ${name}=${value}`).toBe(false);
        }
      }
    }
  }, 60_000);
});

describe('the markdown worker', () => {
  it('answers with the collapsed render and its version', () => {
    expect(answerRender({ id: 'm1', markdown: '**hi**', version: 3 })).toEqual({ id: 'm1', html: '<p><strong>hi</strong></p>\n', version: 3 });
  });

  it('falls back to the escaped text with line breaks when rendering throws', () => {
    const log = vi.fn();
    const answer = answerRender({ id: 'm2', markdown: '<b>one</b>\ntwo' }, () => { throw new Error('boom'); }, log);
    expect(answer).toEqual({ id: 'm2', html: '&lt;b&gt;one&lt;/b&gt;<br>two', version: undefined, error: true });
    expect(log).toHaveBeenCalledWith('[render-markdown.worker] renderMarkdown failed:', expect.any(Error));
  });
});

describe('the render cache', () => {
  it('drops a late answer for an older source and asks once per source', () => {
    const cache = createRenderCache();
    const first = cache.request('m', 'a')!;
    expect(cache.request('m', 'a')).toBeUndefined();
    const second = cache.request('m', 'ab')!;
    expect(second.version).toBeGreaterThan(first.version);
    expect(cache.complete('m', first.version, '<p>a</p>')).toBe(false);
    expect(cache.get('m', 'a')).toBeUndefined();
    expect(cache.complete('m', second.version, '<p>ab</p>')).toBe(true);
    expect(cache.get('m', 'ab')).toBe('<p>ab</p>');
    expect(cache.get('m', 'a')).toBeUndefined();
    expect(cache.request('m', 'ab')).toBeUndefined();
    expect(cache.complete('m', second.version, 'again')).toBe(false);
  });
});

describe('the renders kept past a screen', () => {
  it('gives a later cache the finished render at once, never a failed one, and drops the oldest past the limit', () => {
    const kept = createKeptRenders(2);
    const first = createRenderCache(kept);
    first.complete('a', first.request('a', 'one')!.version, '<p>one</p>');
    first.complete('b', first.request('b', 'two')!.version, 'stand-in', true);
    const later = createRenderCache(kept);
    expect(later.get('a', 'one')).toBe('<p>one</p>');
    expect(later.request('a', 'one')).toBeUndefined();
    // Another text under the same id is not the kept render.
    expect(later.get('a', 'one, edited')).toBeUndefined();
    expect(later.get('b', 'two')).toBeUndefined();
    expect(later.request('b', 'two')).toBeDefined();
    later.complete('c', later.request('c', 'three')!.version, '<p>three</p>');
    later.complete('d', later.request('d', 'four')!.version, '<p>four</p>');
    const third = createRenderCache(kept);
    expect([third.get('a', 'one'), third.get('c', 'three'), third.get('d', 'four')]).toEqual([undefined, '<p>three</p>', '<p>four</p>']);
  });
});

describe('the byte bound of the kept renders', () => {
  // Each case: the renders kept in order as [source length, HTML length], then which survive.
  // The bound is 1,000 bytes: 500 characters of source and HTML together, as UTF-16.
  it.each([
    ['large sources beside small HTML', [[300, 10], [300, 10], [300, 10]], ['r3']],
    ['sources alone past the bound', [[200, 1], [200, 1], [200, 1]], ['r2', 'r3']],
    ['HTML alone past the bound', [[1, 200], [1, 200], [1, 200]], ['r2', 'r3']],
    ['one render whose source alone passes the bound', [[501, 1]], []],
    ['everything within the bound', [[100, 100], [100, 100]], ['r1', 'r2']],
  ] as Array<[string, Array<[number, number]>, string[]]>)('%s', (_name, renders, survivors) => {
    const kept = createKeptRenders(100, 1_000);
    renders.forEach(([source, html], index) => kept.set(`r${index + 1}`, 's'.repeat(source), 'h'.repeat(html)));
    const left = renders.map((_, index) => `r${index + 1}`).filter((id, index) => kept.get(id, 's'.repeat(renders[index]![0])) !== undefined);
    expect(left).toEqual(survivors);
    expect(kept.bytes()).toBeLessThanOrEqual(1_000);
  });
});

describe('the render with its code escaped', () => {
  it.each([
    ['prose, a list and a link', 'Some **bold** text.\n\n- one\n- two\n\n[docs](https://example.com/docs)'],
    ['a fenced block with its language', 'Here:\n\n```ts\nconst total = rows.reduce((sum, row) => sum + row.amount, 0);\n```'],
    ['a fenced block to detect', '```\nfor (let i = 0; i < 10; i++) {\n  sum += i;\n}\n```'],
    ['code left unfenced', 'Try this:\n\nconst a = 1;\nconst b = a + 2;\n\nThen run it.'],
  ])('differs from the full render only by the highlighting: %s', (_, text) => {
    const full = renderMarkdown(text);
    const escaped = renderMarkdown(text, { highlight: false });
    expect(escaped).not.toContain('hljs');
    const unhighlighted = (html: string) => html.replace(/<span class="hljs-[^"]*">/g, '').replace(/<\/span>/g, '');
    expect(unhighlighted(full)).toBe(unhighlighted(escaped));
  });
});
