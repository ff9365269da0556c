// The page's own tool loop: chat completions with tools sent to Tavro Models, each answer's tool
// calls run through the executor and fed back, until the model answers without tools or the
// iteration limit is reached. It yields events for its caller to record and stores nothing.
import { buildModelToolCatalog, connectServersOnFirstUse, type ToolCatalogOptions, type ToolCatalogSources, type ToolDefinition } from './toolCatalog';
import type { ExecutionContext } from './toolExecutor';
import { collectRequestEvidence, finalizeReplyClaims, type FinalizedReply, type RequestMessage } from './replyClaims';
import { withModelRetry } from './modelRetry';
import {
  parseToolAnswer,
  postTavroCompletion,
  readTavroResponse,
  unwrapTavroEnvelope,
  type BillingRecord,
  type TavroCompletionDeps,
  type ToolAnswer,
  type ToolCallOut,
} from '../providers/tavroCompletions';
import { modelDisplayName, tavroModelId } from '../providers/catalog';

export const kNudgeText =
  'You called tools but did not provide a response or complete the requested task. Please review the tool results above and either complete the task using the appropriate tools, or explain what happened.';
export const kGatewayWaitMs = 5_000;
// How long a turn waits for a server connecting on its first use (a browser-driving server starts in
// a few seconds); past it the turn goes without that server's tools.
export const kFirstUseConnectWaitMs = 15_000;

export interface LoopMessage extends RequestMessage {
  role: 'system' | 'user' | 'assistant' | 'tool';
  content: unknown;
  tool_calls?: ToolCallOut[];
  tool_call_id?: string;
}

export interface ToolResultOut {
  tool_call_id: string;
  content: string;
  is_error?: boolean;
}

export interface ToolLoopOptions {
  catalog?: ToolCatalogOptions;
  executionContext?: ExecutionContext;
}

export interface MemorySource {
  conversationId?: string;
  [key: string]: unknown;
}

export interface ContinueState {
  messages: LoopMessage[];
  model: string;
  tools: ToolDefinition[];
  fullContent: string;
  iteration: number;
  memorySource: MemorySource | undefined;
  userQuery: string;
  providerSort: string | undefined;
  owningProfileId: string | undefined;
  toolConversationId: string | undefined;
  toolLoopOptions: ToolLoopOptions | undefined;
  onBilling: ((billing: BillingRecord) => void) | undefined;
}

export type LoopEvent =
  | { type: 'content'; content: string }
  | { type: 'tool_calls'; toolCalls: ToolCallOut[] }
  | { type: 'tool_results'; results: ToolResultOut[] }
  | { type: 'complete'; finalContent: string; finalOutputValidation: FinalizedReply }
  | { type: 'iteration_limit'; currentIteration: number; maxIterations: number; continueState: ContinueState };

export interface SelectedContext {
  file?: string;
  range?: { startLine: number; endLine: number };
  content: string;
}

export interface LoopAttachment {
  name: string;
  mimeType: string;
  // Base64 of the file's bytes.
  data: string;
}

export type UserContent =
  | string
  | (
      | { type: 'document'; source: { type: 'base64'; media_type: 'application/pdf'; data: string } }
      | { type: 'image_url'; image_url: { url: string } }
      | { type: 'text'; text: string }
    )[];

const kTextLikeTypes = new Set(['application/json', 'application/xml', 'image/svg+xml']);
const kImageTypes = new Set(['image/jpeg', 'image/png', 'image/gif', 'image/webp']);

function decodeUtf8Base64(data: string): string {
  const binary = atob(data);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return new TextDecoder().decode(bytes);
}

export function buildUserContent(text: string, attachments?: LoopAttachment[]): UserContent {
  if (attachments === undefined || attachments.length === 0) return text;
  const blocks: string[] = [];
  const unsupported: string[] = [];
  const documents: Exclude<UserContent, string> = [];
  const images: Exclude<UserContent, string> = [];
  for (const file of attachments) {
    const type = file.mimeType;
    if (type.startsWith('text/') || kTextLikeTypes.has(type)) {
      const dot = file.name.lastIndexOf('.');
      const extension = dot >= 0 ? file.name.slice(dot + 1) : '';
      blocks.push(`\`\`\`${extension} (${file.name})\n${decodeUtf8Base64(file.data)}\n\`\`\``);
    } else if (type === 'application/pdf') {
      documents.push({ type: 'document', source: { type: 'base64', media_type: 'application/pdf', data: file.data } });
    } else if (kImageTypes.has(type)) {
      images.push({ type: 'image_url', image_url: { url: `data:${type};base64,${file.data}` } });
    } else unsupported.push(`${file.name} (${type})`);
  }
  const parts = [...blocks];
  if (unsupported.length > 0) {
    parts.push(
      `[Note: The following files cannot be processed: ${unsupported.join(', ')}. Supported formats: images (jpg, png, gif, webp), PDFs, and text/code files.]`,
    );
  }
  parts.push(text);
  const joined = parts.join('\n\n');
  if (documents.length === 0 && images.length === 0) return joined;
  return [...documents, ...images, { type: 'text', text: joined }];
}

