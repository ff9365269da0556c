// The markdown renderer with its code highlighter in at once, for the worker and the screens that load
// on first use. The first screen's own modules import `markdownCore.ts`, which loads the highlighter
// when a code block first asks for it.
import './highlighting';

export * from './markdownCore';
