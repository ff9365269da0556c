// The browser-automation MCP server: Playwright's MCP server over stdio, driving the system's
// Chromium. The browser runs headless unless the server entry adds "--headed", in a profile folder
// of its own under the app's cache (never the user's browser profile), with a home, temporary and
// cache folders inside that profile and no session bus, so it reaches no keyring. The browser runs
// under the app's confinement (TAVRO_BROWSER_LAUNCHER, exported at start-up) and may write nothing
// but its profile; without it the server refuses to start.
import { spawnSync } from 'node:child_process';
import { accessSync, constants, mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { homedir, tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { createConnection } from '@playwright/mcp';

const here = path.dirname(fileURLToPath(import.meta.url));

function fail(message) {
  process.stderr.write(`playwright MCP server: ${message}\n`);
  process.exit(1);
}

function executable(file) {
  try {
    accessSync(file, constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

// The first chromium on PATH, as the app's other browser users look for it.
function findChromium() {
  const named = process.env.TAVRO_CHROMIUM;
  if (named) return executable(named) ? named : null;
  for (const dir of (process.env.PATH ?? '').split(':')) {
    if (!dir) continue;
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      if (executable(candidate)) return candidate;
    }
  }
  return null;
}

function profileFolder() {
  const cache = process.env.XDG_CACHE_HOME || path.join(homedir(), '.cache');
  return path.join(cache, 'ai.tavro.desktop', 'browser-profile');
}

// Chromium's own sandbox cannot start under the app's launcher and is turned off below, so the
// launcher is what confines the browser: without it the server starts no browser at all.
const launcher = process.env.TAVRO_BROWSER_LAUNCHER;
if (!launcher) fail('not started: the browser runs only under the app\'s confinement, which is not set (TAVRO_BROWSER_LAUNCHER)');

const headed = process.argv.slice(2).includes('--headed');
const chromium = findChromium();
if (!chromium) fail('no chromium found on PATH (install the chromium package)');

const profile = profileFolder();
const folders = { home: path.join(profile, 'home'), tmp: path.join(profile, 'tmp'), cache: path.join(profile, 'cache'),
  config: path.join(profile, 'config'), data: path.join(profile, 'user-data') };
for (const folder of Object.values(folders)) mkdirSync(folder, { recursive: true, mode: 0o700 });

// Chromium's single-instance socket lives in TMPDIR, whose path must stay short for a socket: a
// private folder of ours links to the profile's own temporary folder, so what it writes stays there.
const shortTmp = mkdtempSync(path.join(tmpdir(), 'tavro-browser-'));
symlinkSync(folders.tmp, path.join(shortTmp, 't'));
const removeShortTmp = () => rmSync(shortTmp, { recursive: true, force: true });
process.on('exit', removeShortTmp);
for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) process.on(signal, () => process.exit(0));

// Fontconfig under the launcher cannot read the system's font caches (/var/cache is not among what the
// browser may read) and, run as root, picks that folder to write its own and fails: every browser start
// would scan every font again, about half a second. Its caches go first to the profile instead, written
// by the first start and read by every later one; the system's configuration is read as before.
const xmlText = (text) => text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
let fontConfig = path.join(profile, 'fonts.conf');
try {
  writeFileSync(fontConfig, `<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <cachedir>${xmlText(path.join(folders.cache, 'fontconfig'))}</cachedir>
  <include ignore_missing="yes">/etc/fonts/fonts.conf</include>
</fontconfig>
`);
} catch (error) {
  process.stderr.write(`playwright MCP server: the browser's font configuration was not written (${error.message}); its fonts are scanned at each start\n`);
  fontConfig = undefined;
}

// What the browser sees of the environment: no bus, no keyring socket, nothing of the app's.
const env = { HOME: folders.home, TMPDIR: path.join(shortTmp, 't'), XDG_CACHE_HOME: folders.cache, XDG_CONFIG_HOME: folders.config,
  PATH: process.env.PATH ?? '/usr/bin:/bin' };
if (fontConfig) env.FONTCONFIG_FILE = fontConfig;
for (const name of ['LANG', 'LC_ALL', 'TZ', ...(headed ? ['DISPLAY', 'WAYLAND_DISPLAY', 'XDG_RUNTIME_DIR'] : [])]) {
  if (process.env[name]) env[name] = process.env[name];
}

// The launcher's own refusal (a kernel without Landlock, say) is worth a clear line before
// Playwright's generic launch error.
const probe = spawnSync(launcher, ['__tavro-browser-run', profile, '--', '/bin/true'], { env, timeout: 10000 });
if (probe.status !== 0) fail(`the browser could not be confined: ${String(probe.stderr).trim() || `exit ${probe.status}`}`);
const executablePath = path.join(here, 'confined-browser');
env.TAVRO_BROWSER_LAUNCHER = launcher;
env.TAVRO_BROWSER_PROGRAM = chromium;
env.TAVRO_BROWSER_PROFILE = profile;

const server = await createConnection({
  browser: {
    browserName: 'chromium',
    userDataDir: folders.data,
    launchOptions: {
      executablePath,
      headless: !headed,
      env,
      // The launcher's confinement stands in for the browser's own sandbox, which cannot start under it.
      chromiumSandbox: false,
      args: ['--password-store=basic', '--disable-background-networking', '--no-first-run', '--disable-sync'],
    },
  },
  outputDir: path.join(profile, 'output'),
});
await server.connect(new StdioServerTransport());
