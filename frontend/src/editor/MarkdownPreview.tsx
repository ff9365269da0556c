// The editor's text as the chat renders Markdown; written HTML stays text there.
import { renderMarkdown } from '../conversations/views/markdown';

export function MarkdownPreview({ text }: { text: string }) {
  return (
    <section className="markdown-preview" aria-label="Preview">
      <h3>Preview</h3>
      <div className="markdown-body" dangerouslySetInnerHTML={{ __html: renderMarkdown(text) }} />
    </section>
  );
}
