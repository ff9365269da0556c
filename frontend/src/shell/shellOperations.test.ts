// Which global actions the shell binds: transcript search opens the meetings panel, which this
// page draws no body for, so its key is left unbound and the reason is told.
import { describe, expect, it } from 'vitest';
import { globalActionUnavailable, registerGlobalActions, type ShellOperations } from './shellOperations';

describe('the global actions', () => {
  it('leaves transcript search unbound while the meetings panel has no body, with the reason', () => {
    const registered: string[] = [];
    const operations = new Proxy({}, { get: () => () => undefined }) as ShellOperations;
    registerGlobalActions(
      { start: () => undefined, stop: () => undefined, setEnabled: () => undefined, register: (action) => void registered.push(action), unregister: () => undefined },
      operations,
    );
    expect(registered).toContain('global.newChat');
    expect(registered).toContain('global.searchHistory');
    expect(registered).not.toContain('global.searchMeetings');
    expect(globalActionUnavailable('global.searchMeetings')).toBe('Not bound: Meetings is not available yet in this build.');
    expect(globalActionUnavailable('global.newChat')).toBeNull();
  });
});
