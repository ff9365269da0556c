// A stdio MCP server that, when MCP_TEST_RELEASE_FILE is set, holds its answer to "initialize"
// until that file exists: the connect is then caught between its guard check and its registration.
import { existsSync, writeFileSync } from "node:fs";
import { createInterface } from "node:readline";

if (process.env.MCP_TEST_PID_FILE) writeFileSync(process.env.MCP_TEST_PID_FILE, String(process.pid));
const release = process.env.MCP_TEST_RELEASE_FILE;
const out = (value) => process.stdout.write(JSON.stringify(value) + "\n");
const lines = createInterface({ input: process.stdin });
lines.on("line", async (line) => {
  const message = JSON.parse(line);
  if (message.method !== "initialize") return;
  while (release && !existsSync(release)) await new Promise((done) => setTimeout(done, 10));
  out({ jsonrpc: "2.0", id: message.id, result: { protocolVersion: "2024-11-05", capabilities: {}, serverInfo: { name: "held", version: "1.0.0" } } });
});
