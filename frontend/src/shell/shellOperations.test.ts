// Which global actions the shell binds: transcript search opens the meetings panel, so its key is
// bound once that panel has a body.
import { describe, expect, it } from 'vitest';
import { globalActionUnavailable, registerGlobalActions, type ShellOperations } from './shellOperations';

describe('the global actions', () => {
  it('binds transcript search now that the meetings panel has a body', () => {
    const registered: string[] = [];
    const operations = new Proxy({}, { get: () => () => undefined }) as ShellOperations;
    registerGlobalActions(
      { start: () => undefined, stop: () => undefined, setEnabled: () => undefined, register: (action) => void registered.push(action), unregister: () => undefined },
      operations,
    );
    expect(registered).toContain('global.newChat');
    expect(registered).toContain('global.searchHistory');
    expect(registered).toContain('global.searchMeetings');
    expect(globalActionUnavailable('global.searchMeetings')).toBeNull();
    expect(globalActionUnavailable('global.newChat')).toBeNull();
  });
});
