// The page's one reader of server-sent events: the body is decoded as UTF-8 across chunk
// boundaries, cut into lines at LF, and every "data:" payload handed
// over until "[DONE]". Blank lines, comments and other fields are skipped.
export async function* readSseData(body: ReadableStream<Uint8Array> | null): AsyncGenerator<string, void> {
  if (body === null) return;
  const reader = body.getReader();
  const decoder = new TextDecoder();
  let pending = '';
  // Trimming the payload also drops the CR of a CRLF line end.
  const payloadOf = (line: string): string | null => {
    if (!line.startsWith('data:')) return null;
    return line.slice(line.startsWith('data: ') ? 6 : 5).trim();
  };
  try {
    for (;;) {
      const { value, done } = await reader.read();
      pending += done ? decoder.decode() : decoder.decode(value, { stream: true });
      let start = 0;
      for (let end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n', start)) {
        const payload = payloadOf(pending.slice(start, end));
        start = end + 1;
        if (payload === null || payload === '') continue;
        if (payload === '[DONE]') return;
        yield payload;
      }
      pending = pending.slice(start);
      if (done) {
        const payload = payloadOf(pending);
        if (payload !== null && payload !== '' && payload !== '[DONE]') yield payload;
        return;
      }
    }
  } finally {
    // Stopping early (or "[DONE]") lets the connection go.
    await reader.cancel().catch(() => {});
    reader.releaseLock();
  }
}

// The JSON of each payload; lines that are not JSON are skipped.
export async function* readSseJson(body: ReadableStream<Uint8Array> | null): AsyncGenerator<unknown, void> {
  for await (const payload of readSseData(body)) {
    let parsed: unknown;
    try {
      parsed = JSON.parse(payload);
    } catch {
      continue;
    }
    yield parsed;
  }
}
