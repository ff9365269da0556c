// The detail screen's "Schedules" of a hired employee: the active and failed ones with their state,
// "Cancel" for the active ones, and the form that adds a repeating or a one-time schedule.
import { useCallback, useEffect, useId, useMemo, useState } from 'react';
import { Button } from '../frame/components/Button';
import type { EmployeesArea } from './area';
import {
  createScheduleService,
  emptyScheduleForm,
  isActiveSchedule,
  isShownSchedule,
  kCronExample,
  scheduleRuleText,
  scheduleStateText,
  validateSchedule,
  type Schedule,
  type ScheduleForm,
} from './schedules';
import './schedules.css';

const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));

export function SchedulesSection({ area, employeeId, now = Date.now }: { area: Pick<EmployeesArea, 'client'>; employeeId: string; now?: () => number }) {
  const service = useMemo(() => createScheduleService(area.client), [area.client]);
  const [schedules, setSchedules] = useState<Schedule[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [formOpen, setFormOpen] = useState(false);
  const [form, setForm] = useState<ScheduleForm>(() => emptyScheduleForm());
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const kindName = useId();

  const reload = useCallback(async () => {
    try {
      const listed = await service.listSchedules(employeeId);
      setSchedules(listed);
      setLoadError(null);
    } catch (failure) {
      setLoadError(messageOf(failure));
    }
  }, [service, employeeId]);

  useEffect(() => {
    setSchedules(null);
    setLoadError(null);
    void reload();
  }, [reload]);

  const set = (patch: Partial<ScheduleForm>) => setForm((current) => ({ ...current, ...patch }));
  const clearForm = () => setForm((current) => ({ ...emptyScheduleForm(current.timezone), kind: current.kind }));

  const save = async () => {
    if (busy) return;
    const checked = validateSchedule(form, now());
    if ('error' in checked) {
      setError(checked.error);
      return;
    }
    setBusy(true);
    setError(null);
    try {
      await service.createSchedule(employeeId, checked.body);
      setFormOpen(false);
      clearForm();
      await reload();
    } catch (failure) {
      setError(messageOf(failure));
    } finally {
      setBusy(false);
    }
  };

  const cancel = async (schedule: Schedule) => {
    if (busy) return;
    setBusy(true);
    setError(null);
    try {
      await service.cancelSchedule(employeeId, schedule.id);
      await reload();
    } catch (failure) {
      setError(messageOf(failure));
    } finally {
      setBusy(false);
    }
  };

  const shown = schedules?.filter(isShownSchedule) ?? [];
  return (
    <section aria-label="Schedules" className="employee-work">
      <h3>Schedules</h3>
      {schedules === null && loadError === null ? <p>Loading schedules...</p> : null}
      {loadError !== null ? <p role="alert">{loadError}</p> : null}
      {schedules !== null && shown.length === 0 ? <p className="employee-work-note">No schedules. This Employee runs when someone messages it.</p> : null}
      {shown.length > 0 ? (
        <ul className="employee-work-list">
          {shown.map((schedule) => (
            <li key={schedule.id} data-schedule={schedule.id}>
              <span>{scheduleRuleText(schedule)}</span>
              <span className="employee-work-note">{scheduleStateText(schedule)}</span>
              {isActiveSchedule(schedule) ? (
                <Button disabled={busy} onClick={() => void cancel(schedule)}>
                  Cancel
                </Button>
              ) : null}
            </li>
          ))}
        </ul>
      ) : null}
      {!formOpen ? (
        <Button disabled={busy} onClick={() => setFormOpen(true)}>
          Add schedule
        </Button>
      ) : (
        <form
          className="employee-work-form"
          onSubmit={(event) => {
            event.preventDefault();
            void save();
          }}
        >
          <label>
            What it should do
            <textarea value={form.message} disabled={busy} onChange={(event) => set({ message: event.target.value })} />
          </label>
          <fieldset disabled={busy}>
            <label>
              <input type="radio" name={kindName} checked={form.kind === 'repeat'} onChange={() => set({ kind: 'repeat' })} />
              Repeat
            </label>
            <label>
              <input type="radio" name={kindName} checked={form.kind === 'once'} onChange={() => set({ kind: 'once' })} />
              Once
            </label>
          </fieldset>
          {form.kind === 'repeat' ? (
            <>
              <label>
                Cron rule
                <input value={form.cron} placeholder={kCronExample} disabled={busy} onChange={(event) => set({ cron: event.target.value })} />
              </label>
              <label>
                Time zone
                <input value={form.timezone} disabled={busy} onChange={(event) => set({ timezone: event.target.value })} />
              </label>
            </>
          ) : (
            <label>
              Runs at
              <input type="datetime-local" value={form.runAt} disabled={busy} onChange={(event) => set({ runAt: event.target.value })} />
            </label>
          )}
          <p className="employee-work-note">Each scheduled run is charged like any other run of this Employee.</p>
          <div className="employee-work-actions">
            <Button
              disabled={busy}
              onClick={() => {
                setFormOpen(false);
                clearForm();
                setError(null);
              }}
            >
              Discard
            </Button>
            <Button type="submit" variant="primary" disabled={busy}>
              Save schedule
            </Button>
          </div>
        </form>
      )}
      {error !== null ? <p role="alert">{error}</p> : null}
    </section>
  );
}
