// What a chat turn reads of the areas the shell makes after the chat area: the connected MCP
// servers, the hosted gateway's catalog and calls, the toolsets, the thread's skills and the local
// agents with their settings. The shell binds them once they exist, as it binds the auth area.
import type { McpConnection } from '../mcp/clientStore';
import type { AgentSettingsInput, CapabilityInputs, InstalledSkill } from './capabilities';
import type { GatewayStorePort, X402Port } from './gatewayRoutes';
import type { GatewayPublisherTools, McpServerTools, SourceTool } from './toolCatalog';
import type { OrchestrationClientDeps } from './orchestrationClient';
import type { MemoryEntry } from '../conversations/messages';

// What the memory panel of a reply asks of the memory service. Each call throws a plain sentence
// when the service did not take the change.
export interface MessageMemoryPort {
  forget: (memoryId: string) => Promise<void>;
  correct: (request: { correction: string; used: MemoryEntry[]; answerId: string }) => Promise<{
    notice: string;
    droppedMemoryId?: string;
    suppression?: { memoryId: string; answerId: string; reason: string };
  }>;
}

export interface ChatSources {
  mcpServers: () => McpServerTools[];
  gateway: GatewayStorePort & {
    // The vendor's own tools of a profile's hosted connection.
    vendorTools: (profileId: string | null) => SourceTool[];
    publishers: (profileId: string | null) => GatewayPublisherTools[];
  };
  toolsets: {
    // The active profile's active toolset; null without one.
    active: () => string[] | null;
    forProfile: (profileId: string) => Promise<string[] | null>;
  };
  skills: {
    // The thread's skills for the project, its selections loaded first.
    forThread: (projectRoot: string | null, threadId: string) => Promise<InstalledSkill[]>;
    // The same from what is loaded already, for the context gauge.
    loaded: (projectRoot: string | null, threadId: string) => InstalledSkill[];
  };
  agents: () => CapabilityInputs['agents'];
  agentSettings: () => AgentSettingsInput;
  // The wallet: its payment store for paid tool calls, and the balance a 402 carries.
  wallet?: { x402: X402Port; updateBalance: (availableBalanceAtomic: string) => void };
  // The cloud memory a turn recalls from and captures into; without it a turn has no memory.
  memory?: OrchestrationClientDeps['memory'] & { panel?: MessageMemoryPort };
}

const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

function sourceTool(tool: { name: string; description?: unknown; inputSchema?: unknown }): SourceTool {
  return {
    name: tool.name,
    description: typeof tool.description === 'string' ? tool.description : null,
    inputSchema: isRecord(tool.inputSchema) ? (tool.inputSchema as NonNullable<SourceTool['inputSchema']>) : null,
  };
}

// Only servers that are connected offer tools; the catalog leaves out the gateway's own connection.
// One waiting for its first use (or connecting for it) is there with no tools and its connect.
export function connectedServerTools(connections: Record<string, McpConnection>): McpServerTools[] {
  return Object.values(connections).flatMap((connection): McpServerTools[] => {
    if (connection.status === 'connected') return [{ server: connection.serverName, tools: connection.tools.map(sourceTool) }];
    if (connection.firstUse !== undefined) return [{ server: connection.serverName, tools: [], firstUse: connection.firstUse }];
    return [];
  });
}

// The gateway's tool list grouped by publisher, in the order the publishers first appear.
export function gatewayPublisherTools(
  entries: readonly { publisher: string; publisherName: string; tool: { name: string; description?: unknown; inputSchema?: unknown } }[],
): GatewayPublisherTools[] {
  const publishers = new Map<string, GatewayPublisherTools>();
  for (const entry of entries) {
    let publisher = publishers.get(entry.publisher);
    if (publisher === undefined) {
      publisher = { slug: entry.publisher, name: entry.publisherName, tools: [] };
      publishers.set(entry.publisher, publisher);
    }
    publisher.tools.push(sourceTool(entry.tool));
  }
  return [...publishers.values()];
}

export function vendorSourceTools(tools: readonly { name: string; description?: unknown; inputSchema?: unknown }[]): SourceTool[] {
  return tools.map(sourceTool);
}

export function agentInputs(state: {
  availableAgents: readonly Record<string, unknown>[];
  selectedAgentType: string | null;
  agentModeEnabled: boolean;
  activeSessionId: string | null;
}): CapabilityInputs['agents'] {
  return {
    availableAgents: state.availableAgents.flatMap((agent) =>
      typeof agent.type === 'string' ? [{ type: agent.type, available: agent.available === true }] : [],
    ),
    selectedAgentType: state.selectedAgentType || null,
    agentModeEnabled: state.agentModeEnabled,
    activeSessionId: state.activeSessionId,
  };
}

export function skillRefs(
  skills: readonly { slug: string; name: string; description?: string | null; tags?: string[] | null; path: string }[],
): InstalledSkill[] {
  return skills.map((skill) => ({ slug: skill.slug, name: skill.name, description: skill.description ?? '', tags: skill.tags ?? [], path: skill.path }));
}
