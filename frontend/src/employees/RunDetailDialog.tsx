// One run of one employee: its figures, payload, output and events; the pending approvals with the
// resume (an uncertain resume blocks until the approvals are read again); the artifacts with file
// downloads. Read again every 3 s while the page is visible and the run is not final.
import { useCallback, useEffect, useRef, useState } from 'react';
import { Dialog } from '../frame/components/Dialog';
import { Button } from '../frame/components/Button';
import type { EmployeesArea } from './area';
import { envelopeData, kCloudBase } from './client';
import { downloadEmployeeFile } from './employeeFiles';
import { shellFileEffects, type FileEffects } from './fileDownloads';
import { errorText as vendorErrorText, prefixedError } from './errorText';
import { isObject } from './records';
import {
  blockApplies,
  checkpointKey,
  checkResume,
  decide,
  decisionsUnder,
  durationText,
  eventLines,
  isFinal,
  judgeResume,
  mapArtifact,
  mapPendingApprovals,
  mapResumeResult,
  resumeBody,
  statusLabel,
  unknownOutcome,
  type ArtifactList,
  type BlockedOutcome,
  type Decision,
  type Decisions,
  type PendingApprovals,
} from './runDetail';

export const kRunPollMs = 3_000;

type Json = Record<string, unknown>;
type FileDeps = FileEffects;

const message = (error: unknown) => (error instanceof Error ? error.message : String(error));
const text = (value: unknown) => (typeof value === 'string' ? value : '');
const number = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : null);

export interface RunDetailProps {
  area: EmployeesArea;
  deploymentId: string;
  runId: string;
  onClose: () => void;
  // The save dialog, the link fetch and the write (the shell's by default).
  files?: FileDeps;
  document?: Pick<Document, 'visibilityState'>;
}

function runVendor(area: EmployeesArea, deploymentId: string, runId: string) {
  const path = (rest: string) => `/deployments/{id}/runs/{run_id}${rest}`;
  const pathParams = { id: deploymentId, run_id: runId };
  return {
    async run(): Promise<Json> {
      const result = await area.client.request({ method: 'GET', base: kCloudBase, path: path(''), pathParams });
      const data = envelopeData(result.data);
      if (result.error !== undefined || !isObject(data)) throw prefixedError('Failed to load run', result.error, result.response, 'missing run data');
      return data;
    },
    async artifacts(): Promise<ArtifactList> {
      const result = await area.client.request({ method: 'GET', base: kCloudBase, path: path('/artifacts'), pathParams });
      if (result.error !== undefined) {
        if (result.response?.status === 403) return { kind: 'private' };
        return { kind: 'error', message: prefixedError('Failed to list run artifacts', result.error, result.response).message };
      }
      const data = envelopeData(result.data);
      const rows = Array.isArray(data) ? data : isObject(data) && Array.isArray(data.artifacts) ? data.artifacts : [];
      return { kind: 'listed', artifacts: rows.filter(isObject).map(mapArtifact) };
    },
    async approvals(): Promise<PendingApprovals> {
      const result = await area.client.request({ method: 'GET', base: kCloudBase, path: path('/pending_approvals'), pathParams });
      if (result.error !== undefined) throw prefixedError('Failed to load pending approvals', result.error, result.response);
      return mapPendingApprovals(envelopeData(result.data));
    },
    async resume(body: Json) {
      const result = await area.client.request({ method: 'POST', base: kCloudBase, path: path('/resume'), pathParams, body });
      if (result.error !== undefined) {
        const status = result.response?.status;
        const http = status === undefined || status === 0 ? '' : ` (HTTP ${status})`;
        throw new Error(`Failed to resume run${http}: ${vendorErrorText(result.error, result.response, 'the request failed')}`);
      }
      return mapResumeResult(envelopeData(result.data));
    },
  };
}

