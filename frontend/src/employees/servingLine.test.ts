import { describe, expect, it } from 'vitest';
import { readServingLine, servingLineText } from './servingLine';
import { json, scriptedVendor } from './testVendor';

const kManaged = '/publishers/tavro-agent/deployments/dep-1/managed';
const fallback = { serving_fallback: true, desired_lifecycle_state: 'running', serving_revision: 3, desired_revision: 4 };

describe('the serving line', () => {
  it.each<[string, unknown, string | null]>([
    ['an older revision serving', fallback, 'Working on version 3 while version 4 installs.'],
    ['the employee stopped', { ...fallback, desired_lifecycle_state: 'stopped' }, null],
    ['no fallback', { ...fallback, serving_fallback: false }, null],
    ['the same revision', { ...fallback, desired_revision: 3 }, null],
    ['a revision below 1', { ...fallback, serving_revision: 0 }, null],
    ['a fractional revision', { ...fallback, desired_revision: 4.5 }, null],
    ['a revision as text', { ...fallback, serving_revision: '3' }, null],
    ['an unsafe revision', { ...fallback, desired_revision: 2 ** 53 }, null],
    ['a hired employee', { ...fallback, run_kinds: [] }, null],
    ['no record', null, null],
  ])('%s', (_name, record, line) => {
    expect(servingLineText(record)).toBe(line);
  });

  it('reads the managed record as the active profile, and shows nothing after a failed read', async () => {
    const vendor = scriptedVendor([{ method: 'GET', path: kManaged, answers: [json({ data: fallback }), json({ message: 'boom' }, 500), new Error('offline')] }]);
    const signal = new AbortController().signal;
    expect(await readServingLine(vendor.client, 'dep-1', 'p2', signal)).toBe('Working on version 3 while version 4 installs.');
    expect(vendor.sent[0]!.headers.get('x-tavro-scoped-profile')).toBe('p2');
    expect(await readServingLine(vendor.client, 'dep-1', 'p2', signal)).toBeNull();
    expect(await readServingLine(vendor.client, 'dep-1', null, signal)).toBeNull();
    expect(vendor.sent[2]!.headers.get('x-tavro-scoped-profile')).toBeNull();
  });

  it('gives up when the pane closes during the read', async () => {
    const controller = new AbortController();
    const vendor = scriptedVendor([
      {
        method: 'GET',
        path: kManaged,
        answers: [
          (request) =>
            new Promise<Response>((resolve, reject) => {
              request.signal.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
              void resolve;
            }),
        ],
      },
    ]);
    const read = readServingLine(vendor.client, 'dep-1', 'p2', controller.signal);
    controller.abort();
    expect(await read).toBeNull();
  });
});
