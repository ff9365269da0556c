// The coding-agent CLIs: where each is installed, how it is installed (npm, pinned, the
// package's integrity checked against ours), and which file the runtime starts it as. Installs go
// to ~/.tavro/cli-tools, the one folder under ~/.tavro the sandbox leaves readable, whose bin
// folder heads the PATH the app gives its children; agents start by absolute path.
import { execFile } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, realpathSync, rmSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import { homedir } from 'node:os';
import path from 'node:path';

// Pinned: version and the registry's integrity of that version's tarball.
export const CLI_PACKAGES = {
  'claude-code': {
    packageName: '@anthropic-ai/claude-code',
    version: '2.1.349',
    integrity: 'sha512-CpCG2gGvou1bCkTxzzBfXoWlbcpLhAhM3yff7cP22V667/hCDiE647CZwMxzQOd0x2cW8kleJOoduIFMSZAGoQ==',
    bin: 'claude',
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
  if (!pin) return null;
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

// The integrity npm recorded for the installed package, in the folder's lock file.
function installedIntegrity(folder, packageName) {
  try {
    const packages = JSON.parse(readFileSync(path.join(folder, 'package-lock.json'), 'utf8')).packages ?? {};
    return packages[`node_modules/${packageName}`] ?? null;
  } catch {
    return null;
  }
}

// The folder's bin links, so terminals (whose PATH starts there) find the CLIs too.
function linkBin(folder, bin) {
  const target = path.join(folder, 'node_modules', '.bin', bin);
  const link = path.join(folder, 'bin', bin);
  mkdirSync(path.dirname(link), { recursive: true });
  rmSync(link, { force: true });
  symlinkSync(path.relative(path.dirname(link), target), link);
}

export function installedVersion(agentType, home = homedir()) {
  const pin = CLI_PACKAGES[agentType];
  if (!pin) return null;
  return installedIntegrity(cliToolsFolder(home), pin.packageName)?.version ?? null;
}

// Installs the pinned CLI with npm unless that version is there; `progress` gets one line per step.
// npm checks the tarball against the integrity the registry names; we check that this is ours.
export async function ensureCliInstalled(agentType, { progress = () => {}, environment = process.env, home = homedir() } = {}) {
  const pin = CLI_PACKAGES[agentType];
  if (!pin) throw new Error(`No command-line tool is known for agent ${agentType}`);
  const folder = cliToolsFolder(home);
  const spec = `${pin.packageName}@${pin.version}`;
  const present = installedIntegrity(folder, pin.packageName);
  if (present?.version === pin.version && present.integrity === pin.integrity && findCliProgram(agentType, { PATH: '' }, home)) {
    progress(`${spec} is installed`);
    return { installed: false, version: pin.version };
  }
  progress(`Installing ${spec}`);
  try {
    mkdirSync(folder, { recursive: true });
    if (!existsSync(path.join(folder, 'package.json'))) writeFileSync(path.join(folder, 'package.json'), '{"private":true}\n');
    await run('npm', ['install', '--prefix', folder, '--save-exact', '--no-audit', '--no-fund', '--loglevel=error', spec], {
      env: environment,
      timeout: INSTALL_TIMEOUT_MS,
    });
  } catch (error) {
    const said = (error.stderr || error.message || '').trim().split('\n').slice(-3).join(' ');
    throw new Error(`Installing ${spec} failed: ${said}`);
  }
  const recorded = installedIntegrity(folder, pin.packageName);
  if (recorded?.version !== pin.version || recorded.integrity !== pin.integrity) {
    throw new Error(`Installing ${spec} failed: the installed package's integrity ${recorded?.integrity ?? 'is unknown'}, not ${pin.integrity}`);
  }
  linkBin(folder, pin.bin);
  if (!findCliProgram(agentType, { PATH: '' }, home)) throw new Error(`Installing ${spec} left no ${pin.bin} program in ${folder}/bin`);
  progress(`Installed ${spec}`);
  return { installed: true, version: pin.version };
}
