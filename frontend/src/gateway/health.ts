// Publisher health per profile: an outage opens a 60 s breaker during which the publisher's tools
// are not offered; one support report per degradation, not per failure.
import { classifyPublisherFailure, publisherErrorClass, upstreamStatusOf } from './errors';

export const kBreakerMs = 60_000;

export type PublisherHealthState = 'healthy' | 'degraded' | 'recovering';

export interface PublisherHealthRecord {
  degradedSince: number;
  breakerUntil: number;
  lastError: { operation: string; upstreamStatus: number | null; errorClass: string; at: number };
}

export type HealthReport = (kind: string, message: string, detail?: unknown) => void;

export function createPublisherHealth(now: () => number, report: HealthReport) {
  const records = new Map<string, Map<string, PublisherHealthRecord>>();
  const recordsOf = (profileId: string) => {
    let map = records.get(profileId);
    if (map === undefined) {
      map = new Map();
      records.set(profileId, map);
    }
    return map;
  };

  const state = (profileId: string, publisher: string): PublisherHealthState => {
    const record = records.get(profileId)?.get(publisher);
    if (record === undefined) return 'healthy';
    return now() < record.breakerUntil ? 'degraded' : 'recovering';
  };

  return {
    state,

    recordFailure(profileId: string, publisher: string, operation: string, message: string, status?: number): void {
      if (classifyPublisherFailure(message, status) !== 'outage') return;
      const at = now();
      const wasDegraded = state(profileId, publisher) === 'degraded';
      const map = recordsOf(profileId);
      const upstreamStatus = upstreamStatusOf(message, status) ?? null;
      const errorClass = publisherErrorClass(message, status);
      map.set(publisher, {
        degradedSince: map.get(publisher)?.degradedSince ?? at,
        breakerUntil: at + kBreakerMs,
        lastError: { operation, upstreamStatus, errorClass, at },
      });
      if (wasDegraded) return;
      const suffix = upstreamStatus === null ? '' : ` (upstream status ${upstreamStatus})`;
      report('PublisherServiceDegraded', `Publisher ${publisher} degraded during ${operation}: ${errorClass}${suffix}`, {
        http: { method: 'POST', url: `/publishers/${publisher}/${operation}`, status: upstreamStatus },
      });
    },

    clear(profileId: string, publisher: string): void {
      records.get(profileId)?.delete(publisher);
    },

    record(profileId: string, publisher: string): PublisherHealthRecord | undefined {
      return records.get(profileId)?.get(publisher);
    },
  };
}

export type PublisherHealth = ReturnType<typeof createPublisherHealth>;
