// A loopback stand-in for the Dadod relay: mailboxes between machines and devices, speaking the
// bridge's documented routes. It keeps every body it carried, so a test can show that the relay
// sees ciphertext only. `startRelay()` for node tests; run directly it prints {"port":n} and serves
// until killed (for e2e), with GET /control/carried answering the bodies carried so far and
// GET /control/seen the requests.
import { createServer } from 'node:http';
import { pathToFileURL } from 'node:url';

const BODY_LIMIT = 2 * 1024 * 1024;

// `maxWaitMs` caps every long poll, for a relay reached through a stand-in that answers one request at a
// time (the e2e vendor's "/api/").
export async function startRelay({ refuse = false, maxWaitMs = 25_000 } = {}) {
  const machines = new Map(); // machineId -> { inbox: [], waiter, retired }
  const devices = new Map(); // deviceId -> { inbox: [], waiter }
  const carried = [];
  // Every request as "METHOD route" (route: the last path part, e.g. "register", "inbox"), and the
  // answers planned for the next requests to a route: { status, headers } each, taken in order.
  const seen = [];
  const planned = new Map();
  const box = (map, id) => {
    if (!map.has(id)) map.set(id, { inbox: [], waiter: null });
    return map.get(id);
  };
  const deliver = (entry, message) => {
    entry.inbox.push(message);
    if (entry.waiter) { const wake = entry.waiter; entry.waiter = null; wake(); }
  };
  const answer = (response, code, value) => {
    response.writeHead(code, { 'content-type': 'application/json' });
    response.end(JSON.stringify(value));
  };
  const server = createServer((request, response) => {
    let body = '';
    request.setEncoding('utf8');
    request.on('data', (chunk) => {
      body += chunk;
      if (body.length > BODY_LIMIT) request.destroy();
    });
    request.on('end', async () => {
      const url = new URL(request.url, 'http://relay');
      // Any base path may come before the routes (the desktop's relay address carries one).
      const all = url.pathname.split('/').filter(Boolean).map(decodeURIComponent);
      const parts = all.indexOf('v1') > 0 ? all.slice(all.indexOf('v1')) : all;
      let input = {};
      try { input = body ? JSON.parse(body) : {}; } catch { return answer(response, 400, { error: 'bad json' }); }
      if (parts[0] === 'control' && parts[1] === 'carried') return answer(response, 200, { carried });
      if (parts[0] === 'control' && parts[1] === 'seen') return answer(response, 200, { seen });
      if (parts[0] !== 'v1') return answer(response, 404, {});
      const route = parts[parts.length - 1];
      seen.push(`${request.method} ${route}`);
      const next = planned.get(route)?.shift();
      if (next) {
        response.writeHead(next.status, { 'content-type': 'application/json', ...(next.headers ?? {}) });
        return response.end(JSON.stringify({ error: 'planned' }));
      }
      if (refuse) return answer(response, 403, { error: 'refused' });
      if (parts[1] === 'machines' && parts[2] === 'register' && request.method === 'POST') {
        const machine = box(machines, input.machineId);
        if (machine.retired) return answer(response, 410, { error: 'retired' });
        return answer(response, 200, { ok: true });
      }
      if (parts[1] === 'machines' && parts.length === 4) {
        const machine = box(machines, parts[2]);
        if (parts[3] === 'inbox') {
          if (!machine.inbox.length) {
            const wait = Math.min(Number(url.searchParams.get('wait') ?? 0), maxWaitMs);
            await new Promise((resolve) => {
              machine.waiter = resolve;
              setTimeout(resolve, wait).unref();
            });
          }
          return answer(response, 200, { messages: machine.inbox.splice(0) });
        }
        if (parts[3] === 'outbox' && request.method === 'POST') {
          carried.push(input.body);
          deliver(box(devices, input.to), { from: parts[2], body: input.body });
          return answer(response, 200, { ok: true });
        }
        if (parts[3] === 'retire' && request.method === 'POST') {
          machine.retired = true;
          return answer(response, 200, { ok: true });
        }
      }
      if (parts[1] === 'devices' && parts.length === 4) {
        const device = box(devices, parts[2]);
        if (parts[3] === 'send' && request.method === 'POST') {
          const machine = box(machines, input.machineId);
          if (machine.retired) return answer(response, 410, { error: 'retired' });
          carried.push(input.body);
          deliver(machine, { from: parts[2], body: input.body });
          return answer(response, 200, { ok: true });
        }
        if (parts[3] === 'inbox') {
          if (!device.inbox.length) {
            const wait = Math.min(Number(url.searchParams.get('wait') ?? 0), maxWaitMs);
            await new Promise((resolve) => {
              device.waiter = resolve;
              setTimeout(resolve, wait).unref();
            });
          }
          return answer(response, 200, { messages: device.inbox.splice(0) });
        }
      }
      return answer(response, 404, {});
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    port,
    carried,
    machines,
    seen,
    plan: (route, ...answers) => {
      if (!planned.has(route)) planned.set(route, []);
      planned.get(route).push(...answers);
    },
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  const relay = await startRelay();
  process.stdout.write(JSON.stringify({ port: relay.port }) + '\n');
}
