// Building the 4,096-tool catalog (name mapping, schema copying, duplicate checks, the limit)
// against copying the same list of definitions: the catalog's own cost as a ratio.
import { describe } from 'vitest';
import { bench } from './bench';
import { buildModelToolCatalog, type SourceTool } from '../../frontend/src/chat/toolCatalog';

const schema = { properties: { query: { type: 'string', description: 'q', default: 'x' }, limit: { type: 'integer' } }, required: ['query'] };
const serverTools: SourceTool[] = Array.from({ length: 2048 }, (_, i) => ({ name: `tool_${i}`, description: `Tool ${i}`, inputSchema: schema }));
const publisherTools: SourceTool[] = Array.from({ length: 2048 }, (_, i) => ({ name: `op_${i}`, description: `Op ${i}`, inputSchema: schema }));
const sources = {
  hostedTavroTools: () => [],
  mcpServers: () => [{ server: 'files', tools: serverTools }],
  gatewayPublishers: () => [{ slug: 'github', name: 'GitHub', tools: publisherTools }],
  activeToolsetPublishers: () => null,
  warn: () => undefined,
};
const built = buildModelToolCatalog(sources, 'claude-sonnet');

describe('a 4,096-tool catalog', () => {
  bench('copying the finished definitions', () => {
    structuredClone(built);
  });

  bench('buildModelToolCatalog', () => {
    buildModelToolCatalog(sources, 'claude-sonnet');
  });
});
