// The shapes an employee conversation's turn and the employees area share: the chat defines the
// turn, the employees area serves it, and neither imports the other.

export interface EmployeeAttachment {
  name: string;
  contentType: string;
  sizeBytes?: number;
  // The file's bytes as Base64, what the upload sends.
  base64?: string;
}

export interface EmployeeToolEvent {
  toolId: string;
  name?: string;
  status?: string;
  result?: unknown;
  isError?: boolean;
  runId?: string;
  sequenceNumber?: number;
  eventType?: string;
  eventKind?: string;
  itemId?: string;
}

export interface EmployeeFollowCallbacks {
  conversationId: string;
  signal: AbortSignal;
  onTaskWait: (text: string) => void;
  onStartupWait: (text: string) => void;
  onRunState: (text: string) => void;
  onText: (chunk: string) => void;
  onThinking: (chunk: string) => void;
  onToolCall: (event: EmployeeToolEvent) => void;
  onToolResult: (event: EmployeeToolEvent) => void;
  onToolAudit: () => void;
}
