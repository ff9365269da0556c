import { afterEach, describe, expect, it } from 'vitest';
import { unregisterProfileScopedStore } from '../core/profileScopedStore';
import { manualClock } from './testClock';
import { createChatCommands } from '../conversations/commands';
import { createConversationStore, type ConversationStore } from '../conversations/conversationStore';
import { createEmployeeConversation, type EmployeeAttachment, type EmployeeService, type FollowCallbacks, type FollowOutcome } from './employeeConversation';
import { createTestBridge, deferred, type Deferred } from '../test/testBridge';

const made: ConversationStore[] = [];
afterEach(() => {
  for (const store of made.splice(0)) unregisterProfileScopedStore(store.scoped);
});

interface Script {
  files?: EmployeeAttachment[];
  upload?: (file: EmployeeAttachment) => Promise<{ fileId: string; name: string }>;
  follow?: (callbacks: FollowCallbacks) => Promise<FollowOutcome>;
  tasks?: string[];
}

function setup(script: Script = {}) {
  const fake = createTestBridge();
  fake.handlers.set('save_message', () => null);
  fake.handlers.set('get_messages', () => []);
  let counter = 0;
  const newId = () => `id-${++counter}`;
  const store = createConversationStore({
    commands: createChatCommands(fake.bridge),
    activeProfileId: () => 'p1',
    profileInitialized: () => true,
    routingPreference: () => 'fastest',
    hydratePrivilege: () => undefined,
    newId,
  });
  made.push(store);
  store.upsertFromDb({ id: 'c1', title: 'T', created_at: 1, employee_id: 'e1' });
  store.addMessage({ id: 'u1', type: 'user', role: 'user', content: 'hi', timestamp: 1, status: 'complete' }, 'c1');
  const m = manualClock();
  const submitted: Record<string, unknown>[] = [];
  const followed: string[] = [];
  const queueRefreshes: string[] = [];
  let taskCounter = 0;
  const service: EmployeeService = {
    attachmentRefusals: (files) => (files.length > 10 ? ['At most 10 files can be sent with a message.'] : []),
    upload: (_employee, file) => script.upload?.(file) ?? Promise.resolve({ fileId: `f-${file.name}`, name: file.name }),
    submit: async (_employee, prompt, options) => {
      const { signal: _signal, onStartupWait: _wait, ...rest } = options;
      submitted.push({ prompt, ...rest });
      return { task: { id: `t${++taskCounter}` } };
    },
    follow: async (_employee, submission, callbacks) => {
      followed.push(submission.taskId);
      return script.follow?.(callbacks) ?? { status: 'completed', text: 'All set.', runId: 'r1' };
    },
    cancelConversation: async () => undefined,
    listTasks: async () => (script.tasks ?? []).map((id) => ({ id })),
    editTask: async () => undefined,
    deleteTask: async () => undefined,
    retryTask: async () => undefined,
    failureText: (code, name) => (code === 'conversation_busy' ? `${name} is busy with another message.` : null),
  };
  const employees = createEmployeeConversation({
    store,
    service,
    employeeName: () => 'Ada',
    attachmentsOf: () => script.files ?? [],
    refreshQueue: (id) => void queueRefreshes.push(id),
    clock: m.clock,
    newId,
  });
  const messages = () => store.getMessagesFor('c1');
  return { fake, store, employees, submitted, followed, queueRefreshes, m, messages };
}