export function RunDetailDialog({ area, deploymentId, runId, onClose, files, document: page = globalThis.document }: RunDetailProps) {
  const vendorRef = useRef(runVendor(area, deploymentId, runId));
  vendorRef.current = runVendor(area, deploymentId, runId);
  const [run, setRun] = useState<Json | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [artifacts, setArtifacts] = useState<ArtifactList | null>(null);
  const [approvals, setApprovals] = useState<PendingApprovals | null>(null);
  const [approvalsLoading, setApprovalsLoading] = useState(false);
  const [approvalsError, setApprovalsError] = useState<string | null>(null);
  const [decisions, setDecisions] = useState<Decisions>({ key: '', byId: {} });
  const [outcome, setOutcome] = useState<BlockedOutcome | null>(null);
  const [resuming, setResuming] = useState(false);
  const [actionError, setActionError] = useState<string | null>(null);

  const readArtifacts = useCallback(async () => {
    const listed = await vendorRef.current.artifacts();
    // A failed re-read keeps the list an earlier read gave.
    setArtifacts((earlier) => (listed.kind === 'error' && earlier?.kind === 'listed' ? earlier : listed));
  }, []);

  const readApprovals = useCallback(async (): Promise<PendingApprovals | null> => {
    setApprovalsLoading(true);
    try {
      const read = await vendorRef.current.approvals();
      setApprovals(read);
      setApprovalsError(null);
      return read;
    } catch (error) {
      setApprovalsError(message(error));
      return null;
    } finally {
      setApprovalsLoading(false);
    }
  }, []);

  const load = useCallback(async () => {
    setLoading(true);
    try {
      const read = await vendorRef.current.run();
      setRun(read);
      setLoadError(null);
      // Every read takes the artifacts again, so a run that just became final lists what it made.
      const reads: Promise<unknown>[] = [readArtifacts()];
      if (text(read.status) === 'awaiting_approval') reads.push(readApprovals());
      await Promise.all(reads);
      return read;
    } catch (error) {
      setLoadError(message(error));
      return null;
    } finally {
      setLoading(false);
    }
  }, [readArtifacts, readApprovals]);

  useEffect(() => {
    void load();
  }, [load]);

  const loaded = run !== null;
  const status = text(run?.status);
  useEffect(() => {
    if (!loaded || isFinal(status)) return;
    const timer = setInterval(() => {
      if (page.visibilityState === 'visible') void load();
    }, kRunPollMs);
    return () => clearInterval(timer);
  }, [loaded, status, load, page]);

  const key = checkpointKey(deploymentId, runId, approvals?.checkpointId ?? null);
  const decided = decisionsUnder(decisions, key);
  const blocked = blockApplies(outcome, approvals);
  const setDecision = (ids: string[], decision: Decision) => {
    if (resuming || blocked) return;
    setActionError(null);
    setDecisions((current) => decide(current, key, ids, decision));
  };

  const resume = async () => {
    if (approvals === null) {
      setActionError('Pending approvals are unavailable. Refresh and try again.');
      return;
    }
    const check = checkResume(approvals, decided);
    if (!check.ok) {
      setActionError(check.message);
      return;
    }
    setResuming(true);
    setActionError(null);
    const submitted = { checkpointId: check.request.checkpointId, approvalIds: check.approvalIds };
    try {
      const result = await vendorRef.current.resume(resumeBody(check.request));
      const reread = await load();
      if (result.status === 'awaiting_approval' || text(reread?.status) === 'awaiting_approval') {
        const pending = await readApprovals();
        const judged = judgeResume(runId, submitted, result, pending);
        setOutcome(judged);
        if (judged === null) setDecisions({ key: '', byId: {} });
      } else {
        setOutcome(null);
        setDecisions({ key: '', byId: {} });
      }
    } catch (error) {
      const reason = error instanceof Error && error.message !== '' ? error.message : 'the request failed without an error message';
      setOutcome(unknownOutcome(runId, submitted.checkpointId, submitted.approvalIds, reason));
    } finally {
      setResuming(false);
    }
  };

  const refreshApprovals = async () => {
    setActionError(null);
    try {
      setRun(await vendorRef.current.run());
      setApprovals(await vendorRef.current.approvals());
      setOutcome(null);
      setDecisions({ key: '', byId: {} });
    } catch (error) {
      setActionError(message(error));
    }
  };

  const copyRunId = () => {
    void navigator.clipboard?.writeText(runId).catch(() => {});
  };

  const pendingList = approvals?.approvals ?? [];
  const decidedCount = pendingList.filter((approval) => decided[approval.id] !== undefined).length;
  const canResume = !resuming && !blocked && pendingList.length > 0 && decidedCount === pendingList.length && (approvals?.checkpointId ?? '') !== '';
  const payload = run?.invocation_payload;
  const showPayload =
    payload !== undefined && payload !== null && !(typeof payload === 'string' && payload === '') && !(isObject(payload) && Object.keys(payload).length === 0);
  const output = run?.output;
  const events = eventLines(run?.output_events);
  const duration = (value: unknown) => (number(value) === null ? '—' : durationText(number(value) as number));

  return (
    <Dialog title="Run detail" onClose={onClose} className="employee-run-detail">
      {run === null && loadError === null ? <p>Loading run...</p> : null}
      {loadError !== null ? <p role="alert">{loadError}</p> : null}
      {run !== null ? (
        <>
          <p className="employee-run-heading">
            <span className={`employee-run-status employee-run-status-${status}`}>{statusLabel(status)}</span>
            {text(run.run_name) !== '' ? ` ${text(run.run_name)}` : ''}
            {text(run.source) !== '' ? ` · ${text(run.source)}` : ''}
            {text(run.started_at) !== '' ? ` · ${new Date(text(run.started_at)).toLocaleString()}` : ''}
          </p>
          {text(run.status_message) !== '' ? <p>{text(run.status_message)}</p> : null}
          <dl className="employee-detail-rows">
            <dt>Run id</dt>
            <dd>{runId}</dd>
            <dt>Backend</dt>
            <dd>{text(run.compute_backend) || '—'}</dd>
            <dt>Duration</dt>
            <dd>{duration(run.execution_time_ms)}</dd>
            <dt>Billed</dt>
            <dd>{duration(run.billed_duration_ms)}</dd>
            <dt>Tokens in</dt>
            <dd>{(number(run.inference_input_tokens) ?? 0).toLocaleString()}</dd>
            <dt>Tokens out</dt>
            <dd>{(number(run.inference_output_tokens) ?? 0).toLocaleString()}</dd>
            <dt>Inference</dt>
            <dd>${text(run.inference_cost_usd) || '0'}</dd>
            <dt>Compute</dt>
            <dd>${text(run.compute_cost_usd) || '0'}</dd>
            {text(run.conversation_id) !== '' ? (
              <>
                <dt>Conversation</dt>
                <dd>{text(run.conversation_id)}</dd>
              </>
            ) : null}
            {text(run.session_id) !== '' ? (
              <>
                <dt>Session</dt>
                <dd>{text(run.session_id)}</dd>
              </>
            ) : null}
          </dl>
          <Button onClick={copyRunId}>Copy run id</Button>
          <Button disabled={loading} onClick={() => void load()}>
            {loading ? 'Refreshing...' : 'Refresh'}
          </Button>

          {status === 'awaiting_approval' ? (
            <section aria-label="Pending approvals" className="employee-run-approvals">
              <h3>Pending approvals</h3>
              {approvalsLoading && approvals === null ? <p>Loading approvals...</p> : null}
              {approvalsError !== null ? <p role="alert">{approvalsError}</p> : null}
              {approvals !== null && pendingList.length === 0 && approvalsError === null ? <p>No pending approvals reported. Try refreshing.</p> : null}
              {pendingList.length > 0 ? (
                <>
                  <p>
                    {decidedCount} of {pendingList.length} decided
                  </p>
                  <Button onClick={() => setDecision(pendingList.map((approval) => approval.id), 'approve')}>Approve all</Button>
                  <Button onClick={() => setDecision(pendingList.map((approval) => approval.id), 'reject')}>Reject all</Button>
                  <ul>
                    {pendingList.map((approval) => (
                      <li key={approval.id} data-approval={approval.id}>
                        <strong>{approval.tool}</strong>
                        {approval.functionCallId !== null ? <code> {approval.functionCallId}</code> : null}
                        <Button aria-pressed={decided[approval.id] === 'approve'} onClick={() => setDecision([approval.id], 'approve')}>
                          Approve
                        </Button>
                        <Button aria-pressed={decided[approval.id] === 'reject'} onClick={() => setDecision([approval.id], 'reject')}>
                          Reject
                        </Button>
                        {approval.reason !== null ? <p>{approval.reason}</p> : null}
                        {approval.args !== null ? <pre>{JSON.stringify(approval.args, null, 2)}</pre> : null}
                      </li>
                    ))}
                  </ul>
                </>
              ) : null}
              {blocked && outcome !== null ? (
                <div role="alert" className="employee-run-blocked">
                  <p>{outcome.message}</p>
                  <Button disabled={resuming} onClick={() => void refreshApprovals()}>
                    Refresh approvals
                  </Button>
                </div>
              ) : null}
              {actionError !== null ? <p role="alert">{actionError}</p> : null}
              <Button variant="primary" disabled={!canResume} onClick={() => void resume()}>
                {resuming ? 'Resuming...' : 'Resume run'}
              </Button>
            </section>
          ) : null}

          {showPayload ? (
            <details>
              <summary>Invocation payload</summary>
              <pre>{JSON.stringify(payload, null, 2)}</pre>
            </details>
          ) : null}
          {typeof output === 'string' && output !== '' ? (
            <section aria-label="Output">
              <h3>Output</h3>
              <pre>{output}</pre>
            </section>
          ) : null}
          <section aria-label="Events">
            <h3>Events</h3>
            <ul className="employee-run-events">
              {events.map((line, index) => (
                <li key={index}>
                  {line.tag !== null ? <span className="employee-run-tag">{line.tag}</span> : null} {line.text}
                </li>
              ))}
            </ul>
          </section>
          <ArtifactsSection
            artifacts={artifacts}
            download={async (fileId, name) => {
              const deps = files ?? (await shellFileEffects(area.saveEmployeeFile));
              return downloadEmployeeFile(deps, { deploymentId, fileId, name });
            }}
          />
        </>
      ) : null}
    </Dialog>
  );
}

