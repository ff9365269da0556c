// The detail screen's read-outs: the alerts under the header, the publishers block, the runtime
// governance rows and the rows at the foot of the screen with the runtime prompt.
import { useEffect, useMemo, useState } from 'react';
import { useStore } from 'zustand';
import { Button } from '../frame/components/Button';
import { renderMarkdown } from '../conversations/views/markdown';
import type { EmployeesArea } from './area';
import { presetLabel } from './deploymentReview';
import { feeChangedAt, governanceRows, prettySlug, publisherSlugs, runFeeLines, runtimePrompt, unhealthyConditions } from './detailRows';
import { problemText } from './employeeHealth';
import type { EmployeeDetail } from './employeeService';
import { relativeTime } from './presentation';
import type { Employee } from './records';

// A date to the minute: the seconds say nothing on a detail row.
const dateTime = (iso: string) => {
  const at = Date.parse(iso);
  return Number.isFinite(at) ? new Date(at).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' }) : iso;
};

export function DetailAlerts({ area, employee, detail }: { area: EmployeesArea; employee: Employee; detail: EmployeeDetail | null | undefined }) {
  useStore(area.health.view);
  const conditions = unhealthyConditions(detail?.managed);
  const health = area.health.authoritativeFor(employee.id);
  const healthError = health === 'unavailable' ? area.health.detailErrorFor(employee.id) : null;
  const findings = area.health.visibleDetailFindingGroups(employee.id);
  if (conditions.length === 0 && healthError === null && health !== 'critical' && findings.length === 0) return null;
  return (
    <section aria-label="Alerts" className="employee-detail-alerts">
      {conditions.map((condition) => (
        <p key={`${condition.type}:${condition.reason}`} className="employee-condition" title={condition.message || condition.reason}>
          {condition.type}
          {condition.reason !== '' ? ` - ${condition.reason}` : ''}
        </p>
      ))}
      {healthError !== null ? <p className="employee-health-error">{healthError}</p> : null}
      {health === 'critical' ? <p className="employee-finding employee-finding-critical">{problemText(employee.name)}</p> : null}
      {findings.map(({ key, finding, count }) => (
        <div key={key} className={`employee-finding employee-finding-${finding.severity}`}>
          <strong>{finding.title}</strong>
          {count > 1 ? <small> {count} related findings</small> : null}
          {finding.detail !== '' ? <p>{finding.detail}</p> : null}
          {finding.recommendation !== '' ? <p>{finding.recommendation}</p> : null}
          <Button aria-label={`Dismiss ${finding.title}`} onClick={() => area.health.dismissDetailFinding(employee.id, finding)}>
            Dismiss
          </Button>
        </div>
      ))}
    </section>
  );
}

export function PublishersBlock({ area, detail, onEdit }: { area: EmployeesArea; detail: EmployeeDetail; onEdit: (() => void) | null }) {
  const slugs = useMemo(() => publisherSlugs(detail.toolRefs), [detail.toolRefs]);
  const [catalog, setCatalog] = useState<Array<{ slug: string; name: string; logoUrl: string | null }>>([]);
  const wanted = slugs.length > 0;
  useEffect(() => {
    if (!wanted) return;
    let live = true;
    // Without the catalog the slugs still read as names.
    area.loadToolCatalog().then(
      (entries) => live && setCatalog(entries),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [area, wanted]);
  return (
    <section aria-label="Publishers" className="employee-detail-publishers">
      <h3>Publishers</h3>
      {slugs.length === 0 ? <p>No publishers connected yet.</p> : null}
      {slugs.length > 0 ? (
        <ul>
          {slugs.map((slug) => {
            const entry = catalog.find((candidate) => candidate.slug.toLowerCase() === slug.toLowerCase());
            const logo = entry?.logoUrl != null && /^https:\/\//i.test(entry.logoUrl) ? entry.logoUrl : null;
            return (
              <li key={slug}>
                {logo !== null ? <img src={logo} alt="" className="employee-publisher-logo" /> : null}
                {entry?.name ?? prettySlug(slug)}
              </li>
            );
          })}
        </ul>
      ) : null}
      {onEdit !== null ? <Button onClick={onEdit}>{slugs.length > 0 ? 'Edit publishers' : 'Add publishers'}</Button> : null}
    </section>
  );
}

export function GovernanceRows({ detail }: { detail: EmployeeDetail }) {
  const rows = governanceRows(detail.managed);
  if (rows.length === 0) return null;
  return (
    <dl className="employee-detail-rows" aria-label="Runtime governance">
      {rows.map(([label, value]) => (
        <div key={label} className="employee-detail-row">
          <dt>{label}</dt>
          <dd>{value}</dd>
        </div>
      ))}
    </dl>
  );
}

function RunFee({ employee }: { employee: Employee }) {
  const kinds = employee.runKinds ?? [];
  const lines = runFeeLines(kinds);
  if (lines.length === 0) return null;
  const changed = feeChangedAt(kinds);
  return (
    <div className="employee-detail-row">
      <dt>Run fee</dt>
      <dd>
        {lines.map((line) => (
          <div key={line}>{line}</div>
        ))}
        {changed !== null ? <div title={new Date(Date.parse(changed)).toLocaleDateString()}>Fee changed {relativeTime(changed)}</div> : null}
        <small>A run that doesn&apos;t finish pays only its cost</small>
      </dd>
    </div>
  );
}

export function FurtherRows({ employee, detail }: { employee: Employee; detail: EmployeeDetail | null | undefined }) {
  const [copied, setCopied] = useState(false);
  const [promptOpen, setPromptOpen] = useState(false);
  const prompt = detail == null ? null : runtimePrompt(detail.instructions);
  const presets = detail?.toolPresets ?? [];
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), 1_500);
    return () => clearTimeout(timer);
  }, [copied]);
  const row = (label: string, value: React.ReactNode) => (
    <div className="employee-detail-row">
      <dt>{label}</dt>
      <dd>{value}</dd>
    </div>
  );
  return (
    <>
      <dl className="employee-detail-rows">
        {presets.length > 0 ? row('Tools', presets.map(presetLabel).join(', ')) : null}
        {row('Deployment ID', employee.id)}
        {employee.slug !== '' ? row('Slug', employee.slug) : null}
        {employee.runKinds !== null ? <RunFee employee={employee} /> : null}
        {employee.endpointUrl !== null
          ? row(
              'Endpoint',
              <>
                <code>{employee.endpointUrl}</code>{' '}
                <Button
                  onClick={() =>
                    void navigator.clipboard?.writeText(employee.endpointUrl as string).then(
                      () => setCopied(true),
                      () => {},
                    )
                  }
                >
                  {copied ? 'Copied' : 'Copy'}
                </Button>
              </>,
            )
          : null}
        {employee.activeRevisionId !== null ? row('Active revision', employee.activeRevisionId) : null}
        {employee.updatedAt !== '' ? row('Updated', dateTime(employee.updatedAt)) : null}
        {employee.errorMessage !== null && employee.errorMessage !== '' ? row('Last error', employee.errorMessage) : null}
      </dl>
      {prompt !== null ? (
        <section aria-label="Runtime prompt" className="employee-runtime-prompt">
          <Button aria-expanded={promptOpen} onClick={() => setPromptOpen((open) => !open)}>
            Runtime prompt
          </Button>
          {promptOpen ? <div className="markdown-body" dangerouslySetInnerHTML={{ __html: renderMarkdown(prompt) }} /> : null}
        </section>
      ) : null}
    </>
  );
}