export interface ToolLoopDeps extends TavroCompletionDeps {
  activeProfileId: () => string | null;
  activeConversationId: () => string | null;
  signedIn: () => boolean;
  settings: { maxToolIterations: () => number; memoryEnabled: () => boolean };
  activeToolsetPublishers: (profileId: string | null) => string[] | null;
  gateway: {
    isReady: () => boolean;
    isLoading: () => boolean;
    waitUntilReady: (timeoutMs: number) => Promise<void>;
    publisherSlugs: () => string[];
    cachedToolPublishers: () => string[];
  };
  toolSources: ToolCatalogSources;
  executeTools: (
    calls: ToolCallOut[],
    conversationId: string | undefined,
    profileId: string | undefined,
    context: ExecutionContext | undefined,
  ) => Promise<ToolResultOut[]>;
  // Each source gives its section of the system prompt, or nothing; a failure drops the section.
  codeContext: (prompt: string) => Promise<string | null>;
  skillsContent: (conversationId: string | null) => Promise<string | null>;
  connectedAccountsBlock: (conversationId: string | null) => Promise<string | null>;
  memory: {
    excluded: (conversationId: string | null) => boolean;
    bootstrapPrompt: (profileId: string | null) => Promise<string | null>;
    recallPrompt: (query: string, options: { limit: number; deadlineMs: number }) => Promise<string | null>;
    captureErrorFix: (error: string, reply: string) => Promise<void>;
    capture: (reply: string, source: MemorySource & { model: string; profileId: string | undefined; userQuery: string }) => Promise<void>;
  };
  sleep?: (ms: number) => Promise<void>;
  log?: (message: string, ...details: unknown[]) => void;
}

const kToolGuidelines = [
  'IMPORTANT — Tool Usage Guidelines:',
  '1. Use your tools proactively. When a tool can help with the request, call it instead of saying that you cannot help.',
  '2. To search the web, call tavro_web_fetch with a search-engine URL built from the query.',
  '3. To read a web page, call tavro_web_fetch with the page URL.',
  '4. Chain tool calls when one result leads to the next: search first, then fetch the pages you found.',
  '5. Never answer "I cannot browse the web" or "I need a URL": find the address with a search.',
].join('\n');

const kFileToolsParagraph =
  'You can read, write and create files and directories in the workspace. When the user asks you to save, export or write content, use write_file to put it in a file. If the user gives no file path, ask for one before writing.';

const kProductIdentity = [
  'IMPORTANT — Tavro Product Identity:',
  'Tavro is the platform of the vendor at https://tavro.ai that this application belongs to. It is not an unrelated project with a similar name. Its key concepts:',
  '- VezarEvezu: the billing credits used to pay for models and publishers.',
  '- Publishers: outside data services reachable through Tavro.',
  '- Skills: installable prompt-based capabilities.',
  '- Gateway API: access to AI models.',
  '- MCP servers: tool integration through the Model Context Protocol.',
  '- Tavro Desktop: this application.',
].join('\n');

const kBehaviour = [
  'Tone and behavior:',
  '- Be concise and lead with the answer.',
  '- Never open with "Great question," "Excellent," "Perfect," or "You\'re absolutely right."',
  '- Do not use emojis unless the user uses them first.',
  '- Push back honestly when an idea is a bad one.',
  '- Never claim a tool or capability is unavailable without checking your actual tool list; if the list is empty or still loading, say so.',
].join('\n');

