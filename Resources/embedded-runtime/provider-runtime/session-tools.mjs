// Session methods that only some agents' own interfaces offer: native compaction (Codex), the
// synthetic transcript and native fork (Claude Code), an MCP server's sign-in. A session whose
// agent carries the method in its `tools` answers it; any other is told which method and agent.
export function sessionToolMethods(sessions, RpcError) {
  const offered = (method) => async (params) => {
    const id = params?.sessionId;
    const session = typeof id === 'string' ? sessions.get(id) : undefined;
    if (!session) throw new RpcError(`Unknown session: ${id}`);
    const run = session.tools?.[method];
    if (typeof run !== 'function') throw new RpcError(`${method} is not offered by the ${session.agentType} agent`);
    return run(params);
  };
  return Object.fromEntries(
    ['provider_compact_thread', 'provider_build_synthetic_transcript', 'provider_native_fork_session', 'provider_mcp_oauth_login'].map((method) => [
      method,
      offered(method),
    ]),
  );
}
