import { describe, expect, it } from 'vitest';
import { createEmployeeService } from './employeeService';
import { json, scriptedVendor, type Answer } from './testVendor';

const item = (id: string, slug: string) => ({ id, skill_slug: slug, name: slug, mode: 'always_on', status: 'pending', created_at: '', updated_at: '' });

function deployWorld(deploy: Answer[], lists: Answer[]) {
  const vendor = scriptedVendor([
    { method: 'POST', path: '/publishers/tavro-agent/deploy', answers: deploy },
    { method: 'GET', path: '/publishers/tavro-agent/deployments', answers: lists },
  ]);
  return { vendor, service: createEmployeeService({ client: vendor.client }) };
}

describe('deploy after a lost reply', () => {
  it.each<[string, Answer[], Answer[], string | null]>([
    ['no reply: the new deployment of the slug is the one made', [new TypeError('network down')], [json({ data: [item('old', 'other'), item('new', 'scout')] })], 'new'],
    ['a 502: the same', [json({ message: 'bad gateway' }, 502)], [json({ data: [item('new', 'scout')] })], 'new'],
    ['a listed deployment of the slug is not taken for it', [json({ message: 'bad gateway' }, 502)], [json({ data: [item('old', 'scout')] })], null],
    ['nothing of the slug: the failure stands', [new TypeError('network down')], [json({ data: [item('old', 'other')] })], null],
    ['the re-read fails too: the failure stands', [new TypeError('network down')], [json({ message: 'down' }, 503)], null],
  ])('%s', async (_label, deploy, lists, made) => {
    const { service } = deployWorld(deploy, lists);
    const done = service.deploy({ agent_slug: 'scout' }, ['old']);
    if (made === null) await expect(done).rejects.toThrow(/^Failed to deploy employee/);
    else expect((await done).id).toBe(made);
  });

  it('takes a refusal as it is, without reading the roster', async () => {
    const { service, vendor } = deployWorld([json({ message: 'slug taken' }, 409)], [json({ data: [item('new', 'scout')] })]);
    await expect(service.deploy({ agent_slug: 'scout' }, ['old'])).rejects.toThrow('Failed to deploy employee: slug taken');
    expect(vendor.sent.filter((request) => request.method === 'GET')).toHaveLength(0);
  });
});
