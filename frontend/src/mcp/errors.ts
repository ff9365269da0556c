// MCP call failures as the page's callers branch on them: a code, and whether retrying may help.
export type McpErrorCode =
  | 'MCP_CONNECTION_FAILED'
  | 'MCP_CONNECTION_TIMEOUT'
  | 'MCP_CONNECTION_REFUSED'
  | 'MCP_SERVER_NOT_FOUND'
  | 'MCP_SERVER_CRASHED'
  | 'MCP_PROTOCOL_ERROR'
  | 'MCP_INVALID_RESPONSE'
  | 'MCP_INITIALIZATION_FAILED'
  | 'MCP_TOOL_NOT_FOUND'
  | 'MCP_TOOL_EXECUTION_FAILED'
  | 'MCP_INVALID_ARGUMENTS'
  | 'MCP_RESOURCE_NOT_FOUND'
  | 'MCP_RESOURCE_READ_FAILED'
  | 'MCP_INVALID_CONFIG'
  | 'MCP_MISSING_COMMAND'
  | 'MCP_UNKNOWN_ERROR';

export class McpError extends Error {
  readonly code: McpErrorCode;
  readonly serverName: string | undefined;
  readonly recoverable: boolean;
  override readonly cause: unknown;

  constructor(message: string, code: McpErrorCode, serverName?: string, recoverable = false, cause?: unknown) {
    super(message);
    this.name = 'McpError';
    this.code = code;
    this.serverName = serverName;
    this.recoverable = recoverable;
    this.cause = cause;
  }
}

export class McpConnectionError extends McpError {
  constructor(message: string, serverName?: string, cause?: unknown, code: McpErrorCode = 'MCP_CONNECTION_FAILED') {
    super(message, code, serverName, true, cause);
    this.name = 'McpConnectionError';
  }
}

function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

// First matching rule wins, in this order.
export function classifyMcpError(error: unknown, serverName?: string): McpError {
  if (error instanceof McpError) return error;
  const message = errorText(error);
  const lower = message.toLowerCase();
  const has = (...parts: string[]) => parts.some((part) => lower.includes(part));
  if (has('connection refused', 'econnrefused')) {
    return new McpConnectionError('Connection refused to MCP server', serverName, error, 'MCP_CONNECTION_REFUSED');
  }
  if (has('timeout', 'timed out')) {
    return new McpConnectionError('Connection timed out', serverName, error, 'MCP_CONNECTION_TIMEOUT');
  }
  if (has('not found', 'enoent')) {
    return new McpConnectionError('MCP server command not found', serverName, error, 'MCP_SERVER_NOT_FOUND');
  }
  if (has('crashed', 'exited')) {
    return new McpConnectionError('MCP server process crashed', serverName, error, 'MCP_SERVER_CRASHED');
  }
  if (has('invalid json', 'parse')) {
    return new McpError('Invalid response from MCP server', 'MCP_INVALID_RESPONSE', serverName, false, error);
  }
  return new McpError(message, 'MCP_UNKNOWN_ERROR', serverName, false, error);
}
