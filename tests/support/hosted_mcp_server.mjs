// The hosted MCP service as the backend tests meet it: the published SDK's streamable-HTTP server
// transport on 127.0.0.1, one SDK server per session, with the vendor's own tools, publisher
// tools ("call_publisher" and native "mcp__{publisher}__{tool}") and settlement metadata in
// results. Prints {"port": N} once listening.
//
// A call's top-level "reply" member shapes its result: "meta" becomes the result's "_meta",
// "isError" its is-error flag. The tool "hold" answers only after POST /control/release.
// "/mcp?reply=json" sessions answer in JSON bodies, the others in event streams.
// GET /control/log answers what arrived: initializes, calls and deletes with their session ids.
// POST /control/reset starts afresh for the next test: every session closed and forgotten (a late
// request on one finds none), held calls let go, the log emptied. With --until-input-ends it ends
// when its input closes, so it never outlives the test process that started it.
import http from "node:http";
import { randomUUID } from "node:crypto";

const sdk = new URL("../mcp/servers/node_modules/@modelcontextprotocol/sdk/dist/esm/", import.meta.url);
const { Server } = await import(new URL("server/index.js", sdk));
const { StreamableHTTPServerTransport } = await import(new URL("server/streamableHttp.js", sdk));
const { ListToolsRequestSchema, CallToolRequestSchema } = await import(new URL("types.js", sdk));

const tools = [
  {
    name: "list_agent_publishers",
    description: "Lists the publishers an agent may call",
    inputSchema: { type: "object", properties: { limit: { type: "number" }, offset: { type: "number" } } },
  },
  {
    name: "list_mcp_tools",
    description: "Lists one publisher's tools",
    inputSchema: { type: "object", properties: { publisher: { type: "string" } }, required: ["publisher"] },
  },
  {
    name: "call_publisher",
    description: "Calls a publisher tool",
    inputSchema: {
      type: "object",
      properties: { publisher: { type: "string" }, tool: { type: "string" }, tool_args: { type: "object" } },
      required: ["publisher", "tool"],
    },
  },
  {
    name: "mcp__weather__forecast",
    description: "Weather forecast",
    inputSchema: { type: "object", properties: { city: { type: "string" } } },
  },
  { name: "whoami", inputSchema: { type: "object" } },
  { name: "hold", description: "Answers once released", inputSchema: { type: "object" } },
];

const log = { initializes: [], calls: [], deletes: [] };
const sessions = new Map();
let held = [];
let heldWaiters = [];
// Bumped at each reset: a request begun before it never reaches the new log.
let generation = 0;

function makeServer() {
  const server = new Server({ name: "tavro-hosted-stand-in", version: "9.9.9" }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
  server.setRequestHandler(CallToolRequestSchema, async (request) => {
    const { name } = request.params;
    const args = request.params.arguments ?? {};
    if (name === "hold") {
      await new Promise((resolve) => {
        held.push(resolve);
        heldWaiters.splice(0).forEach((wake) => wake());
      });
    }
    let text = JSON.stringify({ name, arguments: args });
    if (name === "list_agent_publishers") text = JSON.stringify({ publishers: [{ slug: "weather", name: "Weather" }] });
    if (name === "list_mcp_tools") {
      text = JSON.stringify({ tools: [{ name: "forecast", description: "Weather forecast", inputSchema: { type: "object" } }] });
    }
    const result = { content: [{ type: "text", text }] };
    const reply = args.reply ?? {};
    if (reply.isError !== undefined) result.isError = reply.isError;
    if (reply.meta !== undefined) result._meta = reply.meta;
    return result;
  });
  return server;
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on("data", (chunk) => chunks.push(chunk));
    req.on("end", () => resolve(Buffer.concat(chunks).toString("utf8")));
    req.on("error", reject);
  });
}

function json(res, status, value) {
  res.writeHead(status, { "Content-Type": "application/json" });
  res.end(JSON.stringify(value));
}

async function handleMcp(req, res, url) {
  const begun = generation;
  const sessionId = req.headers["mcp-session-id"];
  let body;
  if (req.method === "POST") {
    const text = await readBody(req);
    if (begun !== generation) return json(res, 404, { jsonrpc: "2.0", error: { code: -32001, message: "Session not found" }, id: null });
    try {
      body = JSON.parse(text);
    } catch {
      return json(res, 400, { jsonrpc: "2.0", error: { code: -32700, message: "Parse error" }, id: null });
    }
  }
  if (sessionId !== undefined) {
    const transport = sessions.get(sessionId);
    if (transport && body?.method === "tools/call") {
      const { name, arguments: args } = body.params ?? {};
      log.calls.push({ session: sessionId, name, arguments: args ?? null, authorization: req.headers.authorization ?? null });
    }
    if (!transport) return json(res, 404, { jsonrpc: "2.0", error: { code: -32001, message: "Session not found" }, id: null });
    if (req.method === "DELETE") log.deletes.push(sessionId);
    return transport.handleRequest(req, res, body);
  }
  if (req.method !== "POST" || body?.method !== "initialize") {
    return json(res, 400, { jsonrpc: "2.0", error: { code: -32000, message: "No session" }, id: null });
  }
  let id;
  const transport = new StreamableHTTPServerTransport({
    sessionIdGenerator: () => randomUUID(),
    enableJsonResponse: url.searchParams.get("reply") === "json",
    onsessioninitialized: (newId) => {
      if (begun !== generation) return;
      id = newId;
      sessions.set(newId, transport);
      log.initializes.push({ session: newId, authorization: req.headers.authorization ?? null });
    },
  });
  transport.onclose = () => {
    if (id !== undefined) sessions.delete(id);
  };
  await makeServer().connect(transport);
  return transport.handleRequest(req, res, body);
}

const listener = http.createServer(async (req, res) => {
  const url = new URL(req.url, "http://127.0.0.1");
  try {
    if (url.pathname === "/mcp") return await handleMcp(req, res, url);
    if (url.pathname === "/control/log") return json(res, 200, log);
    if (url.pathname === "/control/reset") {
      generation += 1;
      const open = [...sessions.values()];
      sessions.clear();
      await Promise.allSettled(open.map((transport) => transport.close()));
      held.splice(0).forEach((resolve) => resolve());
      heldWaiters.splice(0).forEach((wake) => wake());
      log.initializes = [];
      log.calls = [];
      log.deletes = [];
      return json(res, 200, { ok: true });
    }
    if (url.pathname === "/control/release") {
      held.splice(0).forEach((resolve) => resolve());
      return json(res, 200, { ok: true });
    }
    if (url.pathname === "/control/wait-held") {
      if (held.length === 0) await new Promise((wake) => heldWaiters.push(wake));
      return json(res, 200, { held: held.length });
    }
    json(res, 404, { error: "not found" });
  } catch (error) {
    if (!res.headersSent) json(res, 500, { error: String(error) });
  }
});
// Started with --until-input-ends (the unit tests' one process), it ends when its input does.
if (process.argv.includes("--until-input-ends")) {
  process.stdin.on("end", () => process.exit(0));
  process.stdin.resume();
}
listener.listen(0, "127.0.0.1", () => {
  process.stdout.write(JSON.stringify({ port: listener.address().port }) + "\n");
});
