// The CLI install against a package of its own making whose install scripts and program each
// leave a marker file: once with a pin that does not match the package (a tampered download),
// once with the matching pin. Everything lives in the folder given as the first argument
// (home, npm cache, the package); prints one JSON line of findings.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const root = path.resolve(process.argv[2]);
const runtimeDir = path.resolve(process.argv[3]);
const { ensureCliInstalled } = await import(pathToFileURL(path.join(runtimeDir, 'cli-tools.mjs')).href);

const marker = path.join(root, 'ran');
const environment = { ...process.env, HOME: path.join(root, 'home'), npm_config_cache: path.join(root, 'npm-cache'), npm_config_offline: 'true' };
mkdirSync(environment.HOME, { recursive: true });

// The package: every install script and the program itself record that they ran.
const source = path.join(root, 'source');
mkdirSync(source, { recursive: true });
const record = (what) => `node -e "require('fs').appendFileSync(process.env.TAVRO_MARKER, '${what}\\n')"`;
writeFileSync(
  path.join(source, 'package.json'),
  JSON.stringify({
    name: 'tavro-marker-cli',
    version: '1.0.0',
    bin: { 'marker-cli': 'cli.js' },
    scripts: { preinstall: record('preinstall'), install: record('install'), postinstall: record('postinstall') },
  }),
);
writeFileSync(path.join(source, 'cli.js'), "#!/usr/bin/env node\nrequire('fs').appendFileSync(process.env.TAVRO_MARKER, 'program\\n');\n", { mode: 0o755 });
environment.TAVRO_MARKER = marker;
execFileSync('npm', ['pack', '--ignore-scripts', '--loglevel=error', '--pack-destination', root], { cwd: source, env: environment });
const tarball = path.join(root, readdirSync(root).find((name) => name.endsWith('.tgz')));
const integrity = `sha512-${createHash('sha512').update(readFileSync(tarball)).digest('base64')}`;

// Its lock, as the checked-in ones are made.
const locks = path.join(root, 'locks');
mkdirSync(path.join(locks, 'marker'), { recursive: true });
writeFileSync(path.join(locks, 'marker', 'package.json'), JSON.stringify({ name: 'tavro-cli-marker', private: true, dependencies: { 'tavro-marker-cli': `file:${tarball}` } }));
execFileSync('npm', ['install', '--package-lock-only', '--ignore-scripts', '--loglevel=error'], { cwd: path.join(locks, 'marker'), env: environment });

const pin = (given) => ({ marker: { packageName: 'tavro-marker-cli', version: '1.0.0', integrity: given, bin: 'marker-cli', spec: tarball } });
const attempt = async (given) => {
  try {
    return { result: await ensureCliInstalled('marker', { environment, home: environment.HOME, packages: pin(given), locks }) };
  } catch (error) {
    return { error: error.message };
  }
};
const tools = path.join(environment.HOME, '.tavro', 'cli-tools');
const ran = () => (existsSync(marker) ? readFileSync(marker, 'utf8').trim().split('\n') : []);

const tampered = await attempt(`sha512-${createHash('sha512').update('another package').digest('base64')}`);
const afterTampered = { ran: ran(), unpacked: existsSync(path.join(tools, 'marker', 'node_modules')), left: readdirSync(tools) };
const pinned = await attempt(integrity);
const afterPinned = {
  ran: ran(),
  installed: existsSync(path.join(tools, 'marker', 'node_modules', 'tavro-marker-cli', 'cli.js')),
  left: readdirSync(tools).sort(),
};
console.log(JSON.stringify({ tampered, afterTampered, pinned, afterPinned }));
