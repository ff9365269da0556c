// Work that reaches a hired employee without a chat: its schedules (a cron rule or one set time,
// each with the instruction it runs with) and its webhook. The vendor runs both; the page lists,
// creates and cancels them.
import { envelopeData, kAgentBase, kCloudBase, type EmployeesClient } from './client';
import { prefixedError } from './errorText';
import { isObject } from './records';

export interface Schedule {
  id: string;
  status: string;
  cronSchedule: string | null;
  cronTimezone: string | null;
  nextRunAt: string | null;
  lastError: string | null;
}

export interface Webhook {
  id: string;
  url: string;
  header: string;
  token: string;
  createdAt: string | null;
}

export type ScheduleKind = 'repeat' | 'once';

export interface ScheduleForm {
  kind: ScheduleKind;
  message: string;
  cron: string;
  timezone: string;
  // A local date and time ("YYYY-MM-DDTHH:mm", as the date-and-time input gives it).
  runAt: string;
}

export type ScheduleBody = { message: string; cron: string; timezone?: string } | { message: string; run_at: string };

const kActiveStatuses = new Set(['scheduled', 'running', 'deferred']);

export const isActiveSchedule = (schedule: Schedule) => kActiveStatuses.has(schedule.status);
// Finished schedules are the vendor's history, not the user's to manage.
export const isShownSchedule = (schedule: Schedule) => isActiveSchedule(schedule) || schedule.status === 'failed';

export const kCronExample = '0 9 * * 1';
export const kCronRuleError = `Use a 5-field cron rule, for example "${kCronExample}" for Mondays at 9:00.`;

export function browserTimeZone(): string {
  try {
    const zone = Intl.DateTimeFormat().resolvedOptions().timeZone;
    return typeof zone === 'string' && zone !== '' ? zone : 'UTC';
  } catch {
    return 'UTC';
  }
}

export const emptyScheduleForm = (timezone = browserTimeZone()): ScheduleForm => ({ kind: 'repeat', message: '', cron: '', timezone, runAt: '' });

/** The first failing rule's text, or the body to send. The cron fields are the vendor's to judge. */
export function validateSchedule(form: ScheduleForm, now: number): { error: string } | { body: ScheduleBody } {
  const message = form.message.trim();
  if (message === '') return { error: 'Write what the Employee should do when it runs.' };
  if (form.kind === 'repeat') {
    const cron = form.cron.trim();
    if (cron.split(/\s+/).length !== 5) return { error: kCronRuleError };
    const timezone = form.timezone.trim();
    return { body: { message, cron, ...(timezone === '' ? {} : { timezone }) } };
  }
  const at = form.runAt.trim() === '' ? Number.NaN : new Date(form.runAt).getTime();
  if (!Number.isFinite(at)) return { error: 'Choose when it runs.' };
  if (at <= now) return { error: 'Choose a time in the future.' };
  return { body: { message, run_at: new Date(at).toISOString() } };
}

/** A vendor time in the local date-and-time form; one that does not parse is shown as it came. */
export function localDateTime(iso: string | null): string {
  if (iso === null) return '';
  const at = Date.parse(iso);
  return Number.isFinite(at) ? new Date(at).toLocaleString() : iso;
}

export function scheduleRuleText(schedule: Schedule): string {
  if (schedule.cronSchedule !== null && schedule.cronSchedule !== '') {
    const zone = schedule.cronTimezone !== null && schedule.cronTimezone !== '' ? ` (${schedule.cronTimezone})` : '';
    return `Repeats "${schedule.cronSchedule}"${zone}`;
  }
  return schedule.nextRunAt === null ? 'Once' : `Once, ${localDateTime(schedule.nextRunAt)}`;
}

export function scheduleStateText(schedule: Schedule): string {
  const next = localDateTime(schedule.nextRunAt);
  switch (schedule.status) {
    case 'failed':
      return schedule.lastError !== null && schedule.lastError !== '' ? `Failed: ${schedule.lastError}` : 'Failed after its last attempt';
    case 'running':
      return 'Running now';
    case 'deferred':
      return `Waiting to run, next try ${next}`;
    default:
      return `Next run ${next}`;
  }
}

const textOrNull = (value: unknown) => (typeof value === 'string' ? value : null);

function mapSchedule(value: unknown): Schedule | null {
  if (!isObject(value) || typeof value.id !== 'string' || value.id === '') return null;
  return {
    id: value.id,
    status: typeof value.status === 'string' ? value.status : '',
    cronSchedule: textOrNull(value.cron_schedule),
    cronTimezone: textOrNull(value.cron_timezone),
    nextRunAt: textOrNull(value.next_run_at),
    lastError: textOrNull(value.last_error),
  };
}

function mapWebhook(value: unknown): Webhook | null {
  if (!isObject(value) || typeof value.id !== 'string' || value.id === '') return null;
  return {
    id: value.id,
    url: typeof value.url === 'string' ? value.url : '',
    header: typeof value.header === 'string' ? value.header : '',
    token: typeof value.token === 'string' ? value.token : '',
    createdAt: textOrNull(value.created_at),
  };
}

// A list reply: the data itself, or its member of that name.
function listOf(data: unknown, member: string): unknown[] {
  if (Array.isArray(data)) return data;
  if (isObject(data) && Array.isArray(data[member])) return data[member] as unknown[];
  return [];
}

export function createScheduleService(client: EmployeesClient) {
  async function call(prefix: string, request: Parameters<EmployeesClient['request']>[0]): Promise<unknown> {
    const result = await client.request(request);
    if (result.error !== undefined) throw prefixedError(prefix, result.error, result.response);
    return envelopeData(result.data);
  }
  const schedules = (id: string) => ({ base: kCloudBase, path: '/deployments/{id}/schedules', pathParams: { id } });
  const webhooks = (id: string) => ({ base: kAgentBase, path: '/deployments/{id}/webhooks', pathParams: { id } });

  return {
    async listSchedules(id: string): Promise<Schedule[]> {
      const data = await call('Failed to load schedules', { method: 'GET', ...schedules(id) });
      return listOf(data, 'schedules')
        .map(mapSchedule)
        .filter((schedule): schedule is Schedule => schedule !== null);
    },
    async createSchedule(id: string, body: ScheduleBody): Promise<void> {
      await call('Failed to add the schedule', { method: 'POST', ...schedules(id), body });
    },
    async cancelSchedule(id: string, scheduleId: string): Promise<void> {
      await call('Failed to cancel the schedule', {
        method: 'DELETE',
        base: kCloudBase,
        path: '/deployments/{id}/schedules/{schedule_id}',
        pathParams: { id, schedule_id: scheduleId },
      });
    },
    /** The employee's one webhook (the first of the list), or null. */
    async getWebhook(id: string): Promise<Webhook | null> {
      const data = await call('Failed to load the webhook', { method: 'GET', ...webhooks(id) });
      const first = listOf(data, 'webhooks')[0];
      return first === undefined ? null : mapWebhook(first);
    },
    /** The new webhook as the reply gives it, or null when the reply does not carry one. */
    async createWebhook(id: string): Promise<Webhook | null> {
      return mapWebhook(await call('Failed to create the webhook', { method: 'POST', ...webhooks(id), body: {} }));
    },
    async revokeWebhook(id: string, webhookId: string): Promise<void> {
      await call('Failed to revoke the webhook', {
        method: 'DELETE',
        base: kAgentBase,
        path: '/deployments/{id}/webhooks/{webhook_id}',
        pathParams: { id, webhook_id: webhookId },
      });
    },
  };
}

export type ScheduleService = ReturnType<typeof createScheduleService>;
