// What the toolkit draws outside the page (a <select>'s pop-up, a message box), read from the X
// server itself. ffmpeg's x11grab reads the screen; the
// display has no window manager, so a window's geometry is where it is drawn.
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { kScreen, waitFor } from './webdriver.mjs';

const run = promisify(execFile);

async function xdotool(...args) {
  const { stdout } = await run('xdotool', args);
  return stdout.trim();
}

// The mapped top-level windows, by id. Pop-ups carry no class or name, so the root's children are
// read and each one's map state asked.
export async function visibleWindows() {
  const { stdout } = await run('xwininfo', ['-root', '-children']);
  const ids = [...stdout.matchAll(/^\s+(0x[0-9a-f]+) /gm)].map((match) => match[1]);
  const shown = new Set();
  for (const id of ids) {
    const info = await run('xwininfo', ['-id', id]).then(({ stdout: text }) => text, () => '');
    if (/Map State: IsViewable/.test(info)) shown.add(String(Number.parseInt(id, 16)));
  }
  return shown;
}

export async function geometry(window) {
  const shell = await xdotool('getwindowgeometry', '--shell', window);
  const value = (name) => Number(new RegExp(`^${name}=(-?\\d+)$`, 'm').exec(shell)?.[1] ?? NaN);
  return { x: value('X'), y: value('Y'), width: value('WIDTH'), height: value('HEIGHT') };
}

// The largest window mapped since `before` was read: a pop-up or dialog the page asked for.
export async function newWindow(before, what) {
  return waitFor(
    async () => {
      const now = [...(await visibleWindows())].filter((id) => !before.has(id));
      let best = null;
      for (const id of now) {
        const box = await geometry(id).catch(() => null);
        if (box && box.width > 4 && box.height > 4 && (best === null || box.width * box.height > best.width * best.height)) best = { id, ...box };
      }
      return best;
    },
    { what },
  );
}

// The box's pixels, as RGB bytes; cut to the screen.
export async function grab(box) {
  const x = Math.max(0, Math.round(box.x));
  const y = Math.max(0, Math.round(box.y));
  const width = Math.min(kScreen.width - x, Math.round(box.width)) & ~1;
  const height = Math.min(kScreen.height - y, Math.round(box.height)) & ~1;
  const { stdout } = await run(
    'ffmpeg',
    ['-loglevel', 'error', '-f', 'x11grab', '-video_size', `${width}x${height}`, '-i', `${process.env.DISPLAY}+${x},${y}`, '-frames:v', '1', '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'],
    { encoding: 'buffer', maxBuffer: 64 * 1024 * 1024 },
  );
  return stdout;
}

// The median relative luminance (0 black, 1 white) of the box: its ground, whatever text is on it.
export async function groundLuminance(box) {
  const pixels = await grab(box);
  const values = [];
  for (let i = 0; i + 2 < pixels.length; i += 3) values.push((0.2126 * pixels[i] + 0.7152 * pixels[i + 1] + 0.0722 * pixels[i + 2]) / 255);
  values.sort((a, b) => a - b);
  return values[Math.floor(values.length / 2)] ?? NaN;
}

// A picture of the whole screen, for the look review's record of what the page cannot picture.
export async function screenPicture(file) {
  await run('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'x11grab', '-video_size', `${kScreen.width}x${kScreen.height}`, '-i', `${process.env.DISPLAY}+0,0`, '-frames:v', '1', file]);
}

// The web view under automation takes the pointer from WebDriver's actions only (a pointer the X
// server moves reaches the toolkit's own windows, not the page), at a point of the page.
export async function pointerTo(session, x, y, press = false) {
  const actions = [{ type: 'pointerMove', duration: 0, origin: 'viewport', x: Math.round(x), y: Math.round(y) }];
  if (press) actions.push({ type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 });
  await session.request('POST', '/actions', { actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions }] });
  await session.request('DELETE', '/actions');
}

// The pointer of the X server: it reaches the toolkit's own widgets (the menu bar, a dialog).
export const clickOnScreen = async (x, y) => {
  await xdotool('mousemove', String(Math.round(x)), String(Math.round(y)));
  await xdotool('click', '1');
};

// The window's menu bar, drawn by the toolkit above the page: its box on the screen.
export async function menuBar(session) {
  const rect = await session.rect();
  const height = rect.height - (await session.run('return innerHeight'));
  return { x: rect.x, y: rect.y, width: rect.width, height };
}

// Opens the menu bar's first menu, a toolkit pop-up as a <select>'s is (the web view shows no
// <select> pop-up while WebDriver drives it); answers its window.
export async function openWindowMenu(session) {
  const bar = await menuBar(session);
  const before = await visibleWindows();
  await clickOnScreen(bar.x + 20, bar.y + bar.height / 2);
  return newWindow(before, "the window menu's pop-up");
}

// The middle of an element, in the page.
export async function middleOf(session, selector) {
  const at = await session.run(
    `const e = document.querySelector(arguments[0]); if (!e) return null; const r = e.getBoundingClientRect(); return { x: r.x + r.width / 2, y: r.y + r.height / 2 };`,
    selector,
  );
  if (at === null) throw new Error(`no element ${selector}`);
  return at;
}
export const keyTo = async (window, key) => {
  await xdotool('windowfocus', '--sync', window);
  await xdotool('key', '--clearmodifiers', key);
};

// A menu pop-up holds the keyboard while it is open: its keys need no focus.
export const keyToGrab = (key) => xdotool('key', '--clearmodifiers', key);

// The display's focus back where the harness keeps it: on the root, so the window under the pointer
// has the keyboard (a window without it draws no focus ring); the pointer rests at the window's
// right edge, over nothing but a scrollbar.
export async function giveFocusBack(session) {
  const { stdout } = await run('xwininfo', ['-root']);
  const root = /Window id: (0x[0-9a-f]+)/.exec(stdout)?.[1];
  if (root) await xdotool('windowfocus', String(Number.parseInt(root, 16)));
  const rect = await session.rect();
  await xdotool('mousemove', String(rect.x + rect.width - 3), String(Math.round(rect.y + rect.height / 2)));
}

