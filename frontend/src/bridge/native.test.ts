import { describe, expect, it, vi } from 'vitest';
import { emit, invoke, invokeRaw, isNativeShell, listen, once, RAW_BODY_MARK, wire } from './native';

type Answer = { kind: 'R' | 'E'; value: unknown };
type Responder = (command: string, args: Record<string, unknown>) => Answer | Promise<Answer> | 'hold';

// Plays the shell's top-frame script: takes request events, answers through reply events, and
// pushes backend events. Held answers let a test release them in any order.
function fakeShell(respond: Responder = () => ({ kind: 'R', value: null })) {
  const doc = new EventTarget();
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  const held: ((answer: Answer) => void)[] = [];
  const reply = (id: string, answer: Answer) =>
    doc.dispatchEvent(
      new CustomEvent(wire.reply, {
        detail: `${id}${wire.separator}${answer.kind}${JSON.stringify(answer.value)}`,
      }),
    );
  doc.addEventListener(wire.request, (event) => {
    event.preventDefault();
    const detail = (event as CustomEvent<string>).detail;
    if (detail === '') return;
    const first = detail.indexOf(wire.separator);
    const second = detail.indexOf(wire.separator, first + 1);
    const id = detail.slice(0, first);
    const command = detail.slice(first + 1, second);
    const args = JSON.parse(detail.slice(second + 1)) as Record<string, unknown>;
    calls.push({ command, args });
    const answer = respond(command, args);
    if (answer === 'hold') {
      held.push((released) => reply(id, released));
      return;
    }
    void Promise.resolve(answer).then((settled) => reply(id, settled));
  });
  const push = (event: string, payload: unknown) =>
    doc.dispatchEvent(new CustomEvent(wire.event, { detail: JSON.stringify({ event, payload }) }));
  vi.stubGlobal('document', doc);
  return { doc, calls, held, push };
}

const commandsOf = (calls: { command: string }[]) => calls.map((call) => call.command);

describe('invoke', () => {
  it.each([
    ['there is no document at all', () => vi.stubGlobal('document', undefined)],
    ['no shell script takes the call', () => vi.stubGlobal('document', new EventTarget())],
  ])('rejects with a message naming the command when %s', async (_label, setUp) => {
    setUp();
    expect(isNativeShell()).toBe(false);
    await expect(invoke('list_tags')).rejects.toMatch(
      /^Cannot run "list_tags": the Tavro desktop bridge is not available/,
    );
  });

  it.each<[string, Answer, 'resolves' | 'rejects']>([
    ['a record', { kind: 'R', value: { id: 7, name: 'work' } }, 'resolves'],
    ['null from a handler without a result', { kind: 'R', value: null }, 'resolves'],
    ['a handler message, unchanged', { kind: 'E', value: 'Tag name is empty' }, 'rejects'],
    ['a structured tool-result error', { kind: 'E', value: { code: 'not_found', message: 'gone' } }, 'rejects'],
  ])('hands %s to the caller', async (_label, answer, outcome) => {
    const shell = fakeShell(() => answer);
    const call = invoke('add_tag', { name: 'work', nested: { list: [1, 'two'] } });
    if (outcome === 'resolves') await expect(call).resolves.toEqual(answer.value);
    else await expect(call).rejects.toEqual(answer.value);
    expect(shell.calls).toEqual([{ command: 'add_tag', args: { name: 'work', nested: { list: [1, 'two'] } } }]);
  });

  it('pairs each answer with its own call when they come back out of order', async () => {
    const shell = fakeShell(() => 'hold');
    const first = invoke('slow', { n: 1 });
    const second = invoke('slow', { n: 2 });
    shell.held[1]?.({ kind: 'R', value: 'second' });
    shell.held[0]?.({ kind: 'E', value: 'first failed' });
    await expect(second).resolves.toBe('second');
    await expect(first).rejects.toBe('first failed');
  });

  it('reaches a bridge the shell installs after the page has loaded', async () => {
    vi.stubGlobal('document', new EventTarget());
    await expect(invoke('ping')).rejects.toMatch(/not available/);
    fakeShell(() => ({ kind: 'R', value: 'pong' }));
    expect(isNativeShell()).toBe(true);
    await expect(invoke('ping')).resolves.toBe('pong');
  });
});

