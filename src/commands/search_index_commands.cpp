// Search indexes: the commands of this subsystem.
#include "commands/command_groups.hpp"
#include "commands/command_registration.hpp"

namespace tavro::commands {

void register_search_index_commands(CommandRegistrar& reg) {
    reg.direct("tavro_index_source", not_available_yet);
    reg.direct("compute_file_hash", not_available_yet);
    reg.direct("estimate_indexing", not_available_yet);
    reg.direct("chunk_file", not_available_yet);
    reg.direct("discover_project_files", not_available_yet);
    reg.direct("delete_conversation_index", not_available_yet);
    reg.direct("unembedded_conversation_chunks", not_available_yet);
    reg.direct("index_conversation_embeddings", not_available_yet);
    reg.direct("search_conversations", not_available_yet);
    reg.direct("search_conversations_fts", not_available_yet);
    reg.direct("delete_meeting_transcript_index", not_available_yet);
    reg.direct("indexed_transcript_meeting_ids", not_available_yet);
    reg.direct("search_transcripts_like", not_available_yet);
    reg.direct("search_transcripts", not_available_yet);
    reg.direct("index_meeting_transcript", not_available_yet);
    reg.direct("get_embedding_dimension", not_available_yet);
    reg.direct("search_codebase", not_available_yet);
    reg.direct("file_needs_reindex", not_available_yet);
    reg.direct("delete_file_index", not_available_yet);
    reg.direct("index_chunks", not_available_yet);
    reg.direct("index_chunk", not_available_yet);
    reg.direct("has_project_index", not_available_yet);
    reg.direct("get_index_status", not_available_yet);
    reg.direct("init_project_index", not_available_yet);
    reg.async("tavro_batch_index_files", not_available_yet);
    reg.async("tavro_index_file", not_available_yet);
    reg.async("conversation_embedding_backlog", not_available_yet);
    reg.async("backfill_conversation_fts", not_available_yet);
    reg.async("update_conversation_index_meta", not_available_yet);
}

}  // namespace tavro::commands
