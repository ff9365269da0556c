// The coding-agent CLIs: where each is installed, how it is installed, and which file the
// runtime starts it as. An install fetches the CLI's package alone first and checks it against
// the integrity pinned here before anything of it is unpacked, then installs it with npm from
// the lock file of cli-locks/<agent> (every dependency pinned by integrity there), with
// package scripts off. Installs go to ~/.tavro/cli-tools/<agent>, under the one folder of
// ~/.tavro the sandbox leaves readable, whose bin folder heads the PATH the app gives its
// children; agents start by absolute path.
import { execFile } from 'node:child_process';
import { createHash } from 'node:crypto';
import { copyFileSync, createReadStream, createWriteStream, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, realpathSync, renameSync, rmSync, statSync, symlinkSync } from 'node:fs';
import { pipeline } from 'node:stream/promises';
import { createBrotliDecompress } from 'node:zlib';
import { homedir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

// The checked-in lock files, one folder per agent.
export const CLI_LOCKS = fileURLToPath(new URL('./cli-locks/', import.meta.url));

// Pinned: version and the registry's integrity of that version's tarball (the same as in its
// lock). `native`: the program inside node_modules when the package's own bin is a placeholder
// that only its install script would replace.
export const CLI_PACKAGES = {
  'claude-code': {
    packageName: '@anthropic-ai/claude-code',
    version: '2.1.349',
    integrity: 'sha512-CpCG2gGvou1bCkTxzzBfXoWlbcpLhAhM3yff7cP22V667/hCDiE647CZwMxzQOd0x2cW8kleJOoduIFMSZAGoQ==',
    bin: 'claude',
    native: '@anthropic-ai/claude-code-linux-x64/claude',
  },
  codex: {
    packageName: '@openai/codex',
    version: '0.177.3',
    integrity: 'sha512-BsV11FZ+jcJCSurNPJjNBellFaer9zdc9V4U5JWDnxWuwxIyk7BiC3oVY8GSk4qF0Byewn3qf55TEDUqb98LPw==',
    bin: 'codex',
  },
  gemini: {
    packageName: '@google/gemini-cli',
    version: '0.72.0',
    integrity: 'sha512-xPmxRGr5Aur4/Kru8qdLNYxpXgc68UcHeQiu4Kt96HqH+5SMU32ND66tZCtgTkYeCC2uKrGP6MzIepOk/yl5ww==',
    bin: 'gemini',
  },
  // Its Linux program, brotli-compressed in the per-platform package, which the wrapper package's
  // install script would unpack into the home folder: that package alone, unpacked here (`unpack`)
  // beside the compressed copy.
  grok: {
    packageName: '@xai-official/grok-linux-x64',
    version: '1.0.41',
    integrity: 'sha512-5KS0AMeGYQh3++0EEZPKVjAcalFQma8K5SKMhBu1k1OVNpA/lO+fRgecS1/kOsLaGaPDPfQm611Z+a5J9dLfAg==',
    bin: 'grok',
    native: '@xai-official/grok-linux-x64/bin/grok',
    unpack: '@xai-official/grok-linux-x64/bin/grok.br',
  },
};

const INSTALL_TIMEOUT_MS = 590_000;

export const cliToolsFolder = (home = homedir()) => path.join(home, '.tavro', 'cli-tools');

function isExecutableFile(file) {
  try {
    return statSync(file).isFile();
  } catch {
    return false;
  }
}

// The CLI's program: our install first, then the PATH. Resolved through links, so the launcher
// grants the folder the program really lives in.
export function findCliProgram(agentType, environment = process.env, home = homedir()) {
  const pin = CLI_PACKAGES[agentType];
  return pin ? findProgram(pin, environment, home) : null;
}

function findProgram(pin, environment, home) {
  const candidates = [path.join(cliToolsFolder(home), 'bin', pin.bin)];
  for (const entry of String(environment.PATH ?? '').split(':')) if (entry) candidates.push(path.join(entry, pin.bin));
  for (const candidate of candidates) {
    if (!path.isAbsolute(candidate) || !isExecutableFile(candidate)) continue;
    try {
      return realpathSync(candidate);
    } catch {
      // a dangling link: try the next
    }
  }
  return null;
}

// The package folder a program found above belongs to (for the native parts beside it).
export function packageFolderOf(program, packageName) {
  let folder = path.dirname(program);
  while (folder !== path.dirname(folder)) {
    const manifest = path.join(folder, 'package.json');
    if (existsSync(manifest)) {
      try {
        if (JSON.parse(readFileSync(manifest, 'utf8')).name === packageName) return folder;
      } catch {
        // not ours
      }
    }
    folder = path.dirname(folder);
  }
  return null;
}

function run(program, args, options) {
  return new Promise((resolve, reject) => {
    execFile(program, args, { ...options, maxBuffer: 16 * 1024 * 1024 }, (error, stdout, stderr) => {
      if (error) reject(Object.assign(error, { stdout: String(stdout), stderr: String(stderr) }));
      else resolve({ stdout: String(stdout), stderr: String(stderr) });
    });
  });
}

// The version and integrity npm recorded for the installed package (its hidden lock file).
function installedIntegrity(folder, packageName) {
  try {
    const packages = JSON.parse(readFileSync(path.join(folder, 'node_modules', '.package-lock.json'), 'utf8')).packages ?? {};
    return packages[`node_modules/${packageName}`] ?? null;
  } catch {
    return null;
  }
}

async function fileIntegrity(file) {
  const hash = createHash('sha512');
  for await (const chunk of createReadStream(file)) hash.update(chunk);
  return `sha512-${hash.digest('base64')}`;
}

// The program from its brotli-compressed copy: written beside its name, then renamed into place.
async function unpackProgram(compressed, program) {
  const partial = `${program}.partial`;
  try {
    await pipeline(createReadStream(compressed), createBrotliDecompress(), createWriteStream(partial, { mode: 0o755 }));
    renameSync(partial, program);
  } finally {
    rmSync(partial, { force: true });
  }
}

// The folder's bin links, so terminals (whose PATH starts there) find the CLIs too.
function linkBin(folder, agentType, pin) {
  const target = path.join(folder, agentType, 'node_modules', pin.native ?? path.join('.bin', pin.bin));
  const link = path.join(folder, 'bin', pin.bin);
  mkdirSync(path.dirname(link), { recursive: true });
  rmSync(link, { force: true });
  symlinkSync(path.relative(path.dirname(link), target), link);
}

export function installedVersion(agentType, home = homedir()) {
  const pin = CLI_PACKAGES[agentType];
  if (!pin) return null;
  return installedIntegrity(path.join(cliToolsFolder(home), agentType), pin.packageName)?.version ?? null;
}

const lastLines = (error) => (error.stderr || error.message || '').trim().split('\n').slice(-3).join(' ');

// Installs the pinned CLI unless that version is there; `progress` gets one line per step.
// `packages` and `locks` are the pins and lock folders (tests give their own); a pin's `spec`
// says where its package comes from, the registry when it has none.
export async function ensureCliInstalled(
  agentType,
  { progress = () => {}, environment = process.env, home = homedir(), packages = CLI_PACKAGES, locks = CLI_LOCKS } = {},
) {
  const pin = packages[agentType];
  if (!pin) throw new Error(`No command-line tool is known for agent ${agentType}`);
  const folder = cliToolsFolder(home);
  const target = path.join(folder, agentType);
  const spec = `${pin.packageName}@${pin.version}`;
  const present = installedIntegrity(target, pin.packageName);
  if (present?.version === pin.version && present.integrity === pin.integrity && findProgram(pin, { PATH: '' }, home)) {
    progress(`${spec} is installed`);
    return { installed: false, version: pin.version };
  }
  progress(`Installing ${spec}`);
  mkdirSync(folder, { recursive: true });
  const staging = mkdtempSync(path.join(folder, '.fetch-'));
  try {
    // The package alone, as a file: npm pack unpacks nothing and runs nothing of it.
    try {
      await run('npm', ['pack', pin.spec ?? spec, '--pack-destination', staging, '--ignore-scripts', '--loglevel=error'], {
        env: environment,
        cwd: staging,
        timeout: INSTALL_TIMEOUT_MS,
      });
    } catch (error) {
      throw new Error(`Installing ${spec} failed: ${lastLines(error)}`);
    }
    const tarballs = readdirSync(staging).filter((name) => name.endsWith('.tgz'));
    if (tarballs.length !== 1) throw new Error(`Installing ${spec} failed: npm pack left ${tarballs.length} packages`);
    const fetched = await fileIntegrity(path.join(staging, tarballs[0]));
    if (fetched !== pin.integrity) {
      throw new Error(`Installing ${spec} refused: the package's integrity is ${fetched}, not the pinned ${pin.integrity}`);
    }
    // Then the install itself from our lock, which pins every package by integrity.
    try {
      mkdirSync(target, { recursive: true });
      for (const name of ['package.json', 'package-lock.json']) copyFileSync(path.join(locks, agentType, name), path.join(target, name));
      await run('npm', ['ci', '--ignore-scripts', '--no-audit', '--no-fund', '--loglevel=error'], {
        env: environment,
        cwd: target,
        timeout: INSTALL_TIMEOUT_MS,
      });
    } catch (error) {
      throw new Error(`Installing ${spec} failed: ${lastLines(error)}`);
    }
  } finally {
    rmSync(staging, { recursive: true, force: true });
  }
  const recorded = installedIntegrity(target, pin.packageName);
  if (recorded?.version !== pin.version || recorded.integrity !== pin.integrity) {
    throw new Error(`Installing ${spec} failed: the installed package's integrity ${recorded?.integrity ?? 'is unknown'}, not ${pin.integrity}`);
  }
  if (pin.unpack) {
    try {
      await unpackProgram(path.join(target, 'node_modules', pin.unpack), path.join(target, 'node_modules', pin.native));
    } catch (error) {
      throw new Error(`Installing ${spec} failed: its program could not be unpacked (${error.code ?? error.message})`);
    }
  }
  linkBin(folder, agentType, pin);
  if (!findProgram(pin, { PATH: '' }, home)) throw new Error(`Installing ${spec} left no ${pin.bin} program in ${folder}/bin`);
  progress(`Installed ${spec}`);
  return { installed: true, version: pin.version };
}
