// Finding the publishers and their tools on the hosted MCP service: "list_agent_publishers" page by
// page, then "list_mcp_tools" for every publisher at once. Each catalog read is authorized first,
// like any other tool call; a failed publisher listing gives nothing, a failed tool listing only
// costs that publisher its tools.
import { errorMessage } from './errors';
import { textItems, type McpToolResult } from './outcome';

export const kPublisherPageSize = 50;

export interface GatewayToolEntry {
  publisher: string;
  publisherName: string;
  tool: { name: string; description: string; inputSchema: unknown };
}

export type CatalogCall = (tool: string, args: Record<string, unknown>) => Promise<McpToolResult>;

export interface DiscoveryDeps {
  call: CatalogCall;
  report: (kind: string, message: string) => void;
}

export interface Discovered {
  publishers: string[];
  tools: GatewayToolEntry[];
}

const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

export const emptySchema = () => ({ type: 'object', properties: {} });

export function toolEntry(publisher: string, name: string, description: unknown, inputSchema: unknown): GatewayToolEntry {
  return {
    publisher,
    publisherName: publisher,
    tool: {
      name,
      description: typeof description === 'string' && description !== '' ? description : `${name} from ${publisher}`,
      inputSchema: inputSchema ?? emptySchema(),
    },
  };
}

function slugOf(entry: unknown): string | null {
  if (!isRecord(entry)) return null;
  const slug = entry.slug ?? entry.name;
  return typeof slug === 'string' && slug !== '' ? slug : null;
}

class DiscoveryFailure extends Error {}

async function listPublishers(deps: DiscoveryDeps): Promise<string[]> {
  const fail = (kind: string, message: string): never => {
    console.warn(`[MCP Gateway] ${message}`);
    deps.report(kind, message);
    throw new DiscoveryFailure(message);
  };
  const slugs: string[] = [];
  const seen = new Set<string>();
  for (let offset = 0; ; offset += kPublisherPageSize) {
    const result = await deps.call('list_agent_publishers', { limit: kPublisherPageSize, offset });
    const hasContent = Array.isArray(result?.content) && result.content.length > 0;
    if (result?.isError === true || !hasContent) {
      fail(
        'McpGatewayPublisherListFailure',
        `list_agent_publishers returned error/empty content at offset ${offset} (isError=${result?.isError === true}, hasContent=${hasContent})`,
      );
    }
    const text = textItems(result.content)[0];
    if (text === undefined) fail('McpGatewayPublisherListFailure', `list_agent_publishers returned no text content at offset ${offset}`);
    let parsed: unknown;
    try {
      parsed = JSON.parse(text as string);
    } catch (error) {
      fail(
        'McpGatewayPublisherListParseFailure',
        `failed to parse list_agent_publishers response at offset ${offset}: ${errorMessage(error)}`,
      );
    }
    const listed = isRecord(parsed) ? (parsed.publishers ?? parsed.data ?? parsed) : parsed;
    let onPage = 0;
    let added = 0;
    for (const entry of Array.isArray(listed) ? listed : []) {
      const slug = slugOf(entry);
      if (slug === null) continue;
      onPage += 1;
      if (seen.has(slug)) continue;
      seen.add(slug);
      slugs.push(slug);
      added += 1;
    }
    if (onPage < kPublisherPageSize || added === 0) return slugs;
  }
}

async function listTools(deps: DiscoveryDeps, publisher: string): Promise<GatewayToolEntry[]> {
  let result: McpToolResult;
  try {
    result = await deps.call('list_mcp_tools', { publisher });
  } catch (error) {
    console.warn(`[MCP Gateway] list_mcp_tools(${publisher}) failed:`, error);
    return [];
  }
  const text = result?.isError === true ? undefined : textItems(result?.content)[0];
  if (text === undefined) {
    console.warn(`[MCP Gateway] list_mcp_tools(${publisher}) returned error/empty content`);
    return [];
  }
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch (error) {
    const message = `failed to parse list_mcp_tools(${publisher}) response: ${errorMessage(error)}`;
    console.warn(`[MCP Gateway] ${message}`);
    deps.report('McpGatewayPublisherToolsParseFailure', message);
    return [];
  }
  const listed = isRecord(parsed) ? parsed.tools : parsed;
  return (Array.isArray(listed) ? listed : []).flatMap((tool) =>
    isRecord(tool) && typeof tool.name === 'string' && tool.name !== ''
      ? [toolEntry(publisher, tool.name, tool.description, tool.inputSchema)]
      : [],
  );
}

export async function discoverPublisherTools(deps: DiscoveryDeps): Promise<Discovered> {
  let publishers: string[];
  try {
    publishers = await listPublishers(deps);
  } catch (error) {
    if (error instanceof DiscoveryFailure) return { publishers: [], tools: [] };
    throw error;
  }
  if (publishers.length === 0) {
    console.warn('[MCP Gateway] list_agent_publishers returned 0 publishers');
    return { publishers, tools: [] };
  }
  const perPublisher = await Promise.all(publishers.map((publisher) => listTools(deps, publisher)));
  return { publishers, tools: perPublisher.flat() };
}
