// Start-up and exit of the real app under Xvfb, without WebDriver: no tray host on the private
// session bus, a database held by another process, and an orderly quit by closing the window.
// e2e-unwind: deep
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { describe, it } from 'node:test';
import { waitFor } from './webdriver.mjs';

const binary = process.env.TAVRO_E2E_BINARY;
assert.ok(binary && existsSync(binary), `TAVRO_E2E_BINARY must name the built tavro-desktop (got ${binary})`);
const logFile = path.join(process.env.XDG_STATE_HOME, 'ai.tavro.desktop', 'logs', 'TavroDesktop.log');
const dataDir = path.join(process.env.XDG_DATA_HOME, 'ai.tavro.desktop');
const dbFile = path.join(dataDir, 'chat.db');
const readLog = () => (existsSync(logFile) ? readFileSync(logFile, 'utf8') : '');
const run = promisify(execFile);

// Asks the X server to close the top-level window titled `title` the way a window manager would
// (WM_DELETE_WINDOW); there is no window manager under Xvfb. Prints "closed" or "absent".
const closeWindowScript = `
import ctypes, sys
x = ctypes.cdll.LoadLibrary('libX11.so.6')
x.XOpenDisplay.restype = ctypes.c_void_p
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
                         ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)), ctypes.POINTER(ctypes.c_uint)]
x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
x.XFlush.argtypes = [ctypes.c_void_p]
class ClientMessage(ctypes.Structure):
    _fields_ = [('type', ctypes.c_int), ('serial', ctypes.c_ulong), ('send_event', ctypes.c_int),
                ('display', ctypes.c_void_p), ('window', ctypes.c_ulong), ('message_type', ctypes.c_ulong),
                ('format', ctypes.c_int), ('data', ctypes.c_long * 5), ('pad', ctypes.c_long * 16)]
display = x.XOpenDisplay(None)
if not display: sys.exit('no display')
root = x.XDefaultRootWindow(display)
parent, root_out, children, count = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
x.XQueryTree(display, root, ctypes.byref(root_out), ctypes.byref(parent), ctypes.byref(children), ctypes.byref(count))
wanted = sys.argv[1].encode()
for index in range(count.value):
    name = ctypes.c_char_p()
    if x.XFetchName(display, children[index], ctypes.byref(name)) and name.value == wanted:
        event = ClientMessage(type=33, window=children[index], format=32,
                              message_type=x.XInternAtom(display, b'WM_PROTOCOLS', 0))
        event.data[0] = x.XInternAtom(display, b'WM_DELETE_WINDOW', 0)
        x.XSendEvent(display, children[index], 0, 0, ctypes.byref(event))
        x.XFlush(display)
        print('closed')
        sys.exit(0)
print('absent')
`;

async function closeWindow(title) {
  await waitFor(async () => (await run('python3', ['-c', closeWindowScript, title])).stdout.trim() === 'closed', {
    timeoutMs: 60000,
    what: `a window titled "${title}"`,
  });
}

function startApp() {
  const app = spawn(binary, [], { env: { ...process.env, TAVRO_E2E_REMOTE_DEBUG_PORT: '' }, stdio: 'ignore' });
  const status = new Promise((resolve) => app.on('exit', (code, signal) => resolve(signal ?? code)));
  return { app, status };
}

function freshHome() {
  rmSync(dataDir, { recursive: true, force: true });
  rmSync(logFile, { force: true });
  mkdirSync(dataDir, { recursive: true });
}

describe('start-up and exit', () => {
  it('opens without a tray host, and quitting runs the exit steps and leaves no write-ahead log behind', async () => {
    freshHome();
    const { app, status } = startApp();
    try {
      await waitFor(() => readLog().includes('[Tray] Failed to create system tray:'), { what: 'the tray warning' });
      await closeWindow('Tavro');
      assert.equal(await status, 0);
    } finally {
      app.kill();
    }
    const log = readLog();
    const tray = log.split('\n').filter((line) => line.includes('[Tray] Failed to create system tray:'));
    assert.equal(tray.length, 1);
    // The icon is there; only the host is missing (tray.test.mjs brings one).
    assert.match(tray[0], /no tray host \(org\.kde\.StatusNotifierWatcher\) on the session bus/);
    assert.equal(log.split('\n').filter((line) => line.includes('[App] Exit event — cleaning up child processes')).length, 1);
    const wal = `${dbFile}-wal`;
    assert.ok(!existsSync(wal) || statSync(wal).size === 0, 'the write-ahead log was folded into chat.db');
  });

  it('shows the database dialog when chat.db is held elsewhere and ends with status 1 once it is closed', async () => {
    freshHome();
    const holder = spawn('sqlite3', [dbFile], { stdio: ['pipe', 'pipe', 'ignore'] });
    let held = '';
    holder.stdout.on('data', (chunk) => { held += chunk; });
    holder.stdin.write("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; CREATE TABLE holder(x); SELECT 'locked';\n");
    await waitFor(() => held.includes('locked'), { what: 'the exclusive lock on chat.db' });
    const { app, status } = startApp();
    try {
      await closeWindow("Tavro couldn't open its database");
      assert.equal(await status, 1);
    } finally {
      app.kill();
      holder.stdin.end();
      holder.kill();
    }
    const failure = readLog().split('\n').filter((line) => line.includes('[Database] startup failed:'));
    assert.equal(failure.length, 1);
  });
});
