// The code highlighter itself (highlight.js with its common languages), the largest part of the
// renderer: loaded by the worker and the screens that draw highlighted code at once, and by the
// first-screen renderer only when a code block first asks for it.
import hljs from 'highlight.js/lib/common';
import { installHighlighter } from './highlightSlot';
import { HtmlEmitter } from './markdownHighlightEmitter';

// The same HTML as highlight.js's own emitter, written as the tokens come.
hljs.configure({ __emitter: HtmlEmitter });
installHighlighter(hljs);
