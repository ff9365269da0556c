// Loopback stand-ins of the model APIs the coding-agent CLIs call: Anthropic Messages (Claude
// Code), OpenAI Responses (Codex), OpenAI Chat Completions (Grok, on the "openai" stand-in) and
// Gemini's generateContent (Gemini CLI). Each plays one
// scripted turn: the first request of a conversation streams `text` and one tool call (a file
// write into the workspace, or a shell command); the request that carries the tool's result streams
// `doneText` and ends the turn. Side requests the CLIs make (titles, token counts, model lists)
// get a short plain answer. Every request is recorded with its path and body for the test.
// `script.readsFirst` (Anthropic only): read-only calls ({name, input}) made beside the tool call,
// ahead of it, where the agent declares them. `script.hold(body)` (Anthropic only): a main request
// it answers true for is never answered (it is kept in `held` until `close`), for a turn cut off
// by a kill. `script.call` ({name, input}): the tool call to make in place of the write, where
// the agent declares that tool (Codex's own models find it first with Codex's tool search).
// `script.steps` (Anthropic and Grok's chat completions): several calls in turn, one per request,
// where "{planFile}" stands for the plan file the agent's plan mode names. The resolved `script`
// may be changed while the stand-in runs.
import { createServer } from 'node:http';


// The tool call each API's agent is asked to make: a write of `path` with `content`, or a shell
// `command`. Names as the CLIs declare their tools.
function toolCallFor(api, script, declared) {
  const has = (name) => declared.includes(name);
  // A named call of the script's own (a question or plan tool), where the agent declares it.
  if (script.call && has(script.call.name)) return script.call;
  if (script.command) {
    if (api === 'xai') return { name: 'run_terminal_command', input: { command: script.command, description: 'run a command' } };
    if (api === 'anthropic') return { name: 'Bash', input: { command: script.command, description: 'run a command' } };
    if (api === 'gemini') return { name: 'run_shell_command', input: { command: script.command } };
    const name = has('exec_command') ? 'exec_command' : 'shell';
    return name === 'shell'
      ? { name, input: { command: ['bash', '-lc', script.command] } }
      : { name, input: { cmd: script.command } };
  }
  if (api === 'anthropic') return { name: 'Write', input: { file_path: script.path, content: script.content } };
  if (api === 'xai') return { name: 'write', input: { file_path: script.path, content: script.content } };
  if (api === 'gemini') return { name: 'write_file', input: { file_path: script.path, content: script.content } };
  // Codex writes files through its patch tool, or a shell line where that is not offered.
  if (has('apply_patch')) {
    const lines = script.content.split('\n').filter((line, i, all) => i < all.length - 1 || line !== '');
    const patch = ['*** Begin Patch', `*** Add File: ${script.path}`, ...lines.map((l) => `+${l}`), '*** End Patch', ''].join('\n');
    return { name: 'apply_patch', input: { input: patch }, custom: true };
  }
  const command = `printf '%s' '${script.content.replace(/'/g, "'\\''")}' > '${script.path}'`;
  return has('exec_command') ? { name: 'exec_command', input: { cmd: command } } : { name: 'shell', input: { command: ['bash', '-lc', command] } };
}

const sse = (response) => {
  response.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
  return (event, data) => response.write(`${event ? `event: ${event}\n` : ''}data: ${JSON.stringify(data)}\n\n`);
};

// Splits text into a few pieces, so the agent sees a stream and not one block.
const pieces = (text) => text.match(/.{1,6}/gs) ?? [''];

// ---- Anthropic Messages ----

function anthropicHasToolResult(body) {
  return (body.messages ?? []).some((m) => Array.isArray(m.content) && m.content.some((c) => c?.type === 'tool_result'));
}

function anthropicToolResults(body) {
  const out = [];
  for (const m of body.messages ?? [])
    for (const c of Array.isArray(m.content) ? m.content : [])
      if (c?.type === 'tool_result') out.push({ isError: c.is_error === true, content: typeof c.content === 'string' ? c.content : JSON.stringify(c.content) });
  return out;
}

