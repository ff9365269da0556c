// The renderer's emitter against highlight.js's own: two fresh highlighters with the same
// grammars, one of them writing through `HtmlEmitter`, must give the same HTML for any code.
import { createRequire } from 'node:module';
import hljsCore from 'highlight.js/lib/core';
import type { HLJSApi, LanguageFn } from 'highlight.js';
import { describe, expect, it } from 'vitest';
import { HtmlEmitter } from './markdownHighlightEmitter';
import { seededRandom } from '../../test/random';

// The languages the renderer registers (highlight.js's common set).
const kLanguages = [
  'xml', 'bash', 'c', 'cpp', 'csharp', 'css', 'markdown', 'diff', 'ruby', 'go', 'graphql', 'ini', 'java',
  'javascript', 'json', 'kotlin', 'less', 'lua', 'makefile', 'perl', 'objectivec', 'php', 'php-template',
  'plaintext', 'python', 'python-repl', 'r', 'rust', 'scss', 'shell', 'sql', 'swift', 'yaml', 'typescript',
  'vbnet', 'wasm',
];

const load = createRequire(import.meta.url);

function highlighter(emitter?: typeof HtmlEmitter): HLJSApi {
  const instance = hljsCore.newInstance();
  for (const name of kLanguages) instance.registerLanguage(name, load(`highlight.js/lib/languages/${name}`) as LanguageFn);
  if (emitter !== undefined) instance.configure({ __emitter: emitter });
  return instance;
}

const stock = highlighter();
const ours = highlighter(HtmlEmitter);

// Pieces of many languages, and the ones that start a language inside another (a script in
// HTML, CSS in a template string, a shell prompt, a fenced block in markdown, PHP in a page).
const kPieces = [
  'const total = rows.reduce((sum, row) => sum + row.amount, 0);\n', 'function f(a, b) { return a < b && c > d; }\n',
  'class Box<T> extends Base implements Shape {}\n', 'html`<div class="a">${x}</div>`', 'css`a { color: red; }`',
  '`a ${b} c`', '/** @param {string} s the text */\n', '// a comment\n', '/re+[a-z]/gi', '<Tag prop={1} on={() => x} />',
  '<script>let a = 1 < 2;</script>', '<style>p > a::before { content: "\'"; }</style>', '<!-- note -->',
  '<a href="x?a=1&b=2">&amp; &lt;</a>', '<?xml version="1.0"?>', '<![CDATA[ x < y ]]>', '<?php echo $x . "y"; ?>',
  '<p><?= $name ?></p>', '```js\nlet a = 1;\n```\n', '# Heading\n', '*e* **s** [l](https://e.test)', 'def f(x):\n    return f"{x!r}"\n',
  '>>> print(1)\n1\n', '$ ls -la\ntotal 0\n', 'echo "$HOME" && cat <<EOF\nx\nEOF\n', 'fn main() { let s: &str = "a"; println!("{s}"); }\n',
  'impl<T: Clone> Foo for Bar<T> {}\n', '#include <stdio.h>\nint main(void) { return 0; }\n', 'template<typename T> T f();\n',
  "SELECT a, b FROM t WHERE x = 'y';\n", 'key: value\nlist:\n  - a # c\n', '{"a": [1, true, null, "s"]}', '@media (max-width: 1px) { .a { b: c } }\n',
  '$v: 1px; .a { &:hover { c: $v; } }\n', '--- a\n+++ b\n@@ -1 +1 @@\n-x\n+y\n', 'Dim x As Integer = 1\n', '(module (func $f (result i32) i32.const 1))\n',
  'query { user(id: 1) { name } }\n', '[section]\nkey = "v"\n', 'all: main.o\n\tcc -o $@ $^\n', 'my $x = qr/a/; print "$x\\n";\n',
  '@interface A : NSObject @end\n', 'x <- c(1, 2); print(x)\n', 'func f() -> Int { return 1 }\n', 'fun main() = println("k")\n',
  'local t = { a = 1 } -- c\n', 'puts "#{x}" if y\n', 'package main\nimport "fmt"\n', 'public static void main(String[] a) {}\n',
  'using System; namespace N { }\n', ' ', '\n', '\t', '&', "'", '"', '<', '>', '{', '}', '(', ')', '\\', '$', '`', 'é', '😀',
];

describe('the renderer\'s code emitter', () => {
  it('writes the HTML highlight.js writes, for every language and for detected code', () => {
    const seen = new Set<string>();
    for (let seed = 1; seed <= 40; seed += 1) {
      const random = seededRandom(seed);
      for (const language of kLanguages) {
        let code = '';
        for (let count = random.below(10) + 1; count > 0; count -= 1) code += random.pick(kPieces);
        const ignoreIllegals = random.below(4) !== 0;
        const expected = stock.highlight(code, { language, ignoreIllegals }).value;
        expect(ours.highlight(code, { language, ignoreIllegals }).value, `seed ${seed} ${language}: ${JSON.stringify(code)}`).toBe(expected);
        for (const found of expected.match(/class="(language-\w+|[^"]*_)"/g) ?? []) seen.add(found);
      }
      const code = random.pick(kPieces) + random.pick(kPieces);
      const detected = stock.highlightAuto(code);
      const ourDetected = ours.highlightAuto(code);
      expect([ourDetected.language, ourDetected.value], `seed ${seed} detected: ${JSON.stringify(code)}`).toEqual([detected.language, detected.value]);
    }
    // The cases reach a language started inside another and a scope of more than one part.
    expect(seen).toContain('class="language-xml"');
    expect(seen).toContain('class="language-css"');
    expect(seen).toContain('class="hljs-title function_"');
    expect(seen).toContain('class="hljs-title function_ invoke__"');
  });
});
