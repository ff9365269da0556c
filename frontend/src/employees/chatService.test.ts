import { describe, expect, it } from 'vitest';
import { attachmentRefusals, createEmployeeChatService, createTaskStore, holdLabel, startupWaitText, uploadKey, uploadName, waitingText } from './chatService';
import { createCloudAdapter } from './cloudAdapter';
import { createRunRuntime } from './runRuntime';
import { json, kTestApiBase, scriptedVendor, type Route } from './testVendor';

const kTasks = '/publishers/tavro-cloud/deployments/dep-1/conversations/c1/tasks';

function service(routes: Route[], hasReply = true) {
  const vendor = scriptedVendor(routes);
  const runtime = createRunRuntime(createCloudAdapter({ client: vendor.client, fetch: vendor.fetch, apiBase: kTestApiBase, profileId: 'p2' }));
  const tasks = createTaskStore();
  const chat = createEmployeeChatService({
    client: vendor.client,
    runtimeFor: () => runtime,
    runtimes: () => [runtime],
    ownerOf: () => 'p2',
    employeeOf: () => 'dep-1',
    hasReply: () => hasReply,
    tasks,
    log: () => {},
  });
  return { vendor, chat, tasks };
}

describe('uploads', () => {
  it('makes a safe name of at most 255 UTF-8 bytes', () => {
    const name = `a/b\\c\u0001${'é'.repeat(300)}`;
    const safe = uploadName(name);
    expect(safe.startsWith('a_b_c_')).toBe(true);
    expect(new TextEncoder().encode(safe).length).toBeLessThanOrEqual(255);
    expect(new TextEncoder().encode(`${safe}é`).length).toBeGreaterThan(255);
    expect(uploadName('   ')).toBe('file');
  });

  it('keys an upload by name, type and bytes', async () => {
    const bytes = new TextEncoder().encode('hello');
    const first = await uploadKey('a.txt', 'text/plain', bytes);
    expect(first).toMatch(/^desktop-file-[0-9a-f]{64}$/);
    expect(await uploadKey('a.txt', 'text/plain', bytes)).toBe(first);
    expect(await uploadKey('a.txt', 'text/markdown', bytes)).not.toBe(first);
    // The zero bytes keep the parts apart: "ab" + "c" is not "a" + "bc".
    expect(await uploadKey('ab', 'c', bytes)).not.toBe(await uploadKey('a', 'bc', bytes));
  });

  it('sends the raw bytes with the name and key in the query', async () => {
    const { chat, vendor } = service([{ method: 'POST', path: '/publishers/tavro-cloud/deployments/dep-1/files', answers: [json({ data: { id: 'f1', file_name: 'n.txt' } })] }]);
    const done = await chat.upload('dep-1', { name: 'n.txt', contentType: 'text/plain', base64: btoa('hi') }, { conversationId: 'c1', signal: new AbortController().signal });
    // A reply without type and size keeps what was sent.
    expect(done).toEqual({ fileId: 'f1', name: 'n.txt', contentType: 'text/plain', sizeBytes: 2 });
    const sent = vendor.sent[0]!;
    const query = new URL(sent.url).searchParams;
    expect(query.get('file_name')).toBe('n.txt');
    expect(query.get('idempotency_key')).toBe(await uploadKey('n.txt', 'text/plain', new TextEncoder().encode('hi')));
    expect(new TextDecoder().decode(await sent.arrayBuffer())).toBe('hi');
    expect(sent.headers.get('Content-Type')).toBe('text/plain');
    expect(sent.headers.get('x-tavro-scoped-profile')).toBe('p2');
  });

  it('maps the stored type and size from the reply into the file record', async () => {
    const { chat } = service([
      { method: 'POST', path: '/publishers/tavro-cloud/deployments/dep-1/files', answers: [json({ data: { id: 'f2', file_name: 'shot.png', content_type: 'image/png', byte_length: 4096 } })] },
    ]);
    const bytes = String.fromCharCode(0x89, 0x50, 0x4e, 0x47, 0xff, 0x00);
    const done = await chat.upload('dep-1', { name: 'shot.png', contentType: 'image/x-png', base64: btoa(bytes) }, { conversationId: 'c1', signal: new AbortController().signal });
    expect(done).toEqual({ fileId: 'f2', name: 'shot.png', contentType: 'image/png', sizeBytes: 4096 });
  });

  it('refuses the eleventh file and other bad attachments', () => {
    const eleven = Array.from({ length: 11 }, (_, index) => ({ name: `f${index}.pdf`, contentType: 'application/pdf', sizeBytes: 10 }));
    expect(attachmentRefusals(eleven)).toEqual(['“f10.pdf” wasn’t attached: a message can carry at most 10 files.']);
    expect(
      attachmentRefusals([
        { name: 'a.zip', contentType: 'application/zip', sizeBytes: 1 },
        { name: 'e.md', contentType: '', sizeBytes: 0 },
        { name: 'big.png', contentType: 'image/png', sizeBytes: 20_971_521 },
      ]),
    ).toEqual([
      '“a.zip” can’t be sent to an Employee. Attach a PDF, Word, Excel, PowerPoint, image, text, CSV, Markdown, or JSON file.',
      '“e.md” is empty.',
      '“big.png” is larger than 20 MB.',
    ]);
  });
});