// The text of every message of the conversation, in order, each cut to 2,000 characters: what a
// resumed session handed the model.
function anthropicTexts(body) {
  const out = [];
  for (const m of body.messages ?? []) {
    const parts = typeof m.content === 'string' ? [{ type: 'text', text: m.content }] : Array.isArray(m.content) ? m.content : [];
    for (const c of parts) if (c?.type === 'text' && typeof c.text === 'string') out.push({ role: m.role, text: c.text.slice(0, 2000) });
  }
  return out;
}

// Claude Code's plan mode names the plan file in a reminder of the conversation.
function planFileOf(body) {
  return /create your plan at (\/[^\s"\\]+\.md)/.exec(JSON.stringify(body.messages ?? []))?.[1] ?? '';
}

// `script.steps`: calls made one per main request, in turn; then `doneText`. Counted by the
// stand-in, not from the conversation, which Claude Code starts afresh once a plan is approved.
function anthropicStep(body, script, declared) {
  const step = script.steps[script.stepsTaken ?? 0];
  script.stepsTaken = (script.stepsTaken ?? 0) + 1;
  if (!step || !declared.includes(step.name)) return null;
  const planFile = planFileOf(body);
  return JSON.parse(JSON.stringify(step).replaceAll('{planFile}', planFile));
}

function anthropicTurn(body, script, response) {
  const declared = (body.tools ?? []).map((t) => t?.name).filter(Boolean);
  const main = declared.length > 0;
  const stepped = main && Array.isArray(script.steps) ? anthropicStep(body, script, declared) : null;
  const finishing = main && Array.isArray(script.steps) ? !stepped : anthropicHasToolResult(body);
  const text = !main ? 'Stand-in title' : finishing ? script.doneText : script.text;
  const call = stepped ?? (main && !finishing ? toolCallFor('anthropic', script, declared) : null);
  const calls = call ? [...(script.readsFirst ?? []).filter((c) => declared.includes(c.name)), call] : [];
  // Each step's call has an id of its own: Claude Code keeps one result per id.
  const idBase = stepped ? `toolu_standin_step${script.stepsTaken}_` : 'toolu_standin_';
  const model = body.model ?? 'claude-stand-in';
  const usage = { input_tokens: 12, output_tokens: 7 };
  if (!body.stream) {
    const content = [{ type: 'text', text }];
    calls.forEach((c, i) => content.push({ type: 'tool_use', id: `${idBase}${i + 1}`, name: c.name, input: c.input }));
    response.writeHead(200, { 'content-type': 'application/json' });
    response.end(JSON.stringify({ id: 'msg_standin', type: 'message', role: 'assistant', model, content, stop_reason: call ? 'tool_use' : 'end_turn', stop_sequence: null, usage }));
    return;
  }
  const send = sse(response);
  send('message_start', { type: 'message_start', message: { id: 'msg_standin', type: 'message', role: 'assistant', model, content: [], stop_reason: null, stop_sequence: null, usage: { input_tokens: 12, output_tokens: 1 } } });
  send('content_block_start', { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } });
  for (const piece of pieces(text)) send('content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: piece } });
  send('content_block_stop', { type: 'content_block_stop', index: 0 });
  calls.forEach((c, i) => {
    const index = i + 1;
    send('content_block_start', { type: 'content_block_start', index, content_block: { type: 'tool_use', id: `${idBase}${index}`, name: c.name, input: {} } });
    send('content_block_delta', { type: 'content_block_delta', index, delta: { type: 'input_json_delta', partial_json: JSON.stringify(c.input) } });
    send('content_block_stop', { type: 'content_block_stop', index });
  });
  send('message_delta', { type: 'message_delta', delta: { stop_reason: call ? 'tool_use' : 'end_turn', stop_sequence: null }, usage: { output_tokens: 7 } });
  send('message_stop', { type: 'message_stop' });
  response.end();
}

// ---- OpenAI Responses ----

function responsesToolOutputs(body) {
  const items = Array.isArray(body.input) ? body.input : [];
  return items
    .filter((i) => i?.type === 'function_call_output' || i?.type === 'custom_tool_call_output')
    .map((i) => ({ content: typeof i.output === 'string' ? i.output : JSON.stringify(i.output) }));
}

// A namespace's tools (Codex's MCP servers) by "namespace/tool"; Codex's own tool search as
// "tool_search".
const responsesToolSpecNames = (tools) =>
  (Array.isArray(tools) ? tools : []).flatMap((t) =>
    t?.type === 'namespace' ? (t.tools ?? []).map((inner) => `${t.name}/${inner?.name}`) : t?.type === 'tool_search' ? ['tool_search'] : [t?.name ?? t?.function?.name],
  );

// The tools Codex's tool search handed back in the conversation, which the model may call from
// then on, as if declared.
const responsesFoundTools = (body) =>
  (Array.isArray(body.input) ? body.input : []).filter((i) => i?.type === 'tool_search_output').flatMap((i) => responsesToolSpecNames(i.tools));

const responsesToolNames = (body) => [...responsesToolSpecNames(body.tools), ...responsesFoundTools(body)];

// A searchable model (Codex's own, with "tool_search" declared) finds an MCP server's tool before
// it calls it: the script's call not yet declared is searched for by its bare name, once.
function responsesSearchFor(body, script, declared) {
  if (!script.call || declared.includes(script.call.name) || !declared.includes('tool_search')) return null;
  const searched = (Array.isArray(body.input) ? body.input : []).some((i) => i?.type === 'tool_search_call');
  if (searched) return null;
  const name = script.call.name;
  return { query: name.slice(name.lastIndexOf('/') + 1), limit: 8 };
}

const namedCall = (name) => (name.includes('/') ? { namespace: name.slice(0, name.indexOf('/')), name: name.slice(name.indexOf('/') + 1) } : { name });

function responsesTurn(body, script, response) {
  const declared = responsesToolNames(body).filter(Boolean);
  const finishing = responsesToolOutputs(body).length > 0;
  const main = declared.length > 0;
  const text = !main ? 'Stand-in title' : finishing ? script.doneText : script.text;
  const search = main && !finishing ? responsesSearchFor(body, script, declared) : null;
  const call = main && !finishing && !search ? toolCallFor('openai', script, declared) : null;
  const send = sse(response);
  const id = `resp_standin_${Date.now()}`;
  // What the request held, roughly as a model counts it, so a compacted history reads smaller.
  const inputTokens = Math.ceil(JSON.stringify(body).length / 4);
  send('response.created', { type: 'response.created', response: { id, status: 'in_progress', output: [] } });
  const message = { type: 'message', id: 'msg_standin', role: 'assistant', status: 'completed', content: [{ type: 'output_text', text, annotations: [] }] };
  send('response.output_item.added', { type: 'response.output_item.added', output_index: 0, item: { ...message, status: 'in_progress', content: [] } });
  for (const piece of pieces(text)) send('response.output_text.delta', { type: 'response.output_text.delta', item_id: 'msg_standin', output_index: 0, content_index: 0, delta: piece });
  send('response.output_item.done', { type: 'response.output_item.done', output_index: 0, item: message });
  const output = [message];
  if (search) {
    // Run by Codex itself ("client"), which answers with a tool_search_output of what it found.
    const item = { type: 'tool_search_call', id: 'tsc_standin', call_id: 'call_standin_search', status: 'completed', execution: 'client', arguments: search };
    send('response.output_item.added', { type: 'response.output_item.added', output_index: 1, item });
    send('response.output_item.done', { type: 'response.output_item.done', output_index: 1, item });
    output.push(item);
  }
  if (call) {
    const item = call.custom
      ? { type: 'custom_tool_call', id: 'ctc_standin', call_id: 'call_standin_1', name: call.name, input: call.input.input, status: 'completed' }
      : { type: 'function_call', id: 'fc_standin', call_id: 'call_standin_1', ...namedCall(call.name), arguments: JSON.stringify(call.input), status: 'completed' };
    send('response.output_item.added', { type: 'response.output_item.added', output_index: 1, item });
    send('response.output_item.done', { type: 'response.output_item.done', output_index: 1, item });
    output.push(item);
  }
  send('response.completed', {
    type: 'response.completed',
    response: { id, status: 'completed', output, usage: { input_tokens: inputTokens, input_tokens_details: { cached_tokens: 0 }, output_tokens: 7, output_tokens_details: { reasoning_tokens: 0 }, total_tokens: inputTokens + 7 } },
  });
  response.end();
}

// ---- OpenAI Chat Completions (Grok's xAI API) ----

function chatToolOutputs(body) {
  return (body.messages ?? []).filter((m) => m?.role === 'tool').map((m) => ({ content: typeof m.content === 'string' ? m.content : JSON.stringify(m.content) }));
}

// `script.steps` for Grok: one call per main request, where "{planFile}" stands for the plan file
// its plan mode names in the conversation.
function chatStep(body, script, declared) {
  const step = script.steps[script.stepsTaken ?? 0];
  script.stepsTaken = (script.stepsTaken ?? 0) + 1;
  if (!step || !declared.includes(step.name)) return null;
  const planFile = /(\/[^\s"\\]+\/plan\.md)/.exec(JSON.stringify(body.messages ?? []))?.[1] ?? '';
  return JSON.parse(JSON.stringify(step).replaceAll('{planFile}', planFile));
}

function chatTurn(body, script, response) {
  const declared = (body.tools ?? []).map((t) => t?.function?.name).filter(Boolean);
  const main = declared.length > 0;
  const stepped = main && Array.isArray(script.steps) ? chatStep(body, script, declared) : null;
  const finishing = Array.isArray(script.steps) ? !stepped : chatToolOutputs(body).length > 0;
  const text = !main ? 'Stand-in title' : finishing ? script.doneText : script.text;
  const call = stepped ?? (main && !finishing ? toolCallFor('xai', script, declared) : null);
  // Each step's call has an id of its own.
  const callId = stepped ? `call_standin_step${script.stepsTaken}` : 'call_standin_1';
  const model = body.model ?? 'stand-in-model';
  const inputTokens = Math.ceil(JSON.stringify(body).length / 4);
  const usage = { prompt_tokens: inputTokens, completion_tokens: 7, total_tokens: inputTokens + 7 };
  const chunk = (delta, finish = null) => ({ id: 'chatcmpl-standin', object: 'chat.completion.chunk', created: Math.floor(Date.now() / 1000), model, choices: [{ index: 0, delta, finish_reason: finish }] });
  if (!body.stream) {
    const message = { role: 'assistant', content: text, ...(call ? { tool_calls: [{ id: callId, type: 'function', function: { name: call.name, arguments: JSON.stringify(call.input) } }] } : {}) };
    response.writeHead(200, { 'content-type': 'application/json' });
    response.end(JSON.stringify({ id: 'chatcmpl-standin', object: 'chat.completion', model, choices: [{ index: 0, message, finish_reason: call ? 'tool_calls' : 'stop' }], usage }));
    return;
  }
  response.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
  const send = (data) => response.write(`data: ${typeof data === 'string' ? data : JSON.stringify(data)}\n\n`);
  send(chunk({ role: 'assistant', content: '' }));
  for (const piece of pieces(text)) send(chunk({ content: piece }));
  if (call) send(chunk({ tool_calls: [{ index: 0, id: callId, type: 'function', function: { name: call.name, arguments: JSON.stringify(call.input) } }] }));
  send({ ...chunk({}, call ? 'tool_calls' : 'stop'), usage });
  send('[DONE]');
  response.end();
}

// ---- Gemini generateContent ----

function geminiFunctionResponses(body) {
  const out = [];
  for (const c of body.contents ?? [])
    for (const p of c?.parts ?? []) if (p?.functionResponse) out.push({ content: JSON.stringify(p.functionResponse.response ?? {}) });
  return out;
}

function geminiTurn(body, script, response, streaming) {
  const declared = (body.tools ?? []).flatMap((t) => t?.functionDeclarations ?? []).map((f) => f?.name).filter(Boolean);
  const main = declared.length > 0;
  const finishing = geminiFunctionResponses(body).length > 0;
  const wantsJson = body.generationConfig?.responseMimeType === 'application/json';
  const text = wantsJson ? '{"next_speaker":"user","reasoning":"the turn is over"}' : !main ? 'Stand-in title' : finishing ? script.doneText : script.text;
  const call = main && !finishing ? toolCallFor('gemini', script, declared) : null;
  const usageMetadata = { promptTokenCount: 12, candidatesTokenCount: 7, totalTokenCount: 19 };
  const chunks = pieces(text).map((piece) => ({ candidates: [{ content: { role: 'model', parts: [{ text: piece }] }, index: 0 }] }));
  chunks.push({
    candidates: [{ content: { role: 'model', parts: call ? [{ functionCall: { name: call.name, args: call.input } }] : [{ text: '' }] }, finishReason: 'STOP', index: 0 }],
    usageMetadata,
  });
  if (!streaming) {
    response.writeHead(200, { 'content-type': 'application/json' });
    response.end(JSON.stringify({ candidates: [{ content: { role: 'model', parts: [{ text }] }, finishReason: 'STOP', index: 0 }], usageMetadata }));
    return;
  }
  const send = sse(response);
  for (const chunk of chunks) send(null, chunk);
  response.end();
}

// Starts one stand-in. `api`: "anthropic", "openai" or "gemini". Resolves to
// {port, baseUrl, requests, close}; `requests` fills as they arrive ({method, path, body, toolResults}).
export function startModelStandIn(api, script) {
  const requests = [];
  const held = [];
  // A command may name the stand-in's own port, known only once it listens.
  const live = { ...script };
  const server = createServer((request, response) => {
    let raw = '';
    request.setEncoding('utf8');
    request.on('data', (chunk) => (raw += chunk));
    request.on('end', () => {
      let body = {};
      try {
        body = raw ? JSON.parse(raw) : {};
      } catch {
        body = { unparsed: raw.slice(0, 200) };
      }
      const path = request.url ?? '';
      const record = { method: request.method, path, model: body.model ?? null };
      requests.push(record);
      if (api === 'anthropic' && request.method === 'POST' && path.startsWith('/v1/messages/count_tokens')) {
        response.writeHead(200, { 'content-type': 'application/json' });
        response.end(JSON.stringify({ input_tokens: 12 }));
      } else if (api === 'anthropic' && request.method === 'POST' && path.startsWith('/v1/messages')) {
        record.toolResults = anthropicToolResults(body);
        record.tools = (body.tools ?? []).length;
        record.toolNames = (body.tools ?? []).map((t) => t?.name);
        record.messageTexts = anthropicTexts(body);
        if (record.tools > 0 && live.hold?.(body)) held.push(response);
        else anthropicTurn(body, live, response);
      } else if (api === 'openai' && request.method === 'POST' && path.endsWith('/responses')) {
        record.toolResults = responsesToolOutputs(body);
        record.tools = (body.tools ?? []).length;
        record.toolNames = responsesToolNames(body);
        record.toolSearches = (Array.isArray(body.input) ? body.input : []).filter((i) => i?.type === 'tool_search_output').map((i) => responsesToolSpecNames(i.tools));
        record.inputTokens = Math.ceil(JSON.stringify(body).length / 4);
        responsesTurn(body, live, response);
      } else if (api === 'openai' && request.method === 'POST' && path.endsWith('/chat/completions')) {
        record.toolResults = chatToolOutputs(body);
        record.tools = (body.tools ?? []).length;
        record.toolNames = (body.tools ?? []).map((t) => t?.function?.name);
        record.inputTokens = Math.ceil(JSON.stringify(body).length / 4);
        chatTurn(body, live, response);
      } else if (api === 'openai' && request.method === 'GET' && path.includes('/models')) {
        response.writeHead(200, { 'content-type': 'application/json' });
        response.end(JSON.stringify({ object: 'list', data: [{ id: 'stand-in-model', object: 'model' }], models: [] }));
      } else if (api === 'gemini' && request.method === 'POST' && /:(stream)?[gG]enerateContent/.test(path)) {
        record.toolResults = geminiFunctionResponses(body);
        record.tools = (body.tools ?? []).flatMap((t) => t?.functionDeclarations ?? []).length;
        record.toolNames = (body.tools ?? []).flatMap((t) => t?.functionDeclarations ?? []).map((f) => f?.name);
        geminiTurn(body, live, response, /:streamGenerateContent/.test(path));
      } else if (api === 'gemini' && request.method === 'POST' && /:countTokens/.test(path)) {
        response.writeHead(200, { 'content-type': 'application/json' });
        response.end(JSON.stringify({ totalTokens: 12 }));
      } else {
        response.writeHead(404, { 'content-type': 'application/json' });
        response.end(JSON.stringify({ error: { message: `the stand-in has no ${request.method} ${path}` } }));
      }
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      if (script.command) live.command = script.command.replaceAll('{standInPort}', String(port));
      resolve({
        port,
        baseUrl: `http://127.0.0.1:${port}`,
        requests,
        held,
        script: live,
        close: () => {
          server.closeAllConnections();
          server.close();
        },
      });
    });
  });
}
