// What the toolkit draws outside the page (a <select>'s pop-up, a message box), read from the X
// server itself: WebDriver's screenshots hold the page alone. ffmpeg's x11grab reads the screen; the
// display has no window manager, so a window's geometry is where it is drawn.
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { waitFor } from './webdriver.mjs';

const run = promisify(execFile);
const kScreen = { width: 1600, height: 1200 };

async function xdotool(...args) {
  const { stdout } = await run('xdotool', args);
  return stdout.trim();
}

// The mapped windows, by id; search exits non-zero when there is none.
export async function visibleWindows() {
  try {
    return new Set((await xdotool('search', '--onlyvisible', '--class', '')).split('\n').filter(Boolean));
  } catch {
    return new Set();
  }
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

export const pointAt = (x, y) => xdotool('mousemove', String(Math.round(x)), String(Math.round(y)));
export const clickAt = async (x, y) => {
  await pointAt(x, y);
  await xdotool('click', '1');
};
export const keyTo = async (window, key) => {
  await xdotool('windowfocus', '--sync', window);
  await xdotool('key', '--clearmodifiers', key);
};

// An element's box on the screen: the window's place plus the element's in the page.
export async function onScreen(session, selector) {
  const rect = await session.rect();
  const box = await session.run(
    `const e = document.querySelector(arguments[0]); if (!e) return null; const r = e.getBoundingClientRect(); return { x: r.x, y: r.y, width: r.width, height: r.height };`,
    selector,
  );
  if (box === null) throw new Error(`no element ${selector}`);
  return { x: rect.x + box.x, y: rect.y + box.y, width: box.width, height: box.height };
}
