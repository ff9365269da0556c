// Publishers suggested for the text being typed: asked 500 ms after typing stops, for texts that
// read like a data task, at most three shown; choosing one mentions it in the composer.
import { useEffect, useRef, useState } from 'react';
import type { CatalogPublisher } from '../../mcp/catalog';
import { pricingLabel } from '../../mcp/pricing';
import { Icon } from '../../frame/icons';

export const kSuggestDelayMs = 500;
const kMinimumLength = 10;
const kShown = 3;
const kTaskWords = ['scrape', 'crawl', 'fetch', 'search', 'query', 'database', 'api', 'web', 'data', 'analyze', 'extract', 'research'];

export function wantsSuggestions(text: string): boolean {
  if (text.length < kMinimumLength) return false;
  const lower = text.toLowerCase();
  return kTaskWords.some((word) => lower.includes(word));
}

// The composer text with "@slug " appended, after a space when the text does not end in one.
export function withMention(text: string, slug: string): string {
  const gap = text === '' || /\s$/.test(text) ? '' : ' ';
  return `${text}${gap}@${slug} `;
}

export type SuggestionState = { kind: 'none' } | { kind: 'asking' } | { kind: 'shown'; publishers: CatalogPublisher[] };

export function usePublisherSuggestions(
  text: string,
  options: { enabled: boolean; suggest: ((query: string) => Promise<CatalogPublisher[]>) | undefined },
): { state: SuggestionState; dismissed: boolean; dismiss: () => void; close: () => void } {
  const [state, setState] = useState<SuggestionState>({ kind: 'none' });
  const [dismissed, setDismissed] = useState(false);
  const asked = useRef(0);
  // Emptying the composer lifts a dismissal.
  useEffect(() => {
    if (text === '') setDismissed(false);
  }, [text]);
  const { enabled, suggest } = options;
  useEffect(() => {
    const ask = ++asked.current;
    if (!enabled || dismissed || suggest === undefined || !wantsSuggestions(text)) {
      // Kept when it already is none: a new object would draw the whole screen again.
      setState((current) => (current.kind === 'none' ? current : { kind: 'none' }));
      return;
    }
    const timer = setTimeout(() => {
      setState({ kind: 'asking' });
      suggest(text).then(
        (publishers) => {
          if (ask !== asked.current) return;
          const first = publishers.slice(0, kShown);
          setState(first.length > 0 ? { kind: 'shown', publishers: first } : { kind: 'none' });
        },
        () => {
          if (ask === asked.current) setState({ kind: 'none' });
        },
      );
    }, kSuggestDelayMs);
    return () => clearTimeout(timer);
  }, [text, enabled, dismissed, suggest]);
  return {
    state,
    dismissed,
    dismiss: () => setDismissed(true),
    close: () => {
      asked.current += 1;
      setState({ kind: 'none' });
    },
  };
}

export function PublisherSuggestions(props: {
  state: SuggestionState;
  onChoose: (publisher: CatalogPublisher) => void;
  onDismiss: () => void;
}) {
  const { state } = props;
  if (state.kind === 'none') return null;
  if (state.kind === 'asking') return <div className="publisher-suggestions">Finding relevant tools...</div>;
  return (
    <div className="publisher-suggestions">
      <div className="publisher-suggestions-head">
        <span>Suggested tools</span>
        <button type="button" aria-label="Dismiss suggestions" title="Dismiss suggestions" onClick={props.onDismiss}>
          <Icon name="close" />
        </button>
      </div>
      <ul>
        {state.publishers.map((publisher) => (
          <li key={publisher.slug}>
            <button type="button" onClick={() => props.onChoose(publisher)}>
              {publisher.logo_url ? (
                <img className="publisher-logo" alt="" src={publisher.logo_url} />
              ) : (
                <span className="publisher-initial">{publisher.name.charAt(0).toUpperCase()}</span>
              )}
              <span className="publisher-name">{publisher.name}</span>
              {publisher.is_verified ? (
                <span className="publisher-verified" title="Verified" aria-label="Verified">
                  <Icon name="check" />
                </span>
              ) : null}
              {publisher.mcp_discovery?.error ? (
                <span className="mcp-issue" title={`MCP discovery failed: ${publisher.mcp_discovery.error}`}>
                  MCP issue
                </span>
              ) : null}
              <span className="publisher-pricing">{pricingLabel(publisher)}</span>
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}
