// What the markdown worker does with one message, apart from the worker itself so it can be tested
// where there are no workers.
import { collapseLongOutput } from './collapse';
import { escapeHtml, renderMarkdown } from './markdownCore';

export interface RenderAsk {
  id: string;
  markdown: string;
  version?: number;
  // A piece of a streamed reply is rendered as the stream renders it, its long output not folded.
  fold?: false;
}

export interface RenderAnswer {
  id: string;
  html: string;
  version: number | undefined;
  error?: true;
}

export function answerRender(
  ask: RenderAsk,
  render: (markdown: string) => string = renderMarkdown,
  log: (message: string, error: unknown) => void = console.error,
): RenderAnswer {
  try {
    const html = render(ask.markdown);
    return { id: ask.id, html: ask.fold === false ? html : collapseLongOutput(html), version: ask.version };
  } catch (error) {
    log('[render-markdown.worker] renderMarkdown failed:', error);
    return { id: ask.id, html: escapeHtml(ask.markdown).replace(/\n/g, '<br>'), version: ask.version, error: true };
  }
}
