// A sound stdio MCP server built on the published SDK: one tool, one resource.
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { z } from "zod";

const server = new McpServer({ name: "tavro-test-sdk", version: "1.2.3" });
server.tool("echo", "Echoes its text", { text: z.string() }, async ({ text }) => ({
  content: [{ type: "text", text: `echo: ${text}` }],
}));
server.resource("greeting", "test://greeting", { mimeType: "text/plain" }, async (uri) => ({
  contents: [{ uri: uri.href, text: "hello" }],
}));
await server.connect(new StdioServerTransport());
