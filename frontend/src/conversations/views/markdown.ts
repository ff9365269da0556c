// The markdown renderer with its parser and code highlighter in at once, for the worker and the
// screens that load on first use. The first screen's own modules import `markdownCore.ts`, which
// loads the parser with the first chat that shows messages and the highlighter when a code block
// first asks for it.
import './markdownParser';
import './highlighting';

export * from './markdownCore';
