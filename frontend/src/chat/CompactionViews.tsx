// The context gauge with its Compact button and the card of a compacted conversation's summary,
// both mounted by the chat screen.
import { useState } from 'react';
import type { CompactedSummary } from '../conversations/chatCompaction';
import { Tooltip } from '../frame/components/Popover';

export function gaugeColour(percent: number): 'red' | 'amber' | 'green' {
  if (percent >= 80) return 'red';
  if (percent >= 50) return 'amber';
  return 'green';
}

export interface ContextGaugeProps {
  percent: number;
  tokens: number;
  compacting: boolean;
  // Absent when the conversation is too short to compact.
  onCompact?: () => void;
}

// Labelled where it is drawn ("Context 8%"); the tokens are in its name and its tooltip.
export function ContextGauge({ percent, tokens, compacting, onCompact }: ContextGaugeProps) {
  const name = `Context: ${percent}% (${tokens} tokens)`;
  return (
    <div className="context-gauge">
      <Tooltip content={name}>
        <div
          className="context-gauge-meter"
          role="meter"
          aria-label={name}
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={percent}
        >
          <span className="context-gauge-label">{`Context ${percent}%`}</span>
          <div className="context-gauge-track">
            <div className="context-gauge-bar" data-colour={gaugeColour(percent)} style={{ width: `${percent}%` }} />
          </div>
        </div>
      </Tooltip>
      {onCompact !== undefined && (
        <button type="button" disabled={compacting} onClick={onCompact}>
          {compacting ? 'Compacting...' : 'Compact'}
        </button>
      )}
    </div>
  );
}

const shortDate = (ms: number) =>
  new Date(ms).toLocaleString(undefined, { month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' });
const shortTime = (ms: number) => new Date(ms).toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' });

export interface SummaryCardProps {
  summary: CompactedSummary;
  onClear?: () => void;
}

export function SummaryCard({ summary, onClear }: SummaryCardProps) {
  const [expanded, setExpanded] = useState(false);
  const [showOriginals, setShowOriginals] = useState(false);
  const originals = summary.preCompactionMessages;
  return (
    <div className="compaction-summary-card">
      <div className="compaction-summary-head">
        <button type="button" aria-expanded={expanded} onClick={() => setExpanded((value) => !value)}>
          {`${summary.originalMessageCount} messages compacted`}
        </button>
        <span className="compaction-summary-date">{shortDate(summary.compactedAt)}</span>
        {onClear !== undefined && (
          <button type="button" onClick={onClear}>
            Clear
          </button>
        )}
      </div>
      {expanded && (
        <div className="compaction-summary-body">
          <h4>Summary of previous conversation</h4>
          <div className="compaction-summary-text">{summary.content}</div>
          {originals.length > 0 && (
            <button type="button" onClick={() => setShowOriginals((value) => !value)}>
              {`${showOriginals ? 'Hide' : 'Show'} ${originals.length} original message(s)`}
            </button>
          )}
          {showOriginals && (
            <ul className="compaction-originals">
              {originals.map((m) => (
                <li key={m.id}>
                  <strong>{m.type === 'user' ? 'You' : 'Assistant'}</strong> <span>{shortTime(m.timestamp)}</span>
                  <div>{m.content}</div>
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
    </div>
  );
}
