// The markdown parser itself (marked): loaded by the worker and the screens that render at once,
// and by the first-screen renderer with the first chat that has messages or the first render that
// needs it.
import { Marked } from 'marked';
import { installParser } from './highlightSlot';

installParser({ Marked });
