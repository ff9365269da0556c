#pragma once
// The one SQL text that tells a chat from a local-agent thread, for the .cpp files of this
// folder. It needs the conversation as `c` and its provider-session runtime row joined as `psr`
// ("LEFT JOIN provider_session_runtime psr ON psr.thread_id = c.id"). A macro, so each query
// is a single literal that the connection's statement cache keys on.
//
// The runtime row wins over the stored kind: a thread bound to one of the local agents is an
// agent thread whatever it was created as, and one bound to any other provider is a chat.
#define TAVRO_DERIVED_KIND_SQL                                                                  \
    "CASE WHEN psr.provider IS NULL THEN c.kind WHEN psr.provider IN ('claude-code', 'codex', " \
    "'gemini', 'grok', 'claude-codex', 'planner-runner', 'lmstudio') THEN 'agent' ELSE 'chat' END"

#define TAVRO_CONVERSATION_WITH_RUNTIME_SQL \
    " FROM conversations c LEFT JOIN provider_session_runtime psr ON psr.thread_id = c.id "

// True for a message saved in Privacy Mode: its metadata carries the privileged stamp
// (database::kPrivilegedMatterStampKey). Such a message is never indexed, whatever its
// conversation's flag is now. Metadata that is not JSON carries no stamp.
#define TAVRO_PRIVILEGED_STAMP_SQL(metadata)                       \
    "(CASE WHEN json_valid(" metadata ") THEN json_type(" metadata \
    ", '$.privileged_matter_stamp') "                              \
    "IS NOT NULL ELSE 0 END)"
