// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest';
import { render, settle } from '../test/render';
import { checkpointAge, createCheckpointCalls, interruptedCalls, mapCheckpoint, newestOfEachSession } from './checkpoints';
import { CheckpointsPanel } from './CheckpointsPanel';
import { areaOver, buttonNamed, clickAndSettle } from './testArea';
import { json, scriptedVendor, type Answer } from './testVendor';

const kList = '/publishers/tavro-cloud/deployments/dep-1/session-checkpoints';
const kResolve = /^\/publishers\/tavro-cloud\/deployments\/dep-1\/sessions\/[^/]+\/tool-calls\/[^/]+\/resolution$/;

const checkpoint = (id: string, session: string, extra: Record<string, unknown> = {}) => ({
  checkpoint_id: id,
  session_id: session,
  sequence_number: 3,
  iteration_count: 7,
  reason: 'approval_required',
  created_at: '2026-03-02T10:00:00Z',
  ...extra,
});

describe('interrupted tool calls', () => {
  it.each([
    ['a completed call and a second pending id', { calls: [{ id: 'c1', tool: 'send', status: 'Completed' }], pending: ['c2'] }, [{ id: 'c2', tool: null, status: 'dispatched' }]],
    ['no status means dispatched', { calls: [{ id: 'b', tool: 'post' }] }, [{ id: 'b', tool: 'post', status: 'dispatched' }]],
    [
      'every settled word, in any case, is left out',
      { calls: ['completed', 'COMPLETE', 'resolved', 'error', 'Errored', 'failed', 'cancelled', 'canceled'].map((status, index) => ({ id: `s${index}`, status })) },
      [],
    ],
    ['an open status is kept as given', { calls: [{ id: 'x', status: 'Running' }] }, [{ id: 'x', tool: null, status: 'Running' }]],
    ['calls without an id are skipped', { calls: [{ id: '', status: 'dispatched' }, { tool: 'a' }] }, []],
    [
      'a pending id already listed is not repeated, and all are sorted by id',
      { calls: [{ id: 'z', tool: 't', status: 'dispatched' }], pending: ['z', 'a', 42] },
      [
        { id: 'a', tool: null, status: 'dispatched' },
        { id: 'z', tool: 't', status: 'dispatched' },
      ],
    ],
    ['not a record', ['c1'], []],
    ['null', null, []],
  ])('%s', (_name, state, expected) => {
    expect(interruptedCalls(state)).toEqual(expected);
  });
});

describe('checkpoint records and times', () => {
  it('takes the id from checkpoint_id, else id, and refuses a record with neither', () => {
    expect(mapCheckpoint({ id: 'only-id', reason: 'cap' })).toEqual({ checkpoint_id: 'only-id', id: 'only-id', reason: 'cap' });
    expect(mapCheckpoint({ checkpoint_id: 'cp', id: 'row' }).checkpoint_id).toBe('cp');
    expect(() => mapCheckpoint({ reason: 'cap' })).toThrow('Session checkpoint response did not include an id');
  });

  it('offers resolution on the first checkpoint of each session only', () => {
    const entries = [checkpoint('a2', 's-a'), checkpoint('b1', 's-b'), checkpoint('a1', 's-a')].map(mapCheckpoint);
    expect([...newestOfEachSession(entries)]).toEqual(['a2', 'b1']);
  });

  const now = Date.parse('2026-03-10T12:00:00Z');
  const ago = (seconds: number) => new Date(now - seconds * 1000).toISOString();
  it.each([
    ['unreadable', 'soon', 'moments ago'],
    ['one second', ago(1), 'just now'],
    ['a future time', ago(-30), 'just now'],
    ['under a minute', ago(59), '59 seconds ago'],
    ['90 s rounds to two minutes', ago(90), '2 minutes ago'],
    ['one minute', ago(60), '1 minute ago'],
    ['59.5 minutes rounds up to an hour', ago(3570), '1 hour ago'],
    ['hours', ago(5 * 3600), '5 hours ago'],
    ['one day', ago(86_400), '1 day ago'],
    ['six days', ago(6 * 86_400), '6 days ago'],
  ])('%s', (_name, iso, expected) => {
    expect(checkpointAge(iso, now)).toBe(expected);
  });
  it('falls back to the local date from a week on', () => {
    expect(checkpointAge(ago(8 * 86_400), now)).toBe(new Date(now - 8 * 86_400_000).toLocaleDateString());
  });
});