function ArtifactsSection({
  artifacts,
  download,
}: {
  artifacts: ArtifactList | null;
  download: (fileId: string, name: string) => ReturnType<typeof downloadEmployeeFile>;
}) {
  return (
    <section aria-label="Artifacts">
      <h3>Artifacts</h3>
      {artifacts === null ? <p>Loading artifacts...</p> : null}
      {artifacts?.kind === 'private' ? <p>Artifacts are private to the person who started this run.</p> : null}
      {artifacts?.kind === 'error' ? <p>Couldn't load artifacts. {artifacts.message}</p> : null}
      {artifacts?.kind === 'listed' && artifacts.artifacts.length === 0 ? <p>No artifacts emitted.</p> : null}
      {artifacts?.kind === 'listed' && artifacts.artifacts.length > 0 ? (
        <ul className="employee-run-artifacts">
          {artifacts.artifacts.map((artifact) => (
            <li key={artifact.id}>
              <span>{artifact.artifactType}</span>
              {artifact.title !== null ? <strong> {artifact.title}</strong> : null}
              <code title={artifact.id}> {artifact.id}</code>
              {artifact.fileId !== null ? (
                <DownloadButton name={artifact.title ?? artifact.id} run={() => download(artifact.fileId as string, artifact.title ?? artifact.id)} />
              ) : artifact.url !== null ? (
                <a href={artifact.url} target="_blank" rel="noopener noreferrer">
                  Open
                </a>
              ) : null}
            </li>
          ))}
        </ul>
      ) : null}
    </section>
  );
}

function DownloadButton({ name, run }: { name: string; run: () => ReturnType<typeof downloadEmployeeFile> }) {
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  return (
    <span>
      <Button
        aria-label={`Download ${name}`}
        disabled={busy}
        onClick={async () => {
          setBusy(true);
          setFailure(null);
          const result = await run();
          setBusy(false);
          if (result.kind === 'error') setFailure(result.message);
        }}
      >
        {busy ? 'Downloading…' : 'Download'}
      </Button>
      {failure !== null ? <span role="alert"> {failure}</span> : null}
    </span>
  );
}
