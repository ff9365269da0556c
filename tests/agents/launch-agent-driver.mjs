// Stands in for the agent runtime around its agent launch: drops its secrets at start as the
// runtime does, launches one agent from the job file in argv[2] ({...launchAgent options}) and
// prints one JSON line: the runtime's and the agent's pid, the agent's exit and output, and
// whether the session's temp folder was gone after the exit, what it made or changed in the project that is read as commands (and, asked again, nothing); or {error} when the launch refused.
// With "modelStandIn" the job's model is a loopback stand-in of this process ("pong" on
// GET /v1/ping), on the port reported as modelPort.
import { existsSync, readFileSync } from 'node:fs';
import { once } from 'node:events';
import { createServer } from 'node:http';
import { dropSecrets, launchAgent } from '../../Resources/embedded-runtime/provider-runtime/agent-launch.mjs';

dropSecrets(process.env);
const job = JSON.parse(readFileSync(process.argv[2], 'utf8'));
let modelPort = null;
if (job.modelStandIn) {
  const model = createServer((request, response) => {
    response.writeHead(request.url === '/v1/ping' ? 200 : 404);
    response.end(request.url === '/v1/ping' ? 'pong' : '');
  });
  await new Promise((resolve) => model.listen(0, '127.0.0.1', resolve));
  model.unref();
  modelPort = model.address().port;
  job.model = { ...job.model, baseUrl: `http://127.0.0.1:${modelPort}` };
}
try {
  const { child, relay, tempFolder, mode, changedProjectFiles } = await launchAgent(job);
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (chunk) => (stdout += chunk));
  child.stderr.on('data', (chunk) => (stderr += chunk));
  child.stdin.end();
  const [code, signal] = await once(child, 'close');
  console.log(
    JSON.stringify({
      runtimePid: process.pid,
      agentPid: child.pid,
      code,
      signal,
      stdout,
      stderr,
      mode,
      relayPort: relay?.port ?? null,
      modelPort,
      tempFolder,
      tempFolderLeft: existsSync(tempFolder),
      changedProjectFiles: changedProjectFiles(),
      changedAgain: changedProjectFiles(),
    }),
  );
} catch (error) {
  console.log(JSON.stringify({ error: error.message }));
}