describe('checkpoint calls', () => {
  it('names the organisation, asks for 25 a page, and sends the cursor only when there is one', async () => {
    const vendor = scriptedVendor([{ method: 'GET', path: kList, answers: [json({ data: { entries: [checkpoint('a', 's')], next_cursor: 'n2' } }), json({})] }]);
    const calls = createCheckpointCalls(vendor.client);
    expect(await calls.list('dep-1', 'org-7', '')).toEqual({ entries: [mapCheckpoint(checkpoint('a', 's'))], next_cursor: 'n2' });
    expect(await calls.list('dep-1', 'org-7', 'n2')).toEqual({ entries: [], next_cursor: null });
    const urls = vendor.sent.map((request) => new URL(request.url).search);
    expect(urls).toEqual(['?limit=25', '?limit=25&cursor=n2']);
    expect(vendor.sent.every((request) => request.headers.get('x-organization-id') === 'org-7')).toBe(true);
  });

  it.each([
    [404, 'Session checkpoints unavailable: deployment not found.'],
    [500, 'Failed to list session checkpoints: store down'],
  ])('a list answered %i fails with its text', async (status, text) => {
    const vendor = scriptedVendor([{ method: 'GET', path: kList, answers: [json({ message: 'store down' }, status)] }]);
    await expect(createCheckpointCalls(vendor.client).list('dep-1', 'org-7')).rejects.toThrow(text);
  });

  it('reads the latest checkpoint, none on 404', async () => {
    const vendor = scriptedVendor([
      { method: 'GET', path: '/publishers/tavro-cloud/deployments/dep-1/sessions/s1/checkpoints/latest', answers: [json({ data: checkpoint('cp', 's1') })] },
      { method: 'GET', path: '/publishers/tavro-cloud/deployments/dep-1/sessions/s2/checkpoints/latest', answers: [json({ message: 'none' }, 404)] },
      { method: 'GET', path: '/publishers/tavro-cloud/deployments/dep-1/sessions/s3/checkpoints/latest', answers: [json({ message: 'down' }, 503)] },
    ]);
    const calls = createCheckpointCalls(vendor.client);
    expect((await calls.latest('dep-1', 'org', 's1'))?.checkpoint_id).toBe('cp');
    expect(await calls.latest('dep-1', 'org', 's2')).toBeNull();
    await expect(calls.latest('dep-1', 'org', 's3')).rejects.toThrow('Failed to load latest checkpoint: down');
  });

  it('sends the tool only when it is known, and wants a checkpoint back', async () => {
    const vendor = scriptedVendor([{ method: 'POST', path: kResolve, answers: [json({ data: checkpoint('new', 's1') }), json({ data: checkpoint('new', 's1') }), json({})] }]);
    const calls = createCheckpointCalls(vendor.client);
    await calls.resolve('dep-1', 'org', 's1', { id: 'c/1', tool: null }, 'error');
    await calls.resolve('dep-1', 'org', 's1', { id: 'c2', tool: 'send_email' }, 'completed');
    await expect(calls.resolve('dep-1', 'org', 's1', { id: 'c3', tool: null }, 'cancelled')).rejects.toThrow(
      'Tool call resolution response did not include a checkpoint',
    );
    expect(new URL(vendor.sent[0]!.url).pathname).toBe('/publishers/tavro-cloud/deployments/dep-1/sessions/s1/tool-calls/c%2F1/resolution');
    expect(await vendor.sent[0]!.clone().json()).toEqual({ status: 'error' });
    expect(await vendor.sent[1]!.clone().json()).toEqual({ status: 'completed', tool: 'send_email' });
  });
});

async function openPanel(list: Answer[], resolve: Answer[] = [json({ data: checkpoint('new', 's') })]) {
  const setup = areaOver([
    { method: 'GET', path: kList, answers: list },
    { method: 'POST', path: kResolve, answers: resolve },
  ]);
  const view = await render(<CheckpointsPanel client={setup.area.client} deploymentId="dep-1" organizationId="org-7" now={() => Date.parse('2026-03-02T10:05:00Z')} />);
  await clickAndSettle(buttonNamed(view.container, '+ Session checkpoints'));
  return { ...setup, view };
}

const rows = (root: HTMLElement) => [...root.querySelectorAll('.employee-checkpoint')].map((row) => row.textContent ?? '');

