// Drives the real model relay of agent-launch.mjs in front of a loopback stand-in model that
// counts what reaches it: sends the requests of argv[2] (a JSON list of {host, origin}) one at a
// time and prints one JSON line: each answer's status and the stand-in's count after it.
import { readFileSync } from 'node:fs';
import { createServer, request } from 'node:http';
import { startModelRelay } from '../../Resources/embedded-runtime/provider-runtime/agent-launch.mjs';

const cases = JSON.parse(readFileSync(process.argv[2], 'utf8'));
let seen = 0;
const model = createServer((incoming, outgoing) => {
  seen += 1;
  outgoing.writeHead(200);
  outgoing.end('pong');
});
await new Promise((resolve) => model.listen(0, '127.0.0.1', resolve));
const relay = await startModelRelay(`http://127.0.0.1:${model.address().port}/v1`);

const send = ({ host, origin }) =>
  new Promise((resolve, reject) => {
    const headers = { host: host.replace('PORT', String(relay.port)) };
    if (origin) headers.origin = origin;
    const sent = request({ host: '127.0.0.1', port: relay.port, path: '/v1/ping', method: 'POST', headers }, (answer) => {
      answer.resume();
      answer.on('end', () => resolve(answer.statusCode));
    });
    sent.on('error', reject);
    sent.end('{}');
  });

const answers = [];
for (const one of cases) answers.push({ status: await send(one), modelSaw: seen });
relay.close();
model.close();
console.log(JSON.stringify(answers));