describe('queued tasks', () => {
  it.each([
    [{ task_id: 't', state: 'waiting', position: 3 }, 'Waiting: 2 messages ahead of this one.', null],
    [{ task_id: 't', state: 'waiting', position: 1 }, 'Waiting for the task in progress to finish.', null],
    [{ task_id: 't', state: 'preparing' }, 'Starting this message…', null],
    [{ task_id: 't', state: 'waiting', hold_reason: 'credits' }, 'Waiting: add VezarEvezu and this message starts by itself.', 'Held until VezarEvezu are added'],
    [{ task_id: 't', state: 'waiting', hold_reason: 'platform_error', next_automatic_attempt_at: '2026-01-01T00:00:00Z' }, 'Waiting: a problem on Tavro’s side. The Employee will pick this up automatically.', 'Starting automatically'],
    [{ task_id: 't', state: 'waiting', hold_reason: 'startup_failed' }, 'Waiting: the task before this one couldn’t start. Retry or remove it below.', 'Couldn’t start'],
    [{ task_id: 't', state: 'waiting', hold_reason: 'mystery' }, 'Waiting to start.', 'Waiting to start'],
  ])('%j', (task, text, label) => {
    expect(waitingText(task)).toBe(text);
    expect(holdLabel(task)).toBe(label);
  });

  it('words the start-up wait', () => {
    expect(startupWaitText(42_900)).toBe('Getting to my desk… 42s');
    expect(startupWaitText(65_000)).toBe('Getting to my desk… 1m 05s');
  });

  it('lists open tasks, expecting a 404 before the first reply, and keeps none on failure', async () => {
    const { chat, vendor, tasks } = service(
      [
        {
          method: 'GET',
          path: kTasks,
          answers: [
            json({ data: { tasks: [{ task_id: 't1', state: 'waiting' }, { task_id: 't1', state: 'waiting' }, { task_id: 't2', state: 'finished' }, { task_id: 't3', state: 'running' }] } }),
            json({ message: 'down' }, 503),
          ],
        },
      ],
      false,
    );
    expect(await chat.listTasks('c1')).toEqual([{ id: 't1' }, { id: 't3' }]);
    expect(vendor.sent[0]!.headers.get('x-tavro-expected-status')).toBe('404');
    expect(new URL(vendor.sent[0]!.url).searchParams.get('limit')).toBe('200');
    expect(tasks.waiting('c1').map((task) => task.task_id)).toEqual(['t1']);
    expect(await chat.listTasks('c1')).toEqual([]);
  });

  it.each([
    ['removed', (chat: ReturnType<typeof service>['chat']) => chat.deleteTask('c1', 't1'), 'DELETE'],
    ['changed', (chat: ReturnType<typeof service>['chat']) => chat.editTask('c1', 't1', 'new'), 'PATCH'],
    ['retried', (chat: ReturnType<typeof service>['chat']) => chat.retryTask('c1', 't1'), 'POST'],
  ])('a task that already started cannot be %s', async (verb, act, method) => {
    const { chat } = service([{ method, path: /\/tasks\/t1(\/retry)?$/, answers: [json({ message: 'started' }, 409)] }]);
    await expect(act(chat)).rejects.toThrow(`This message has already started, so it can’t be ${verb}.`);
  });

  it('names the employee in the busy texts only', () => {
    const { chat } = service([]);
    expect(chat.failureText('conversation_busy', 'Ada')).toBe('Ada is still working on your previous message. Send this again in a moment.');
    expect(chat.failureText('timeout', 'Ada')).toBeNull();
  });
});
