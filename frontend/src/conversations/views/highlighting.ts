// The code highlighter itself (highlight.js with its common languages), the largest part of the
// renderer: loaded by the worker and the screens that draw highlighted code at once, and by the
// first-screen renderer only when a code block first asks for it.
import hljs from 'highlight.js/lib/common';
import { installHighlighter } from './highlightSlot';

installHighlighter(hljs);