describe('listen', () => {
  it('registers a name with the shell once, delivers to every listener and unregisters after the last', async () => {
    const shell = fakeShell();
    const seen: string[] = [];
    const offA = await listen<{ line: string }>('terminal://output', ({ payload }) => seen.push(`a:${payload.line}`));
    const offB = await listen<{ line: string }>('terminal://output', ({ payload }) => seen.push(`b:${payload.line}`));
    shell.push('terminal://output', { line: 'one' });
    shell.push('run://other', { line: 'not ours' });
    offA();
    offA();
    shell.push('terminal://output', { line: 'two' });
    offB();
    shell.push('terminal://output', { line: 'three' });

    expect(seen).toEqual(['a:one', 'b:one', 'b:two']);
    await vi.waitFor(() => expect(shell.calls).toHaveLength(2));
    expect(shell.calls).toEqual([
      { command: 'plugin:event|listen', args: { event: 'terminal://output' } },
      { command: 'plugin:event|unlisten', args: { event: 'terminal://output' } },
    ]);
  });

  it('leaves nothing registered when the shell refuses the name', async () => {
    const shell = fakeShell((command) =>
      command === 'plugin:event|listen' ? { kind: 'E', value: 'not allowed' } : { kind: 'R', value: null },
    );
    const callback = vi.fn();
    await expect(listen('auth:changed', callback)).rejects.toBe('not allowed');
    shell.push('auth:changed', {});
    expect(callback).not.toHaveBeenCalled();
    await expect(listen('auth:changed', callback)).rejects.toBe('not allowed');
    expect(commandsOf(shell.calls).filter((name) => name === 'plugin:event|listen')).toHaveLength(2);
  });

  it.each(['', 'has space', 'quote"d', 'dot.ted'])('refuses the event name %j without asking the shell', async (name) => {
    const shell = fakeShell();
    await expect(listen(name, () => {})).rejects.toMatch(/is not valid/);
    expect(shell.calls).toEqual([]);
  });

  it('keeps a listener that throws from silencing the next one', async () => {
    const shell = fakeShell();
    const after = vi.fn();
    await listen('profiles:changed', () => {
      throw new Error('broken listener');
    });
    await listen('profiles:changed', after);
    shell.push('profiles:changed', { id: 'p1' });
    expect(after).toHaveBeenCalledExactlyOnceWith({ event: 'profiles:changed', payload: { id: 'p1' } });
  });

  it('calls a once listener for the first event only and then unregisters', async () => {
    const shell = fakeShell();
    const callback = vi.fn();
    await once('open-about', callback);
    shell.push('open-about', 1);
    shell.push('open-about', 2);
    expect(callback).toHaveBeenCalledExactlyOnceWith({ event: 'open-about', payload: 1 });
    await vi.waitFor(() => expect(commandsOf(shell.calls)).toContain('plugin:event|unlisten'));
  });

  it('delivers a batch of events in order', async () => {
    const shell = fakeShell();
    const seen: unknown[] = [];
    await listen('run://step', ({ payload }) => seen.push(payload));
    shell.doc.dispatchEvent(
      new CustomEvent(wire.event, {
        detail: JSON.stringify([
          { event: 'run://step', payload: 1 },
          { event: 'run://other', payload: 'x' },
          { event: 'run://step', payload: 2 },
        ]),
      }),
    );
    expect(seen).toEqual([1, 2]);
  });
});

describe('emit', () => {
  it('sends the event and its payload to the shell, null when there is none', async () => {
    const shell = fakeShell();
    await emit('file-access-approval-response', { approved: true });
    await emit('tray://toggle-capture');
    expect(shell.calls).toEqual([
      { command: 'plugin:event|emit', args: { event: 'file-access-approval-response', payload: { approved: true } } },
      { command: 'plugin:event|emit', args: { event: 'tray://toggle-capture', payload: null } },
    ]);
  });
});

describe('invokeRaw', () => {
  // Takes one raw request the way the shell's script does and answers it.
  function rawShell() {
    const doc = new EventTarget();
    const seen: { command: string; headers: string; body: string }[] = [];
    doc.addEventListener(wire.request, (event) => {
      event.preventDefault();
      const detail = (event as CustomEvent<string>).detail;
      if (detail === '') return;
      const first = detail.indexOf(wire.separator);
      const second = detail.indexOf(wire.separator, first + 1);
      expect(detail.charAt(second + 1)).toBe(RAW_BODY_MARK);
      const third = detail.indexOf(wire.separator, second + 2);
      seen.push({
        command: detail.slice(first + 1, second),
        headers: detail.slice(second + 2, third),
        body: detail.slice(third + 1),
      });
      doc.dispatchEvent(
        new CustomEvent(wire.reply, { detail: `${detail.slice(0, first)}${wire.separator}R{"status":200}` }),
      );
    });
    vi.stubGlobal('document', doc);
    return seen;
  }

  it('sends the bytes as Base64 and the headers URI-encoded, never as JSON arguments', async () => {
    const seen = rawShell();
    // Every byte value, and more than one slice of the encoder.
    const bytes = new Uint8Array(0x8000 + 300).map((_, index) => index % 256);
    await expect(
      invokeRaw('employee_media_upload_picture', bytes, { 'x-file-name': 'a&b=c é.png', 'x-profile-id': 'p1' }),
    ).resolves.toEqual({ status: 200 });
    expect(seen).toHaveLength(1);
    expect(seen[0]?.command).toBe('employee_media_upload_picture');
    expect(seen[0]?.headers).toBe('x-file-name=a%26b%3Dc%20%C3%A9.png&x-profile-id=p1');
    const decoded = Uint8Array.from(atob(seen[0]?.body ?? ''), (c) => c.charCodeAt(0));
    expect(decoded).toEqual(bytes);
  });

  it('sends an empty body as an empty text', async () => {
    const seen = rawShell();
    await invokeRaw('employee_media_upload_picture', new Uint8Array(0));
    expect(seen[0]).toEqual({ command: 'employee_media_upload_picture', headers: '', body: '' });
  });
});