describe('CheckpointsPanel', () => {
  it('stays closed until toggled, then lists rows with the interrupted box on the newest of each session', async () => {
    const state = { calls: [{ id: 'call-1', tool: 'send_email', status: 'dispatched' }] };
    const setup = areaOver([{ method: 'GET', path: kList, answers: [json({ data: { entries: [checkpoint('cp-2', 'session-abcdefghijk', { tool_call_state: state }), checkpoint('cp-1', 'session-abcdefghijk', { tool_call_state: state })] } })] }]);
    const view = await render(<CheckpointsPanel client={setup.area.client} deploymentId="dep-1" organizationId="org-7" now={() => Date.parse('2026-03-02T10:05:00Z')} />);
    expect(setup.vendor.sent).toHaveLength(0);
    await clickAndSettle(buttonNamed(view.container, '+ Session checkpoints'));
    expect(buttonNamed(view.container, '- Session checkpoints')).toBeDefined();
    const [newest, older] = rows(view.container);
    expect(newest).toContain('session-abcd/#3');
    expect(newest).toContain('iter 7');
    expect(newest).toContain('5 minutes ago');
    expect(newest).toContain('Interrupted tool call');
    expect(newest).toContain('call-1 (send_email)');
    expect(older).not.toContain('Interrupted tool call');
    expect(view.container.querySelector('[data-first="true"]')?.getAttribute('data-checkpoint')).toBe('cp-2');
    expect(view.container.querySelector('[data-last="true"]')?.getAttribute('data-checkpoint')).toBe('cp-1');
  });

  it('appends the next page under "Load more" and drops it on a reload after a resolution', async () => {
    const state = { pending: ['call-9'] };
    let release: (answer: Response) => void = () => {};
    const { view, vendor } = await openPanel(
      [
        json({ data: { entries: [checkpoint('p1', 's1', { tool_call_state: state })], next_cursor: 'c2' } }),
        () => new Promise<Response>((resolve) => (release = resolve)),
        json({ data: { entries: [checkpoint('p1-new', 's1')], next_cursor: null } }),
      ],
      [json({ data: checkpoint('p1-new', 's1') })],
    );
    await clickAndSettle(buttonNamed(view.container, 'Load more'));
    expect(buttonNamed(view.container, 'Loading...')?.disabled).toBe(true);
    await clickAndSettle(null);
    release(json({ data: { entries: [checkpoint('p2', 's2')], next_cursor: null } }));
    await clickAndSettle(null);
    expect(rows(view.container)).toHaveLength(2);
    expect(buttonNamed(view.container, 'Load more')).toBeUndefined();

    await clickAndSettle(buttonNamed(view.container, 'Mark failed'));
    const post = vendor.sent.find((request) => request.method === 'POST')!;
    expect(new URL(post.url).pathname).toBe('/publishers/tavro-cloud/deployments/dep-1/sessions/s1/tool-calls/call-9/resolution');
    expect(await post.clone().json()).toEqual({ status: 'error' });
    // Read again from the first page: the appended page is gone.
    expect(rows(view.container)).toHaveLength(1);
    expect(view.container.querySelector('[data-checkpoint]')?.getAttribute('data-checkpoint')).toBe('p1-new');
  });

  it('shows "Saving..." and disables every button of the row while one resolution runs, and its failure in the row', async () => {
    const state = { calls: [{ id: 'a', status: 'dispatched' }, { id: 'b', status: 'dispatched' }] };
    let release: (answer: Response) => void = () => {};
    const { view } = await openPanel([json({ data: { entries: [checkpoint('p1', 's1', { tool_call_state: state })] } })], [() => new Promise<Response>((resolve) => (release = resolve))]);
    await clickAndSettle(view.container.querySelector('[data-call="b"] button') as HTMLElement);
    const box = view.container.querySelector('.employee-checkpoint-interrupted') as HTMLElement;
    expect(buttonNamed(box, 'Saving...')).toBeDefined();
    expect([...box.querySelectorAll('button')].every((candidate) => candidate.disabled)).toBe(true);
    release(json({ message: 'conflict' }, 409));
    await clickAndSettle(null);
    expect(box.querySelector('[role="alert"]')?.textContent).toBe('Failed to resolve interrupted tool call: conflict');
    expect([...box.querySelectorAll('button')].some((candidate) => candidate.disabled)).toBe(false);
  });

  it.each([
    ['loading', [() => new Promise<Response>(() => {})], 'Loading checkpoints'],
    ['empty', [json({ data: { entries: [] } })], 'No checkpoints yet'],
    ['unknown deployment', [json({ message: 'nope' }, 404)], 'Session checkpoints unavailable: deployment not found.'],
  ] as [string, Answer[], string][])('%s', async (_name, list, text) => {
    const { view } = await openPanel(list);
    await settle();
    const shown = `${view.container.textContent ?? ''} ${view.container.querySelector('[aria-label="Loading checkpoints"]')?.getAttribute('aria-label') ?? ''}`;
    expect(shown).toContain(text);
    if (text === 'Loading checkpoints') expect(view.container.querySelectorAll('.employee-checkpoint-placeholder')).toHaveLength(3);
    if (text === 'No checkpoints yet') expect(shown).toContain('Agents write a checkpoint each time they pause for approval or hit an iteration cap.');
  });
});
