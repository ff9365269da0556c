// A stdio MCP server whose one tool asks the user for their name with an MCP form, and answers
// with what the form gave back, so a test sees the user's answer reach the server.
import { McpServer } from '../mcp/servers/node_modules/@modelcontextprotocol/sdk/dist/esm/server/mcp.js';
import { StdioServerTransport } from '../mcp/servers/node_modules/@modelcontextprotocol/sdk/dist/esm/server/stdio.js';

const server = new McpServer({ name: 'tavro-test-form', version: '1.0.0' });
server.tool('ask_name', 'Asks the user their name', {}, async () => {
  const result = await server.server.elicitInput({
    message: 'What is your name?',
    requestedSchema: { type: 'object', properties: { name: { type: 'string', title: 'Name' } }, required: ['name'] },
  });
  return { content: [{ type: 'text', text: `form answered: ${JSON.stringify(result)}` }] };
});
await server.connect(new StdioServerTransport());
