import { describe, expect, it } from 'vitest';
import { createFollowedTasks, createSerialChains, employeeStatusMessage } from './employeeTurns';
import { deferred } from '../test/testBridge';

describe('employee serial chains', () => {
  it('runs one conversation strictly in order, survives a failed step, and lets others run side by side', async () => {
    const chains = createSerialChains();
    const order: string[] = [];
    const first = deferred<void>();
    const a1 = chains.run('a', async () => {
      order.push('a1 start');
      await first.promise;
      order.push('a1 end');
      throw new Error('follow failed');
    });
    const a2 = chains.run('a', async () => {
      order.push('a2');
      return 2;
    });
    const b1 = chains.run('b', async () => {
      order.push('b1');
    });
    await b1;
    expect(order).toEqual(['a1 start', 'b1']);
    first.resolve();
    await expect(a1).rejects.toThrow('follow failed');
    expect(await a2).toBe(2);
    expect(order).toEqual(['a1 start', 'b1', 'a1 end', 'a2']);
  });
});

describe('employee final statuses', () => {
  it.each([
    ['still_queued', 'm1:still-queued', "This message is still waiting in the Employee's queue. Its reply will show here once it runs; open this thread again to check."],
    ['unlocated', 'm1:unlocated', "This message left the Employee's queue, but its reply wasn't found here. It will show once this Employee's chats next sync from Tavro Cloud."],
  ])('%s shows its text', (status, id, content) => {
    expect(employeeStatusMessage(status, 'm1', 5)).toEqual({
      id,
      type: 'assistant',
      role: 'assistant',
      content,
      timestamp: 5,
      status: 'complete',
      workerType: 'employee',
    });
  });

  it.each(['removed', 'completed'])('%s shows no status message', (status) => {
    expect(employeeStatusMessage(status, 'm1', 5)).toBeNull();
  });

  it('keeps a still-queued task followed and releases the others', () => {
    const followed = createFollowedTasks();
    expect(followed.tryFollow('t1')).toBe(true);
    expect(followed.tryFollow('t1')).toBe(false);
    followed.settle('t1', 'still_queued');
    expect(followed.tryFollow('t1')).toBe(false);
    expect(followed.tryFollow('t2')).toBe(true);
    followed.settle('t2', 'completed');
    followed.settle('t3', null);
    expect(followed.has('t2')).toBe(false);
  });
});
