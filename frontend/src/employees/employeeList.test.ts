import { describe, expect, it, vi } from 'vitest';
import { createEmployeeList } from './employeeList';

const reply = (status: number, body: unknown) => new Response(typeof body === 'string' ? body : JSON.stringify(body), { status });

describe('the employees list', () => {
  it('reads the deployments of the employees publisher', async () => {
    const fetch = vi.fn(async () => reply(200, { data: [{ id: 'd1', skill_slug: 'scout', name: 'Scout', mode: 'job' }, { id: 'd2', name: 'No slug' }] }));
    const list = createEmployeeList(fetch, 'https://api.example');
    expect(await list()).toEqual([
      { id: 'd1', slug: 'scout', name: 'Scout' },
      { id: 'd2', slug: '', name: 'No slug' },
    ]);
    expect(fetch).toHaveBeenCalledWith('https://api.example/publishers/tavro-agent/deployments', { method: 'GET' });
  });

  it.each([
    ['a message', reply(500, { message: 'Vorn is down' }), 'Failed to list employees: Vorn is down'],
    ['an HTML page', reply(502, '<html><body>bad gateway</body></html>'), 'Failed to list employees: Bad Gateway (502)'],
    ['a status and a code', reply(400, { status: 400, code: 'bad_org' }), 'Failed to list employees: HTTP 400 bad_org'],
    ['an unnamed 4xx', reply(418, ''), 'Failed to list employees: Request Failed (418)'],
  ])('fails with %s', async (_label, response, text) => {
    await expect(createEmployeeList(async () => response, '')()).rejects.toThrow(text);
  });
});
