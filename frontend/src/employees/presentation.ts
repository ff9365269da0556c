// How an employee looks in every list: avatar, mode and health labels, relative times.
import type { Employee } from './records';

const kGradients = [
  ['#5b9dff', '#8b5cf6'],
  ['#fbbf24', '#ef4444'],
  ['#10b981', '#06b6d4'],
  ['#f472b6', '#ef4444'],
  ['#a78bfa', '#22d3ee'],
  ['#f59e0b', '#84cc16'],
  ['#34d399', '#3b82f6'],
  ['#fb7185', '#f97316'],
] as const;

// 32-bit FNV-1a over the seed's UTF-16 code units.
export function fnv1a(seed: string): number {
  let hash = 0x811c9dc5;
  for (let index = 0; index < seed.length; index += 1) {
    hash ^= seed.charCodeAt(index);
    hash = Math.imul(hash, 0x01000193);
  }
  return hash | 0;
}

export function avatarGradient(seed: string): string {
  const [from, to] = kGradients[Math.abs(fnv1a(seed)) % kGradients.length]!;
  return `linear-gradient(135deg, ${from}, ${to})`;
}

export function avatarLetter(name: string): string {
  const first = Array.from(name.trim())[0];
  return first === undefined ? '?' : first.toUpperCase();
}

export function modeLabel(employee: Pick<Employee, 'mode' | 'runKinds'>): string {
  if (employee.mode === 'always_on' || employee.runKinds !== null) return 'On-call';
  return employee.mode === 'cron' ? 'Scheduled' : 'On-demand';
}

export type HealthLook = 'healthy' | 'degraded' | 'critical' | 'faulted' | 'suspended' | 'unknown' | 'transitioning';

export const kHealthLabels: Record<HealthLook, string> = {
  healthy: 'Live',
  degraded: 'Degraded',
  critical: 'Problem',
  faulted: 'Error',
  suspended: 'Paused',
  unknown: 'Health unavailable',
  transitioning: 'Starting',
};

export function isStarting(employee: Pick<Employee, 'status' | 'desiredLifecycle'>): boolean {
  return (employee.status === 'pending' || employee.status === 'building') && employee.desiredLifecycle === 'running';
}

// The row's health: the lifecycle first (failed, stopped, not running), then the health store's word.
export function healthLook(
  employee: Pick<Employee, 'status' | 'errorMessage'>,
  health: 'ok' | 'attention' | 'critical' | 'unavailable',
  alerting = false,
): HealthLook {
  if (employee.status === 'failed') return 'faulted';
  if (employee.status === 'stopped') return 'suspended';
  if (employee.status !== 'running') return 'transitioning';
  if (health === 'critical') return 'critical';
  if (health === 'attention' || (employee.errorMessage !== null && employee.errorMessage !== '') || alerting) return 'degraded';
  return health === 'ok' ? 'healthy' : 'unknown';
}

export function relativeTime(iso: string, now: number = Date.now()): string {
  const at = Date.parse(iso);
  if (!Number.isFinite(at)) return 'recently';
  const seconds = Math.max(0, (now - at) / 1000);
  if (seconds < 60) return 'just now';
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m ago`;
  if (seconds < 86_400) return `${Math.floor(seconds / 3600)}h ago`;
  if (seconds < 7 * 86_400) return `${Math.floor(seconds / 86_400)}d ago`;
  return new Date(at).toLocaleDateString();
}

export const runsWord = (count: number) => (count === 1 ? 'run' : 'runs');
