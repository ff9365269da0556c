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

// ---- What an employee accepts as a file ----

const kEmployeeTypes: Array<[string, string[]]> = [
  ['application/pdf', ['pdf']],
  ['image/png', ['png']],
  ['image/jpeg', ['jpg', 'jpeg']],
  ['image/gif', ['gif']],
  ['image/webp', ['webp']],
  ['text/plain', ['txt']],
  ['text/csv', ['csv']],
  ['text/markdown', ['md', 'markdown']],
  ['application/json', ['json']],
  ['application/vnd.openxmlformats-officedocument.wordprocessingml.document', ['docx']],
  ['application/vnd.openxmlformats-officedocument.spreadsheetml.sheet', ['xlsx']],
  ['application/vnd.openxmlformats-officedocument.presentationml.presentation', ['pptx']],
];
export const kEmployeeMaxBytes = 20_971_520;
export const kEmployeeMaxFiles = 10;

export function decodedSize(base64: string): number {
  const text = base64.replace(/\s/g, '');
  const padding = text.endsWith('==') ? 2 : text.endsWith('=') ? 1 : 0;
  return Math.floor((text.length * 3) / 4) - padding;
}

function accepted(name: string, contentType: string): boolean {
  const mime = (contentType.split(';')[0] ?? '').trim().toLowerCase();
  if (mime !== '' && kEmployeeTypes.some(([type]) => type === mime)) return true;
  const dot = name.lastIndexOf('.');
  const extension = dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
  return kEmployeeTypes.some(([, extensions]) => extensions.includes(extension));
}

// Why one file cannot go with a message that already carries `carried` files, or null when it can.
export function employeeAttachmentRefusal(name: string, contentType: string, sizeBytes: number, carried: number): string | null {
  if (!accepted(name, contentType))
    return `“${name}” can’t be sent to an Employee. Attach a PDF, Word, Excel, PowerPoint, image, text, CSV, Markdown, or JSON file.`;
  if (sizeBytes <= 0) return `“${name}” is empty.`;
  if (sizeBytes > kEmployeeMaxBytes) return `“${name}” is larger than 20 MB.`;
  if (carried >= kEmployeeMaxFiles) return `“${name}” wasn’t attached: a message can carry at most 10 files.`;
  return null;
}
