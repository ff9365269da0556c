import { describe, expect, it, vi } from 'vitest';
import type { Invoke } from './native';
import { createDialogs } from './dialog';

// A fake shell: answers each call with what the test says the user chose.
function desktop(answer: unknown) {
  const invoke = vi.fn(async (_command: string, _args?: Record<string, unknown>) =>
    answer instanceof Error ? Promise.reject(answer.message) : answer,
  );
  const browser = { alert: vi.fn(), confirm: vi.fn(() => true) };
  return { invoke, browser, dialogs: createDialogs(() => invoke as unknown as Invoke, browser) };
}

describe('the file and folder choosers', () => {
  it('send the options as the shell reads them and hand back its answer', async () => {
    const { invoke, dialogs } = desktop(['/work/a.png', '/work/b.jpg']);
    const filters = [{ name: 'Images', extensions: ['png', 'jpg'] }];
    await expect(dialogs.open({ title: 'Attach Files', multiple: true, filters })).resolves.toEqual([
      '/work/a.png',
      '/work/b.jpg',
    ]);
    expect(invoke.mock.calls).toEqual([['plugin:dialog|open', { title: 'Attach Files', multiple: true, filters }]]);
  });

  it('pick one folder and give null when the user cancels', async () => {
    const cancelled = desktop(null);
    await expect(cancelled.dialogs.pickFolder()).resolves.toBeNull();
    expect(cancelled.invoke).toHaveBeenCalledWith('plugin:dialog|open', { directory: true, multiple: false });

    const chosen = desktop('/home/u/project');
    await expect(chosen.dialogs.pickFolder({ title: 'Open Folder' })).resolves.toBe('/home/u/project');
    expect(chosen.invoke).toHaveBeenCalledWith('plugin:dialog|open', {
      title: 'Open Folder',
      directory: true,
      multiple: false,
    });
  });

  it('save to the chosen path, or nowhere when cancelled', async () => {
    const { invoke, dialogs } = desktop('/home/u/report.pdf');
    await expect(dialogs.save({ title: 'Save File', defaultPath: 'report.pdf' })).resolves.toBe('/home/u/report.pdf');
    expect(invoke).toHaveBeenCalledWith('plugin:dialog|save', { title: 'Save File', defaultPath: 'report.pdf' });
    await expect(desktop(null).dialogs.save()).resolves.toBeNull();
  });

  it('pass the shell message on unchanged when a chooser fails', async () => {
    const { dialogs } = desktop(new Error('invalid args `filters` for command plugin:dialog|open'));
    await expect(dialogs.pickFolder()).rejects.toBe('invalid args `filters` for command plugin:dialog|open');
  });

  it('refuse an answer of the wrong shape rather than pass it on as a path', async () => {
    await expect(desktop(42).dialogs.open()).rejects.toThrow('Unexpected answer from plugin:dialog|open: 42');
    await expect(desktop(['/a', 3]).dialogs.open({ multiple: true })).rejects.toThrow('Unexpected answer');
  });

  it('are not there outside the desktop', async () => {
    const dialogs = createDialogs(() => null, { alert: vi.fn(), confirm: vi.fn(() => true) });
    await expect(dialogs.pickFolder()).rejects.toBe('The file dialog needs the desktop runtime.');
    await expect(dialogs.save()).rejects.toBe('The file dialog needs the desktop runtime.');
  });
});

describe('message dialogs', () => {
  it('take a plain title in place of options and answer the pressed button', async () => {
    const { invoke, dialogs } = desktop('Ok');
    await expect(dialogs.message('Tavro is installing an update.', 'Update starting')).resolves.toBe('Ok');
    expect(invoke).toHaveBeenCalledWith('plugin:dialog|message', {
      message: 'Tavro is installing an update.',
      title: 'Update starting',
    });
  });

  it.each([
    ['ask, Yes pressed', 'ask', {}, 'Yes', true, { buttons: 'YesNo' }],
    ['ask, No pressed', 'ask', {}, 'No', false, { buttons: 'YesNo' }],
    ['confirm, OK pressed', 'confirm', {}, 'Ok', true, { buttons: 'OkCancel' }],
    ['confirm, dismissed', 'confirm', {}, 'Cancel', false, { buttons: 'OkCancel' }],
    [
      'confirm with its own label',
      'confirm',
      { title: 'Reset All Settings?', okLabel: 'Reset All' },
      'Reset All',
      true,
      { buttons: 'OkCancel', title: 'Reset All Settings?', okLabel: 'Reset All' },
    ],
    ['a custom label is not taken for the default one', 'confirm', { okLabel: 'Reset All' }, 'Ok', false, {}],
  ] as const)('%s', async (_label, ask, options, answer, expected, sent) => {
    const { invoke, dialogs } = desktop(answer);
    await expect(dialogs[ask]('Sure?', options)).resolves.toBe(expected);
    const wanted = expect.objectContaining({ message: 'Sure?', ...sent });
    expect(invoke).toHaveBeenCalledWith('plugin:dialog|message', wanted);
  });

  it('send three labelled buttons as the shell reads them, and in a browser take the first or the way out', async () => {
    const buttons = { yes: 'Index history', no: 'Turn off', cancel: 'Not now' };
    const { invoke, dialogs } = desktop('Turn off');
    await expect(dialogs.message('Index?', { title: 'T', buttons })).resolves.toBe('Turn off');
    expect(invoke).toHaveBeenCalledWith('plugin:dialog|message', { message: 'Index?', title: 'T', buttons });
    const browser = { alert: vi.fn(), confirm: vi.fn(() => true) };
    const outside = createDialogs(() => null, browser);
    await expect(outside.message('Index?', { buttons })).resolves.toBe('Index history');
    browser.confirm.mockReturnValue(false);
    await expect(outside.message('Index?', { buttons })).resolves.toBe('Not now');
  });

  it("use the browser's confirm and alert outside the desktop, title first", async () => {
    const browser = { alert: vi.fn(), confirm: vi.fn(() => false) };
    const dialogs = createDialogs(() => null, browser);
    await expect(dialogs.confirm('This cannot be undone.', { title: 'Delete thread?' })).resolves.toBe(false);
    expect(browser.confirm).toHaveBeenCalledWith('Delete thread?\n\nThis cannot be undone.');
    await expect(dialogs.message('Saved.')).resolves.toBe('Ok');
    expect(browser.alert).toHaveBeenCalledWith('Saved.');
  });
});