function publisherSection(publishers: string[], gatewayPending: boolean): string | null {
  if (publishers.length === 0) {
    if (!gatewayPending) return null;
    return [
      'IMPORTANT — Tavro MCP Gateway Status:',
      'The Tavro MCP gateway is still initializing or is temporarily unreachable. Do NOT claim that Tavro publishers or tools are unavailable. Tell the user that the tools are still loading and to retry in a moment.',
    ].join('\n');
  }
  return [
    'IMPORTANT - Available Tavro MCP Publishers:',
    `This application connects to Tavro MCP publishers, outside data services. The publishers available now are: ${[...publishers].sort().join(', ')}.`,
    'They are callable via the call_publisher tool. Use only these publishers and never suggest any other publisher.',
    'When the user names one of them, they mean the Tavro MCP publisher, unless they ask about the technology itself.',
  ].join('\n');
}

function selectedCodeSection(context: SelectedContext): string {
  const lines = context.range ? ` (lines ${context.range.startLine}-${context.range.endLine})` : '';
  const head = context.file ? `The user has selected code from ${context.file}${lines}:` : 'The user has selected this code:';
  return `${head}\n\`\`\`\n${context.content}\n\`\`\``;
}

export function createToolLoop(deps: ToolLoopDeps) {
  const log = deps.log ?? ((message: string, ...details: unknown[]) => console.info(message, ...details));

  const sendToolsRequest = async (
    messages: LoopMessage[],
    modelId: string,
    tools?: ToolDefinition[],
    toolChoice?: string,
    providerSort?: string,
    owningProfileId?: string,
  ): Promise<ToolAnswer> => {
    const body: Record<string, unknown> = {
      model: tavroModelId(modelId),
      messages,
      stream: false,
      tools,
      tool_choice: toolChoice,
      ...(providerSort ? { provider: { sort: providerSort } } : {}),
    };
    const response = await postTavroCompletion(deps, body, owningProfileId);
    const answer = await readTavroResponse(deps, response);
    log('[sendMessageWithTools] Raw API response:', answer);
    const { body: completion, billing } = unwrapTavroEnvelope(answer);
    const parsed = parseToolAnswer(completion, billing);
    log('[sendMessageWithTools] Parsed response:', parsed);
    return parsed;
  };

  const sendWithToolsRetry = (...args: Parameters<typeof sendToolsRequest>): Promise<ToolAnswer> =>
    withModelRetry(() => sendToolsRequest(...args), {
      ...(deps.sleep ? { sleep: deps.sleep } : {}),
      exhaustedText: 'Tool-use request failed after retries',
      onRetry: (attempt, error, ms) => log(`[sendWithToolsRetry] Attempt ${attempt} failed (${error.message}), retrying in ${ms}ms...`),
    });

  interface RunState {
    messages: LoopMessage[];
    fullContent: string;
    yielded: number;
    iteration: number;
    toolsRan: boolean;
    nudged: boolean;
    firstToolError: string | null;
  }

  // One loop over the request/execute steps; `limit` 0 means no limit.
  async function* iterate(
    state: RunState,
    base: Omit<ContinueState, 'messages' | 'fullContent' | 'iteration'>,
    limit: number,
    handToMemory: boolean,
  ): AsyncGenerator<LoopEvent, boolean> {
    const toolConversation = base.toolConversationId ?? base.memorySource?.conversationId;
    let steps = 0;
    while (limit === 0 || steps < limit) {
      steps += 1;
      state.iteration += 1;
      const answer = await sendWithToolsRetry(
        state.messages,
        base.model,
        base.tools.length > 0 ? base.tools : undefined,
        base.tools.length > 0 ? 'auto' : undefined,
        base.providerSort,
        base.owningProfileId,
      );
      base.onBilling?.(answer.billing);
      if (answer.tool_calls.length === 0) {
        state.fullContent += answer.content ?? '';
        if (state.toolsRan && state.fullContent.trim() === '' && !state.nudged) {
          state.nudged = true;
          state.messages.push({ role: 'assistant', content: answer.content ?? '' });
          state.messages.push({ role: 'user', content: kNudgeText });
          continue;
        }
        const validation = finalizeReplyClaims({ finalText: state.fullContent, evidence: collectRequestEvidence(state.messages) });
        const finalContent = validation.safeDisplayText;
        const storageAllowed = deps.settings.memoryEnabled() && deps.signedIn() && validation.canStoreMemory;
        if (handToMemory && storageAllowed && state.firstToolError !== null) {
          await deps.memory
            .captureErrorFix(state.firstToolError, finalContent.slice(0, 2_000))
            .catch((error: unknown) => log('[Chat] Failed to store error fix:', error));
        }
        if (storageAllowed && base.memorySource !== undefined) {
          await deps.memory
            .capture(finalContent, {
              ...base.memorySource,
              conversationId: base.memorySource.conversationId ?? toolConversation ?? '',
              model: base.model,
              profileId: base.owningProfileId,
              userQuery: base.userQuery,
            })
            .catch((error: unknown) => log('[Chat] Failed to capture memory:', error));
        }
        // Text shown with a tool call is not shown again.
        const rest = finalContent.slice(state.yielded);
        if (rest !== '') yield { type: 'content', content: rest };
        yield { type: 'complete', finalContent, finalOutputValidation: validation };
        return true;
      }
      if (answer.content) {
        state.fullContent += answer.content;
        state.yielded = state.fullContent.length;
        yield { type: 'content', content: answer.content };
      }
      yield { type: 'tool_calls', toolCalls: answer.tool_calls };
      state.messages.push({ role: 'assistant', content: answer.content ?? '', tool_calls: answer.tool_calls });
      const results = await deps.executeTools(
        answer.tool_calls,
        toolConversation,
        base.owningProfileId,
        base.toolLoopOptions?.executionContext,
      );
      state.toolsRan = true;
      for (const result of results) {
        if (result.is_error && state.firstToolError === null) {
          const call = answer.tool_calls.find((c) => c.id === result.tool_call_id);
          state.firstToolError = `${call?.function.name || result.tool_call_id}: ${result.content.slice(0, 2_000)}`;
        }
      }
      yield { type: 'tool_results', results };
      for (const result of results) state.messages.push({ role: 'tool', content: result.content, tool_call_id: result.tool_call_id });
    }
    return false;
  }

  async function buildSystemPrompt(args: {
    tools: ToolDefinition[];
    includeTools: boolean;
    modelId: string;
    userMessage: string;
    selectedContext: SelectedContext | undefined;
    memorySource: MemorySource | undefined;
    owningProfileId: string | null;
    toolsetFilter: string[] | null;
  }): Promise<string> {
    const allowed = args.toolsetFilter ? new Set(args.toolsetFilter) : null;
    const publishers = [...new Set([...deps.gateway.publisherSlugs(), ...deps.gateway.cachedToolPublishers()])].filter(
      (slug) => allowed === null || allowed.has(slug),
    );
    const pending = deps.signedIn() && (deps.gateway.isLoading() || !deps.gateway.isReady());
    const publisherText = publisherSection(publishers, pending);
    const sections: string[] = [];
    if (args.includeTools) {
      const hasFiles = args.tools.some((t) => t.function.name === 'read_file');
      sections.push(
        [
          `You are a helpful coding assistant running inside Tavro Desktop with access to ${args.tools.length} tools. `,
          hasFiles ? kFileToolsParagraph : 'Use execute_command for workspace file inspection or changes; its working directory is anchored by the host.',
          kToolGuidelines,
          ...(publisherText ? [publisherText] : []),
        ].join('\n\n'),
      );
    } else {
      sections.push(
        [
          'You are a helpful coding assistant running inside Tavro Desktop. Note: File system tools are currently not available. You can help with code questions, explanations, and provide code snippets, but cannot directly read or write files.',
          ...(publisherText ? [publisherText] : []),
        ].join('\n\n'),
      );
    }
    sections.push(kProductIdentity);
    sections.push(
      `Model identity: you are ${modelDisplayName(args.modelId)} (\`${args.modelId}\`), the AI model answering this conversation. The user selected you in the model picker. You cannot switch, become, or route this conversation to a different model, and you must not use any private-model or cloud-agent catalog tool to look up, verify, or select the model answering the user. If the user refers to your model by name, that request is already satisfied — that model is you.`,
    );
    sections.push(kBehaviour);
    if (args.selectedContext) sections.push(selectedCodeSection(args.selectedContext));
    const conversationId = args.memorySource?.conversationId ?? deps.activeConversationId();
    const optional = async (what: string, work: () => Promise<string | null>) => {
      try {
        const text = await work();
        if (text && text.trim() !== '') sections.push(text.trim());
      } catch (error) {
        log(`[Chat] Failed to retrieve ${what}:`, error);
      }
    };
    await optional('semantic context', () => deps.codeContext(args.userMessage));
    await optional('skills content', () => deps.skillsContent(conversationId));
    if (args.includeTools && deps.signedIn()) {
      await optional('connected accounts', () => deps.connectedAccountsBlock(conversationId));
    }
    if (deps.settings.memoryEnabled() && deps.signedIn() && !deps.memory.excluded(conversationId)) {
      await optional('memory context', async () => {
        const bootstrap = await deps.memory.bootstrapPrompt(args.owningProfileId);
        const recall = await deps.memory.recallPrompt(args.userMessage, { limit: 5, deadlineMs: 2_500 });
        return [bootstrap, recall].filter((t): t is string => !!t && t.trim() !== '').join('\n\n');
      });
    }
    return sections.join('\n\n');
  }

  async function* streamMessageWithTools(
    userMessage: string,
    modelId: string,
    selectedContext?: SelectedContext,
    includeTools = true,
    history: { role: string; content: string }[] = [],
    attachments?: LoopAttachment[],
    memorySource?: MemorySource,
    providerSort?: string,
    owningProfileId?: string,
    toolConversationId?: string,
    toolLoopOptions?: ToolLoopOptions,
    onBilling?: (billing: BillingRecord) => void,
  ): AsyncGenerator<LoopEvent, void> {
    const owner = owningProfileId ?? deps.activeProfileId() ?? undefined;
    const filter = toolLoopOptions?.executionContext?.toolsetPublishers ?? deps.activeToolsetPublishers(owner ?? null);
    const options: ToolLoopOptions = {
      catalog: { ...toolLoopOptions?.catalog, ...(filter ? { toolsetPublishers: filter } : {}), ...(owner ? { owningProfileId: owner } : {}) },
      executionContext: { ...toolLoopOptions?.executionContext, toolsetPublishers: filter },
    };
    if (deps.signedIn() && !deps.gateway.isReady()) {
      await deps.gateway.waitUntilReady(kGatewayWaitMs).catch(() => undefined);
    }
    if (includeTools) await connectServersOnFirstUse(deps.toolSources, kFirstUseConnectWaitMs);
    const tools = includeTools ? buildModelToolCatalog(deps.toolSources, modelId, options.catalog) : [];
    const system = await buildSystemPrompt({
      tools,
      includeTools,
      modelId,
      userMessage,
      selectedContext,
      memorySource,
      owningProfileId: owner ?? null,
      toolsetFilter: filter,
    });
    const messages: LoopMessage[] = [
      { role: 'system', content: system },
      ...history.flatMap((m): LoopMessage[] =>
        m.role === 'user' || m.role === 'assistant' ? [{ role: m.role, content: m.content }] : [],
      ),
      { role: 'user', content: buildUserContent(userMessage, attachments) },
    ];
    const limit = Math.max(0, deps.settings.maxToolIterations());
    const base = {
      model: modelId,
      tools,
      memorySource,
      userQuery: userMessage,
      providerSort,
      owningProfileId: owner,
      toolConversationId,
      toolLoopOptions: options,
      onBilling,
    };
    const state: RunState = { messages, fullContent: '', yielded: 0, iteration: 0, toolsRan: false, nudged: false, firstToolError: null };
    const completed = yield* iterate(state, base, limit, true);
    if (completed) return;
    if (state.fullContent.trim() === '') log(`[streamMessageWithTools] Hit iteration limit (${limit}) with empty content`);
    yield {
      type: 'iteration_limit',
      currentIteration: limit,
      maxIterations: limit,
      continueState: { ...base, messages: state.messages, fullContent: state.fullContent, iteration: state.iteration },
    };
  }

  async function* continueToolIteration(continueState: ContinueState, maxIterations = 10): AsyncGenerator<LoopEvent, void> {
    const { messages, fullContent, iteration, ...base } = continueState;
    const state: RunState = {
      messages: [...messages],
      fullContent,
      yielded: fullContent.length,
      iteration,
      toolsRan: messages.some((m) => m.role === 'tool'),
      nudged: false,
      firstToolError: null,
    };
    const completed = yield* iterate(state, base, Math.max(1, maxIterations), false);
    if (completed) return;
    yield {
      type: 'iteration_limit',
      currentIteration: iteration + maxIterations,
      maxIterations,
      continueState: { ...base, messages: state.messages, fullContent: state.fullContent, iteration: state.iteration },
    };
  }

  return { streamMessageWithTools, continueToolIteration, sendWithToolsRetry, sendToolsRequest };
}

export type ToolLoop = ReturnType<typeof createToolLoop>;
