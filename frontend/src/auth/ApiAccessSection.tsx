// The settings section "API Access": the state of the profile's desktop key and its repair. The
// key itself is never shown, only its record's prefix.
import { useCallback, useEffect, useRef, useState } from 'react';
import { apiAccessFailureText, formatKeyTime, kApiAccessTexts, kApiKeyStateLabels } from './apiAccess';
import type { ApiKeyService, ApiKeyStatus } from './apiKeys';
import './auth.css';

export interface ApiAccessSectionProps {
  keys: Pick<ApiKeyService, 'inspectDesktopApiKey' | 'repairDesktopApiKey'>;
  signedIn: boolean;
  profileId: string | null;
  // Resets the profile's MCP gateway connection and connects it again with the new key.
  reconnectMcp?: (profileId: string) => Promise<void>;
}

type Inspection =
  | { kind: 'signed-out' }
  | { kind: 'inspecting' }
  | { kind: 'failed'; message: string }
  | { kind: 'ready'; status: ApiKeyStatus };

function ScopeList({ scopes, marked, mark }: { scopes: string[]; marked: string[]; mark: string }) {
  if (scopes.length === 0) return <p className="muted">{kApiAccessTexts.noScopes}</p>;
  return (
    <ul className="scope-list">
      {scopes.map((scope) => (
        <li key={scope} data-marked={marked.includes(scope) ? mark : undefined}>
          <code>{scope}</code>
          {marked.includes(scope) ? <span className="scope-mark"> ({mark})</span> : null}
        </li>
      ))}
    </ul>
  );
}

export function ApiAccessSection({ keys, signedIn, profileId, reconnectMcp }: ApiAccessSectionProps) {
  const [inspection, setInspection] = useState<Inspection>({ kind: signedIn ? 'inspecting' : 'signed-out' });
  const [repairing, setRepairing] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  // Only the newest inspection may show its answer.
  const latest = useRef(0);

  const inspect = useCallback(async () => {
    const request = ++latest.current;
    if (!signedIn) {
      setInspection({ kind: 'signed-out' });
      return;
    }
    setInspection({ kind: 'inspecting' });
    try {
      const status = await keys.inspectDesktopApiKey();
      if (request === latest.current) setInspection({ kind: 'ready', status });
    } catch (error) {
      if (request === latest.current) setInspection({ kind: 'failed', message: apiAccessFailureText(error) });
    }
  }, [keys, signedIn]);

  useEffect(() => {
    setNotice(null);
    void inspect();
    return () => {
      latest.current += 1;
    };
  }, [inspect, profileId]);

  const repair = async (status: ApiKeyStatus) => {
    const request = ++latest.current;
    setRepairing(true);
    setNotice(null);
    try {
      const result = await keys.repairDesktopApiKey(status);
      if (request !== latest.current) return;
      setInspection({ kind: 'ready', status: result.status });
      let reconnected: 'yes' | 'no' | 'nothing-to-reconnect' = 'nothing-to-reconnect';
      if (profileId !== null && reconnectMcp !== undefined) {
        reconnected = await reconnectMcp(profileId).then(
          () => 'yes' as const,
          () => 'no' as const,
        );
      }
      if (request !== latest.current) return;
      const done = reconnected === 'yes' ? kApiAccessTexts.repaired : kApiAccessTexts.repairedWithoutMcp;
      setNotice(reconnected === 'no' ? kApiAccessTexts.reconnectFailed : (result.warning ?? done));
    } catch (error) {
      if (request === latest.current) setNotice(apiAccessFailureText(error));
    } finally {
      setRepairing(false);
    }
  };

  const message =
    inspection.kind === 'signed-out'
      ? kApiAccessTexts.signedOut
      : inspection.kind === 'inspecting'
        ? kApiAccessTexts.inspecting
        : inspection.kind === 'failed'
          ? inspection.message
          : null;

  return (
    <section className="settings-section api-access" data-testid="api-access-settings">
      <p className="overline">{kApiAccessTexts.overline}</p>
      <h3>{kApiAccessTexts.heading}</h3>
      <p>{kApiAccessTexts.intro}</p>
      {message !== null ? (
        <div className="api-access-message" role="status">
          <p>{message}</p>
          <button
            type="button"
            className="button"
            disabled={!signedIn || inspection.kind === 'inspecting'}
            onClick={() => void inspect()}
          >
            {kApiAccessTexts.tryAgain}
          </button>
        </div>
      ) : null}
      {inspection.kind === 'ready' ? (
        <>
          {inspection.status.needsRepair ? (
            <div className="banner banner-warning" role="alert" data-testid="api-access-mismatch-banner">
              <strong>{kApiAccessTexts.bannerTitle}</strong>
              <p>{kApiAccessTexts.bannerText}</p>
            </div>
          ) : null}
          <div className="card api-key-card">
            <h4>{inspection.status.key?.name || kApiAccessTexts.defaultName}</h4>
            <p>
              <code>{inspection.status.maskedValue ?? kApiAccessTexts.noKey}</code>{' '}
              <span className="key-state" data-state={inspection.status.state}>
                {kApiKeyStateLabels[inspection.status.state]}
              </span>
            </p>
            <dl>
              <dt>Created</dt>
              <dd>{formatKeyTime(inspection.status.key?.created_at)}</dd>
              <dt>Last used</dt>
              <dd>{formatKeyTime(inspection.status.key?.last_used_at)}</dd>
            </dl>
            <h5>Current scopes</h5>
            <ScopeList
              scopes={inspection.status.currentScopes}
              marked={inspection.status.unexpectedScopes}
              mark="unexpected"
            />
            <h5>Required by this build</h5>
            <ScopeList
              scopes={inspection.status.requiredScopes}
              marked={inspection.status.missingScopes}
              mark="missing"
            />
          </div>
          <div className="repair-row">
            <div>
              <strong>
                {inspection.status.needsRepair ? kApiAccessTexts.replaceTitle : kApiAccessTexts.reprovisionTitle}
              </strong>
              <p>{kApiAccessTexts.repairText}</p>
            </div>
            <button
              type="button"
              className="button"
              data-testid="repair-api-access"
              disabled={repairing}
              onClick={() => void repair(inspection.status)}
            >
              {repairing ? kApiAccessTexts.repairing : kApiAccessTexts.repair}
            </button>
          </div>
        </>
      ) : null}
      {notice !== null ? (
        <p className="api-access-notice" role="status">
          {notice}
        </p>
      ) : null}
    </section>
  );
}
