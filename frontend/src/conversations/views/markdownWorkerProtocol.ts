// What the markdown worker does with one message, apart from the worker itself so it can be tested
// where there are no workers.
import { collapseLongOutput } from './collapse';
import { escapeHtml, renderMarkdown } from './markdown';

export interface RenderAsk {
  id: string;
  markdown: string;
  version?: number;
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
    return { id: ask.id, html: collapseLongOutput(render(ask.markdown)), version: ask.version };
  } catch (error) {
    log('[render-markdown.worker] renderMarkdown failed:', error);
    return { id: ask.id, html: escapeHtml(ask.markdown).replace(/\n/g, '<br>'), version: ask.version, error: true };
  }
}
