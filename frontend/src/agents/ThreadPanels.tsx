// The panels over an agent thread's list: the session's plan and its subagents.
import { useState } from 'react';
import { Icon } from '../frame/icons';
import { orderSubagents, subagentName, subagentStatusWord, type SubagentRow } from './threadView';
import { subagentRunning } from './transcript';

const str = (value: unknown) => (typeof value === 'string' ? value : '');

export function PlanPanel({ plan }: { plan: readonly unknown[] }) {
  const [open, setOpen] = useState(true);
  const entries = plan.map((entry) => (entry ?? {}) as Record<string, unknown>);
  const done = entries.filter((e) => str(e.status) === 'completed').length;
  return (
    <div className="agent-plan-panel" data-testid="agent-plan-panel">
      <button type="button" aria-expanded={open} onClick={() => setOpen((v) => !v)}>
        Plan <span>{`${done}/${entries.length} completed`}</span>
      </button>
      {open ? (
        <ol>
          {entries.map((e, i) => {
            const status = str(e.status);
            const text = str(e.content) || str(e.step) || str(e.text);
            const icon = status === 'completed' ? 'check' : status === 'inprogress' || status === 'in_progress' ? 'circleDot' : 'circle';
            const body = status === 'completed' ? <s>{text}</s> : status.includes('progress') ? <strong>{text}</strong> : text;
            return (
              <li key={i} data-status={status}>
                {`${i + 1}.`} <Icon name={icon} /> {body}
              </li>
            );
          })}
        </ol>
      ) : null}
    </div>
  );
}

export function SubagentTree({ subagents, descendantsActive, degradedText, sessionId }: { subagents: readonly SubagentRow[]; descendantsActive: boolean; degradedText: string | null; sessionId: string | null }) {
  const [choice, setChoice] = useState<{ session: string | null; open: boolean } | null>(null);
  if (subagents.length === 0) return degradedText ? <div className="agent-subagents-degraded">{degradedText}</div> : null;
  const running = subagents.filter((s) => subagentRunning(s.status)).length;
  const open = choice !== null && choice.session === sessionId ? choice.open : running > 0;
  return (
    <div className="agent-subagents" data-testid="agent-subagents">
      <button type="button" aria-expanded={open} onClick={() => setChoice({ session: sessionId, open: !open })}>
        Subagents <span>read-only</span> <span>{running > 0 ? `${running} running / ${subagents.length}` : `${subagents.length} done`}</span>
      </button>
      {open ? (
        <ul style={{ maxHeight: '7.25rem', overflowY: 'auto' }}>
          {orderSubagents(subagents).map((s) => (
            <li key={s.threadId} data-testid="agent-subagent" style={{ paddingLeft: `${14 * ((s.path ?? '').split('/').length - 1)}px` }}>
              <span className={subagentRunning(s.status) ? 'dot lit' : 'dot'} /> <span>{subagentName(s)}</span>
              {s.nickname && s.role ? <span> {s.role}</span> : null} <span>{subagentStatusWord(s.status)}</span>
            </li>
          ))}
        </ul>
      ) : null}
      {descendantsActive ? <p>The root turn is complete, but subagents are still running.</p> : null}
    </div>
  );
}
