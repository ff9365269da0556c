// What the agent composer does with a message before it reaches the store: which attachments an
// agent can take and how, the refusal text, and the prompt the blocks and the text make.
import { agentDisplayName } from './transcript';
import type { AgentSessionState } from './types';

export interface Attachment {
  name: string;
  mimeType: string;
  base64: string;
}

const kImageAgents = new Set(['claude-code', 'codex', 'lmstudio', 'tavro', 'tavro-private']);
const kImages = new Set(['image/jpeg', 'image/png', 'image/gif', 'image/webp']);
const kInline = new Set(['application/json', 'application/xml', 'image/svg+xml']);
const kDocuments = new Set(['application/pdf', 'application/msword', 'application/vnd.ms-excel', 'application/vnd.ms-powerpoint']);

export interface AttachmentPlan {
  documents: Attachment[];
  inline: Attachment[];
  images: Attachment[];
  unsupportedImages: Attachment[];
  unsupported: Attachment[];
}

export function planAttachments(agentType: string, attachments: readonly Attachment[]): AttachmentPlan {
  const plan: AttachmentPlan = { documents: [], inline: [], images: [], unsupportedImages: [], unsupported: [] };
  for (const a of attachments) {
    const mime = a.mimeType;
    if (kDocuments.has(mime) || mime.startsWith('application/vnd.openxmlformats-officedocument') || mime.startsWith('video/')) plan.documents.push(a);
    else if (mime.startsWith('text/') || kInline.has(mime)) plan.inline.push(a);
    else if (kImages.has(mime)) (kImageAgents.has(agentType) ? plan.images : plan.unsupportedImages).push(a);
    else plan.unsupported.push(a);
  }
  return plan;
}

const kNoImageHints: Record<string, string> = {
  gemini: "Antigravity's CLI accepts text input only.",
  grok: 'Grok Build reports no image support over its agent protocol.',
};

// null when everything can be sent.
export function refusalText(agentType: string, plan: AttachmentPlan): string | null {
  const parts: string[] = [];
  if (plan.unsupportedImages.length > 0) {
    parts.push(`${agentDisplayName(agentType)} threads can't take image attachments: ${plan.unsupportedImages.map((a) => a.name).join(', ')}.`);
    if (kNoImageHints[agentType]) parts.push(kNoImageHints[agentType]!);
  }
  if (plan.unsupported.length > 0) parts.push(`Can't send ${plan.unsupported.map((a) => `${a.name} (${a.mimeType})`).join(', ')} to the agent.`);
  if (parts.length === 0) return null;
  parts.push(plan.unsupportedImages.length + plan.unsupported.length === 1 ? 'Remove it and try again.' : 'Remove them and try again.');
  return parts.join(' ');
}

function decodeUtf8(base64: string): string {
  const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
  return new TextDecoder().decode(bytes);
}

export function inlineBlock(a: Attachment): string {
  const extension = a.name.includes('.') ? a.name.split('.').at(-1)! : '';
  return `\`\`\`${extension} (${a.name})\n${decodeUtf8(a.base64)}\n\`\`\``;
}

export function promptWithBlocks(blocks: readonly string[], text: string): string {
  return blocks.length === 0 ? text : `${blocks.join('\n\n---\n\n')}\n\n${text}`;
}

export function steeringApplies(session: AgentSessionState | undefined, turnInFlight: boolean): boolean {
  return turnInFlight && session?.info.agentType === 'codex' && typeof session.info.activeTurnId === 'string' && session.info.activeTurnId !== '';
}

export function composerPlaceholder(steering: boolean, turnInFlight: boolean): string {
  if (steering) return 'Enter steers the running turn…';
  if (turnInFlight) return 'Type to queue message...';
  return 'Tell the agent what to do… (type / for commands)';
}
