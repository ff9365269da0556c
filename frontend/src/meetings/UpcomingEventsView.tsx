// The user's next calendar events, each recordable or removable from the list.
import { Icon } from '../frame/icons';
import type { MeetingsArea } from './area';
import { useMeetingState } from './hooks';
import { timeOfDay } from './model';

export function UpcomingEventsView({ area }: { area: MeetingsArea }) {
  const store = area.meetings;
  const events = useMeetingState(area, (s) => s.upcomingEvents);
  const status = useMeetingState(area, (s) => s.upcomingStatus);
  const now = store.now();
  const shown = events.filter((e) => e.endMs > now).slice(0, 4);
  if (shown.length === 0 && status === 'connected') return null;
  return (
    <section className="meeting-upcoming" aria-label="Upcoming">
      <h4>Upcoming</h4>
      {shown.length === 0 ? (
        <p className="meeting-muted">{status === 'disconnected' ? 'Connect Google Calendar to see upcoming meetings.' : "Couldn't load your calendar — it'll retry shortly."}</p>
      ) : (
        <ul>
          {shown.map((event) => {
            const parts = [timeOfDay(event.startMs)];
            if (event.attendees.length > 0) parts.push(`${event.attendees.length} ${event.attendees.length === 1 ? 'attendee' : 'attendees'}`);
            if (event.meetingUrl !== null) parts.push('video');
            return (
              <li key={`${event.id}-${event.startMs}`} className="meeting-upcoming-event">
                <div>
                  <span className="meeting-row-title">{event.title}</span>
                  <span className="meeting-muted">{parts.join(' · ')}</span>
                </div>
                <button type="button" className="btn btn-secondary" onClick={() => void store.startFromCalendarEvent(event).catch(() => undefined)}>
                  Record
                </button>
                <button
                  type="button"
                  className="icon-button"
                  title="Remove from upcoming recordings"
                  aria-label={`Remove ${event.title} from upcoming recordings`}
                  onClick={() => store.skipUpcomingEvent(event)}
                >
                  <Icon name="close" />
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}
