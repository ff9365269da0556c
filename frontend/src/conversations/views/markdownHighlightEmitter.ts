// highlight.js keeps every token of a block in a tree and walks it afterwards to write the HTML;
// this writes the same HTML as the tokens come, which is a good part of a block's cost.
// It takes highlight.js's emitter interface (openNode, closeNode, startScope, endScope, addText,
// __addSublanguage, finalize, toHTML) and its output byte for byte, escaping included.

const kEscapes: Readonly<Record<string, string>> = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#x27;' };
const kEscapable = /[&<>"']/;
const kEscapableAll = /[&<>"']/g;

function escapeToken(text: string): string {
  return kEscapable.test(text) ? text.replace(kEscapableAll, (character) => kEscapes[character]!) : text;
}

// A scope's class attribute: "title.function" is "hljs-title function_", a sub-language's scope
// "language:xml" is "language-xml".
function scopeClass(scope: string, prefix: string): string {
  if (scope.startsWith('language:')) return scope.replace('language:', 'language-');
  if (!scope.includes('.')) return prefix + scope;
  const [head, ...rest] = scope.split('.');
  return [prefix + head!, ...rest.map((piece, index) => piece + '_'.repeat(index + 1))].join(' ');
}

// Open tags by scope, per class prefix: a block writes a few scopes many times.
const openTags = new Map<string, Map<string, string>>();

function openTag(scope: string, prefix: string): string {
  let tags = openTags.get(prefix);
  if (tags === undefined) {
    tags = new Map();
    openTags.set(prefix, tags);
  }
  let tag = tags.get(scope);
  if (tag === undefined) {
    tag = `<span class="${scopeClass(scope, prefix)}">`;
    tags.set(scope, tag);
  }
  return tag;
}

export class HtmlEmitter {
  private html = '';
  // One entry an open node: whether it wrote a span (a node without a scope writes none).
  private readonly open: boolean[] = [];
  private readonly prefix: string;

  constructor(options: { classPrefix?: string }) {
    this.prefix = options.classPrefix ?? '';
  }

  addText(text: string): void {
    if (text !== '') this.html += escapeToken(text);
  }

  openNode(scope: string | undefined): void {
    const wraps = typeof scope === 'string' && scope !== '';
    if (wraps) this.html += openTag(scope, this.prefix);
    this.open.push(wraps);
  }

  closeNode(): void {
    if (this.open.length === 0) return;
    if (this.open.pop()!) this.html += '</span>';
  }

  startScope(scope: string): void {
    this.openNode(scope);
  }

  endScope(): void {
    this.closeNode();
  }

  __addSublanguage(emitter: HtmlEmitter, name: string | undefined): void {
    if (name) this.html += `${openTag(`language:${name}`, this.prefix)}${emitter.toHTML()}</span>`;
    else this.html += emitter.toHTML();
  }

  finalize(): boolean {
    while (this.open.length > 0) this.closeNode();
    return true;
  }

  toHTML(): string {
    return this.html;
  }
}