describe('an employee turn', () => {
  it('uploads the files, submits with their ids, follows the reply and stores it', async () => {
    const { employees, submitted, messages, store, fake } = setup({ files: [{ name: 'a.txt', contentType: 'text/plain' }] });
    await employees.employeeTurn('c1', { prompt: 'hi', userMessageId: 'u1' });
    expect(submitted).toEqual([{ prompt: 'hi', conversationId: 'c1', clientMessageId: 'id-1', idempotencyKey: 'id-1', createInteractiveSession: true, fileIds: ['f-a.txt'] }]);
    const user = messages().find((m) => m.id === 'u1');
    // Naming its employee, so the message's file chips can download the files.
    expect(user).toMatchObject({ employeeTaskId: 't1', files: [{ name: 'a.txt', fileId: 'f-a.txt' }], request: { prompt: 'hi', employeeId: 'e1' } });
    expect(messages().at(-1)).toMatchObject({ id: 'r1:assistant', content: 'All set.', workerType: 'employee', request: { prompt: 'hi', employeeId: 'e1', runId: 'r1' } });
    expect(fake.callsOf('save_message').map((a) => (a as { id?: string }).id ?? (a.message as { id: string }).id)).toContain('r1:assistant');
    expect(store.getLoadingFor('c1')).toBe(false);
  });

  it.each<[string, Script, string | null]>([
    ['an upload failure', { files: [{ name: 'a', contentType: 'x' }], upload: () => Promise.reject(new Error('too large')) }, 'Your message was not sent. too large'],
    ['an attachment refusal', { files: Array.from({ length: 11 }, (_, i) => ({ name: `f${i}`, contentType: 'x' })) }, 'Your message was not sent. At most 10 files can be sent with a message.'],
    ['an aborted upload', { files: [{ name: 'a', contentType: 'x' }], upload: () => Promise.reject(Object.assign(new Error('aborted'), { name: 'AbortError' })) }, null],
  ])('%s sends nothing', async (_name, script, error) => {
    const { employees, submitted, messages, store } = setup(script);
    await employees.employeeTurn('c1', { prompt: 'hi', userMessageId: 'u1' });
    expect(submitted).toEqual([]);
    const last = messages().at(-1);
    if (error === null) expect(last?.id).toBe('u1');
    else expect(last).toMatchObject({ status: 'error', error, workerType: 'employee' });
    expect(store.getLoadingFor('c1')).toBe(false);
  });

  it('"still_queued" shows the waiting text, stores nothing and keeps the task followed', async () => {
    const { employees, messages, fake, followed } = setup({ follow: async () => ({ status: 'still_queued', text: '' }), tasks: ['t1'] });
    await employees.employeeTurn('c1', { prompt: 'hi', userMessageId: 'u1' });
    expect(messages().at(-1)).toMatchObject({ id: 'id-1:still-queued', content: expect.stringMatching(/^This message is still waiting/) });
    expect(fake.callsOf('save_message').some((a) => JSON.stringify(a).includes('still-queued'))).toBe(false);
    expect(employees.isFollowed('t1')).toBe(true);
    // A resume does not follow it a second time.
    await employees.resumeEmployeeQueue('c1');
    expect(followed).toEqual(['t1']);
  });

  it('"removed" adds nothing and releases the task', async () => {
    const { employees, messages } = setup({ follow: async () => ({ status: 'removed', text: '' }) });
    await employees.employeeTurn('c1', { prompt: 'hi', userMessageId: 'u1' });
    expect(messages().map((m) => m.id)).toEqual(['u1']);
    expect(employees.isFollowed('t1')).toBe(false);
  });

  it('a wait text is cleared before the reply text, and a silent follow is marked stalled', async () => {
    let callbacks!: FollowCallbacks;
    const done: Deferred<FollowOutcome> = deferred();
    const { employees, store, m } = setup({
      follow: (given) => {
        callbacks = given;
        return done.promise;
      },
    });
    const turn = employees.employeeTurn('c1', { prompt: 'hi', userMessageId: 'u1' });
    await new Promise((resolve) => setTimeout(resolve, 0));
    callbacks.onTaskWait('Waiting in the queue');
    expect(store.getStreamingContentFor('c1')).toBe('Waiting in the queue');
    // No stall while a wait text is shown.
    m.advance(35_000);
    expect(store.getStreamingStalledFor('c1')).toBe(false);
    callbacks.onText('Hello');
    expect(store.getStreamingContentFor('c1')).toBe('Hello');
    m.advance(25_000);
    expect(store.getStreamingStalledFor('c1')).toBe(false);
    m.advance(5_000);
    expect(store.getStreamingStalledFor('c1')).toBe(true);
    done.resolve({ status: 'completed', text: 'Hello' });
    await turn;
    expect(m.active()).toBe(0);
    expect(store.getStreamingStalledFor('c1')).toBe(false);
  });

  it('a busy employee failure shows the service text and marks running tool calls as errors', async () => {
    const { employees, messages, store } = setup({
      follow: async () => {
        throw Object.assign(new Error('409'), { code: 'conversation_busy' });
      },
    });
    store.addMessage(
      { id: 'tool-1', type: 'tool_call', role: 'assistant', content: '', timestamp: 2, status: 'complete', toolCall: { toolCallId: 'x', title: 'x', kind: 'other', status: 'running' } },
      'c1',
    );
    await employees.employeeTurn('c1', { prompt: 'hi', userMessageId: 'u1' });
    expect(messages().find((m) => m.id === 'tool-1')?.toolCall).toMatchObject({ status: 'error', result: 'Ada is busy with another message.' });
    expect(messages().at(-1)).toMatchObject({ status: 'error', error: 'Ada is busy with another message.', errorCode: 'conversation_busy' });
  });

  it('follow-ups of one conversation run one after another, surviving a failed one', async () => {
    const first: Deferred<FollowOutcome> = deferred();
    const order: string[] = [];
    let calls = 0;
    const { employees } = setup({
      follow: async () => {
        const n = ++calls;
        order.push(`start ${n}`);
        if (n === 1) {
          await first.promise.catch(() => undefined);
          order.push('end 1');
          throw new Error('lost');
        }
        order.push(`end ${n}`);
        return { status: 'completed', text: 'ok' };
      },
    });
    const a = employees.employeeTurn('c1', { prompt: 'a' });
    const b = employees.employeeTurn('c1', { prompt: 'b' });
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(order).toEqual(['start 1']);
    first.reject(new Error('x'));
    await Promise.all([a, b]);
    expect(order).toEqual(['start 1', 'end 1', 'start 2', 'end 2']);
  });
});
