/*
 * Pins the command table to lists written out by hand, so that a change to a command's name,
 * owning area, kind, argument keys or error form must be made here as well. Space-separated name
 * lists are split into words and turned into a map of expected rows, which is compared with what
 * `tavro::command_table()` holds. A second list gives the argument keys for a subset of those
 * commands. The remaining tests look up names that must not be found, and register rows into a
 * private table to see which are refused and which faults are recorded.
 */
#include "commands/command_table.hpp"

#include <algorithm>
#include <cstddef>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using tavro::CommandKind;

// Splits on whitespace through stream extraction, so repeated, leading or trailing spaces produce
// no empty words, and text without words gives an empty vector. The name lists rely on this: an
// area with nothing in one column simply adds no rows for that kind.
std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    // The braces matter: with parentheses around `std::string(text)` the line would declare a
    // function named `in` instead of a stream. The copy into a string is needed because the view
    // cannot be handed to the stream's constructor as it is.
    std::istringstream in{std::string(text)};
    for (std::string word; in >> word;)
        out.push_back(word);
    return out;
}

// Every command of the system by owning area, written down once from the product's command
// list: the direct ones, then the asynchronous ones, then the direct ones of the keyring's lane.
struct AreaCommands {
    std::string_view area;
    // Order inside these strings has no effect, since the names end up as keys of a map. The
    // column a name stands in does matter, because it decides the `CommandKind` the name is
    // expected to have.
    std::string_view direct;
    std::string_view async;
    // Defaulted so that areas without commands of this kind can stop after the third initialiser;
    // in the list below only `auth` and `polymarket` fill it in.
    std::string_view keyring = "";
};
#ifdef TAVRO_TEST_BUILD
// The number of commands that exist only when `TAVRO_TEST_BUILD` is defined; it is added to both
// expected totals, giving 399 instead of 398. The extra name in the `mcp` group and its row in the
// key list stand under the same macro, so the three must change together. The macro also has to be
// set alike for this test and for the code that fills the table, or the two sides differ by that
// command.
constexpr std::size_t kTestBuildCommands = 1;
#else
constexpr std::size_t kTestBuildCommands = 0;
#endif
// Long lists are built from adjacent string literals, which the compiler joins with nothing in
// between. Each piece that is followed by another therefore needs a space at the join: without
// one, two names fuse into a single unknown word, and the row count drops by one. The conditional
// name in the `mcp` group carries its space in front for this reason, as the literal before it
// ends without one.
constexpr AreaCommands kExpectedCommands[] = {
    {"application",
     "greet get_setting set_setting get_desktop_oauth_callback_port get_build_info "
     "set_automatic_error_reports_enabled validation_control_reply validation_control_frontend_ready "
     "get_validation_runtime_info set_tray_recording set_window_theme",
     ""},
    {"database", "", "read_tool_result capture_tool_result"},
    {"auth",
     "cancel_oauth_browser_flow get_oauth_callback_port get_desktop_oauth_callback_url "
     "audit_stale_publisher_selection list_identity_audit",
     "get_oauth_redirect_url store_token clear_token refresh_session start_oauth_browser_flow "
     "start_social_login",
     "get_token store_refresh_token get_refresh_token clear_refresh_token store_user_session_id "
     "clear_user_session_id store_provider_key get_provider_key clear_provider_key "
     "get_configured_providers store_oauth_credentials get_oauth_credentials clear_oauth_credentials "
     "get_oauth_providers"},
    {"conversation", "",
     "update_session_event_status get_session_events add_session_event delete_runtime_session "
     "resume_runtime_session update_runtime_session list_runtime_sessions get_runtime_session "
     "create_runtime_session get_messages save_message get_input_history append_input_history "
     "set_thread_draft get_thread_draft unarchive_conversation archive_conversation "
     "set_conversation_privileged update_conversation get_conversation list_conversations "
     "create_conversation"},
    {"orchestration", "",
     "submit_eval_signal cancel_orchestration orchestrate record_model_context_window "
     "get_model_context_window"},
    {"worker", "", "submit_tool_result"},
    {"tool_authorization",
     "list_authorization_audit list_pending_approvals list_approval_continuations "
     "approval_resolution_summary task_execution_state expire_approval_continuation "
     "resolve_approval_continuation register_approval_continuation delete_standing_policy "
     "update_standing_policy create_standing_policy list_standing_policies revoke_capability_lease "
     "list_capability_leases grant_capability_lease propose_capability_bundle "
     "renew_gateway_dispatch_handle settle_lease_spend reserve_lease_spend "
     "record_tool_operation_decision authorize_tool_operation",
     ""},
    {"mcp", "resolve_playwright_mcp_script_path mcp_list_connected mcp_is_connected",
     "mcp_list_connected_http mcp_is_connected_http mcp_call_tool_http mcp_list_tools_http "
     "mcp_disconnect_http mcp_connect_http mcp_read_resource mcp_call_tool mcp_list_resources "
     "mcp_list_tools mcp_disconnect mcp_connect gateway_http_cancel gateway_http_start"
#ifdef TAVRO_TEST_BUILD
     // The window tests' view of the bridge's table; a release build has no such command.
     " e2e_gateway_http_in_flight_count"
#endif
    },
    {"provider_runtime", "get_embedded_runtime_info",
     "provider_force_kill_session provider_runtime_stop provider_runtime_get_config "
     "switch_thread_provider get_provider_session_runtime"},
    {"agent_conversation", "",
     "archive_agent_conversation mark_agent_conversation_bound_here set_agent_conversation_metadata "
     "set_agent_conversation_permission_mode set_agent_conversation_model_id "
     "set_agent_conversation_cwd set_agent_conversation_title fence_dadod_provider_session_archive "
     "claim_dadod_provider_session_owner set_agent_conversation_session_id find_agent_session_owner "
     "get_agent_conversation create_agent_conversation"},
    {"credential_lease", "",
     "credential_lease_revoke_profile credential_lease_revoke_all credential_lease_revoke "
     "credential_lease_last_upstream_fault credential_lease_refresh_mcp_oauth credential_lease_create"},
    {"terminal",
     "terminal_claude_version terminal_signal terminal_grid_scrollback terminal_grid_snapshot "
     "terminal_kill terminal_resize terminal_write terminal_capture_session_id terminal_forget_agent "
     "terminal_list_agent_descriptors terminal_restart_buffer terminal_list_buffers "
     "terminal_create_buffer",
     "diagnose_shell_network run_skill_script execute_shell_command_streaming execute_shell_command"},
    {"skill",
     "create_skill_bundle_folder create_skill_folder resolve_skill_path write_skill_sync_state "
     "read_skill_sync_state list_skill_payload_files read_skill_file_b64 read_skill_file "
     "read_skill_content remove_skill rename_skill_dir log_skill_install_failure "
     "validate_skill_payload install_skill list_skill_dirs clear_thread_skills set_thread_skills "
     "get_thread_skills clear_project_config write_project_config read_project_config "
     "create_skills_symlink get_project_skills_dir get_claude_skills_dir get_tavro_skills_dir "
     "get_tavro_skill_authoring_dir get_default_project_dir",
     "end_skill_secret_session grant_skill_secret_session list_secret_access_audit "
     "scan_skill_env_migrations delete_skill_secret_binding request_skill_secret_env "
     "upsert_skill_secret_binding list_skill_secret_bindings"},
    {"run_store", "", "run_delete run_list_snapshots run_list run_list_events run_get_state"},
    {"run_engine", "",
     "run_release_workspace run_provision_workspace run_relaunch run_record_spend run_finish_attempt "
     "run_start_attempt run_update_finding_status run_add_coverage_gap run_record_finding "
     "run_complete_task run_verify_task run_baseline run_approve_check run_declare_checks run_cancel "
     "run_add_agent run_add_task run_create run_worktree_housekeeping remove_agent_worktree "
     "inspect_agent_worktree provision_agent_worktree"},
    {"meeting_capture",
     "meeting_lifecycle_note_start_failed meeting_lifecycle_note_capture_started "
     "meeting_lifecycle_note_manual_stop meeting_autodetect resume_meeting_capture "
     "pause_meeting_capture is_meeting_capture_paused is_meeting_capture_active",
     "transcribe_pcm meeting_lifecycle_tick reconcile_meeting_speakers "
     "e2e_inject_meeting_capture_audio stop_meeting_capture start_meeting_capture"},
    {"meeting", "list_meeting_templates select_meeting_skills",
     "transform_selection cleanup_dictation_text get_meeting_transcript_text "
     "republish_meeting_to_tavro_notes generate_meeting_notes delete_meeting_speaker_assignment "
     "upsert_meeting_speaker_assignment list_meeting_speaker_assignments get_transcript_segments "
     "append_transcript_segment set_meeting_routed_skill update_meeting_template update_meeting_title "
     "update_meeting_notes update_meeting_status delete_meeting list_meetings get_meeting "
     "create_meeting"},
    {"password_vault", "",
     "list_passwords_agent_delegations cancel_passwords_agent_delegation "
     "get_passwords_agent_delegation save_passwords_employee_credential save_passwords_api_credential "
     "list_passwords_item_fields get_passwords_item list_passwords_items lock_passwords_vault "
     "create_passwords_vault setup_passwords_vault unlock_passwords_vault "
     "create_passwords_api_credential get_passwords_session_state get_passwords_account_state "
     "trust_new_passwords_agent_key"},
    {"history_sync", "", "history_sync_wipe_remote history_sync_run_now history_sync_pending_count"},
    {"search_index",
     "tavro_index_source compute_file_hash estimate_indexing chunk_file discover_project_files "
     "delete_conversation_index unembedded_conversation_chunks index_conversation_embeddings "
     "search_conversations search_conversations_fts delete_meeting_transcript_index "
     "indexed_transcript_meeting_ids search_transcripts_like search_transcripts "
     "index_meeting_transcript get_embedding_dimension search_codebase file_needs_reindex "
     "delete_file_index index_chunks index_chunk has_project_index get_index_status "
     "init_project_index",
     "tavro_batch_index_files tavro_index_file conversation_embedding_backlog "
     "backfill_conversation_fts update_conversation_index_meta"},
    {"profile", "profiles_begin_removal profiles_update profiles_create profiles_set_active profiles_get_active",
     "profiles_verify_session profiles_remove_from_device profiles_update_remote_profile "
     "profiles_upload_avatar profiles_get_avatar_data_url profiles_run_inaugural_migration "
     "profiles_list"},
    {"data_erasure", "",
     "erase_all_conversation_data clear_all_history clear_conversation_history "
     "delete_conversations_by_employee delete_conversation"},
    {"phone_bridge",
     "dadod_bridge_owner dadod_bridge_set_chats_shared dadod_bridge_get_chats_shared "
     "dadod_bridge_external_claude_roots dadod_bridge_get_advertised_roots dadod_bridge_get_relay_url",
     "dadod_bridge_set_relay_url dadod_chat_window_ready dadod_chat_set_pending_approval dadod_chat_acknowledge_prompt "
     "dadod_bridge_update_roots dadod_bridge_reset_identity dadod_bridge_cancel_pairing "
     "dadod_bridge_start_pairing dadod_bridge_status dadod_bridge_disable dadod_bridge_enable"},
    {"agent_memory", "claude_session_exists claude_memory_get_project_identity claude_memory_status",
     "claude_memory_run_sql claude_memory_recall_preference claude_memory_render_memory_md "
     "claude_memory_migrate_existing claude_memory_stop claude_memory_start"},
    {"recording", "",
     "recording_reveal_local recording_delete_local recording_list_local recording_add_marker "
     "recording_stop recording_start recording_open_permission_settings recording_request_permission "
     "recording_check_permissions recording_clear_window_previews recording_capture_window_preview "
     "recording_list_capture_windows recording_list_targets"},
    {"employee", "employee_media_cancel_intro_video",
     "delete_archived_employee list_archived_employees archive_employee "
     "employee_media_send_intro_video employee_media_file_info employee_file_download employee_media_upload_picture"},
    {"polymarket", "", "subscribe_polymarket_user subscribe_polymarket_market connect_polymarket_websocket",
     "sign_polymarket_request clear_polymarket_credentials get_polymarket_address "
     "store_polymarket_credentials"},
    {"support",
     "get_support_report_ids get_sync_status stop_watching start_watching open_path_with_default_app "
     "rename_path delete_path create_directory create_file is_directory "
     "path_exists list_directory write_file_base64 write_file read_file_base64 read_file",
     "reveal_in_file_manager messaging_whatsapp_qr messaging_status_all messaging_status messaging_stop "
     "messaging_start sweep_support_crash_reports submit_support_report install_cli_tool check_cli_installed "
     "updater_pre_install_release updater_pre_install updater_install_preflight web_fetch"},
    {"sandbox", "agent_sandbox_status agent_sandbox_profile",
     "folder_access_check_permissions folder_access_request_permission folder_access_open_permission_settings "
     "folder_access_preflight_prompt"},
};

// The JSON keys the page sends, in declaration order, for every command whose arguments the
// command list gives ("" where it says the command takes none).
struct CommandKeys {
    // Must be a registered name, as the test looks it up in the table and stops at the first one
    // it cannot find.
    std::string_view command;
    // Compared as one whole string and not split into words, so the keys need exactly one space
    // between them and none at either end. Both spelling and order count: `key store profileId`
    // would not match a command that declares `store key profileId`.
    std::string_view keys;
};
// Covers only part of the commands: `terminal_write`, for example, is in the list above but has no
// row here, so a change to its keys passes unnoticed by these tests. The order of the rows is
// free, since each is looked up by name.
constexpr CommandKeys kExpectedKeys[] = {
    {"greet", "name"},
    {"get_setting", "store key profileId"},
    {"set_setting", "store key value profileId"},
    {"get_desktop_oauth_callback_port", ""},
    {"get_build_info", ""},
    {"set_automatic_error_reports_enabled", "enabled"},
    {"validation_control_reply", "reply"},
    {"validation_control_frontend_ready", ""},
    {"get_validation_runtime_info", ""},
    {"set_tray_recording", "recording"},
    {"set_window_theme", "theme"},
    {"read_tool_result", "conversationId toolCallId request"},
    {"capture_tool_result", "conversationId toolCallId content"},
    {"get_oauth_redirect_url", "url bearerToken"},
    {"store_token", "token profileId"},
    {"get_token", "profileId"},
    {"clear_token", "profileId"},
    {"store_refresh_token", "token profileId"},
    {"get_refresh_token", "profileId"},
    {"clear_refresh_token", "profileId"},
    {"store_user_session_id", "sessionId profileId"},
    {"clear_user_session_id", "profileId"},
    {"refresh_session", ""},
    {"store_provider_key", "profileId provider apiKey"},
    {"store_polymarket_credentials", "profileId request"},
    {"sign_polymarket_request", "profileId request"},
    {"subscribe_polymarket_market", "marketId"},
    {"get_provider_key", "profileId provider"},
    {"clear_provider_key", "profileId provider"},
    {"get_configured_providers", "profileId"},
    {"store_oauth_credentials", "profileId provider credentials"},
    {"get_oauth_credentials", "profileId provider"},
    {"clear_oauth_credentials", "profileId provider"},
    {"get_oauth_providers", "profileId"},
    {"start_oauth_browser_flow", "authUrl timeoutSecs"},
    {"cancel_oauth_browser_flow", "port"},
    {"get_oauth_callback_port", ""},
    {"get_desktop_oauth_callback_url", "path"},
    {"start_social_login", "provider authUrl"},
    {"audit_stale_publisher_selection", ""},
    {"list_identity_audit", "profileId"},
    {"orchestrate", "conversationId assistantMessageId prompt history capabilities images"},
    {"submit_eval_signal", "messageId satisfaction authToken"},
    {"record_model_context_window", "provider modelId contextWindow"},
    {"get_model_context_window", "provider modelId"},
    {"grant_capability_lease", "conversationId label durationSecs predicates budgets"},
    {"propose_capability_bundle", "request"},
    {"authorize_tool_operation", "profileId route publisherSlug toolName conversationId context callArgs"},
    {"terminal_resize", "profileId bufferId cols rows"},
    {"run_skill_script",
     "skillSlug cwd argv env timeoutSecs injectTavroCredentials authHandle profileId projectRoot "
     "conversationId"},
    {"grant_skill_secret_session", "profileId bindingId durationMinutes capUsd"},
    {"run_list", "profileId"},
    {"run_list_snapshots", "profileId"},
    {"run_get_state", "profileId runId"},
    {"run_list_events", "profileId runId afterSequence"},
    {"run_delete", "profileId runId"},
    {"run_create", "profileId objective rootPath maxAttempts budgetMicros"},
    {"run_add_task", "profileId runId title brief dependsOn"},
    {"run_add_agent", "profileId runId agentType modelId secondaryModelId permissionMode roleLabel"},
    {"run_start_attempt", "profileId runId taskId agentAssignmentId agentSessionId"},
    {"run_finish_attempt", "profileId runId attemptId outcome"},
    {"run_cancel", "profileId runId"},
    {"run_record_finding", "profileId finding"},
    {"run_add_coverage_gap", "profileId gap"},
    {"run_update_finding_status", "profileId runId findingId status"},
    {"run_relaunch", "profileId runId"},
    {"run_record_spend", "profileId spend"},
    {"run_declare_checks", "profileId runId checks"},
    {"run_approve_check", "profileId checkId"},
    {"run_baseline", "profileId runId"},
    {"run_verify_task", "profileId runId taskId"},
    {"run_complete_task", "profileId runId taskId"},
    {"run_provision_workspace", "profileId runId taskId mode sourcePath setupScript"},
    {"run_release_workspace", "profileId leaseId"},
    {"provision_agent_worktree", "sourcePath conversationId name"},
    {"inspect_agent_worktree", "rootPath"},
    {"remove_agent_worktree", "rootPath"},
    {"run_worktree_housekeeping", "request"},
    {"meeting_lifecycle_note_start_failed", ""},
    {"append_transcript_segment", "meetingId seq speaker text startMs endMs status"},
    {"employee_media_cancel_intro_video", "uploadId"},
    {"archive_employee", "profileId id slug name mode avatarSeed archivedAt"},
    {"list_archived_employees", "profileId"},
    {"delete_archived_employee", "profileId id"},
    {"employee_media_send_intro_video", "uploadId path uploadUrl method headers sizeBytes"},
    {"employee_media_file_info", "path"},
    {"employee_file_download", "profileId deploymentId fileId destination"},
    {"employee_media_upload_picture", ""},
    {"init_project_index", "projectPath"},
    {"has_project_index", "projectPath"},
    {"get_index_status", "projectPath"},
    {"index_chunk", "projectPath chunk"},
    {"index_chunks", "projectPath chunks"},
    {"search_codebase", "projectPath queryEmbedding limit"},
    {"file_needs_reindex", "projectPath filePath fileHash"},
    {"delete_file_index", "projectPath filePath"},
    {"discover_project_files", "projectPath"},
    {"compute_file_hash", "content"},
    {"chunk_file", "file"},
    {"estimate_indexing", "files"},
    {"tavro_index_source", "path source"},
    {"tavro_index_file", "path"},
    {"tavro_batch_index_files", "paths"},
#ifdef TAVRO_TEST_BUILD
    {"e2e_gateway_http_in_flight_count", ""},
#endif
};

// What is expected of a command besides its name, which serves as the map key. The area is an
// owned string, so rows built from the list and rows built from the table compare by content.
struct Row {
    std::string area;
    CommandKind kind;
    // Comparing two maps with `==` needs equality on their values; the defaulted operator compares
    // area and kind, so one map comparison covers name, owner and kind together.
    bool operator==(Row const&) const = default;
};

// Flattens the grouped lists into one row per name. `get_token`, for instance, stands in the third
// column of `auth` and becomes the row `{"auth", Keyring}` under that key.
std::map<std::string, Row> expected_rows() {
    std::map<std::string, Row> rows;
    for (auto const& group : kExpectedCommands) {
        for (auto const& name : words(group.direct))
            rows[name] = {std::string(group.area), CommandKind::Direct};
        for (auto const& name : words(group.async))
            rows[name] = {std::string(group.area), CommandKind::Async};
        // Assigning through `operator[]` means that a name written twice, in one column or across
        // areas, keeps only its last row and raises no error here. The map then comes out smaller
        // than the number of words, which the size check in the first test is there to catch.
        for (auto const& name : words(group.keyring))
            rows[name] = {std::string(group.area), CommandKind::Keyring};
    }
    return rows;
}

// Renders an entry's keys in the form used by the expected key list, in the order in which
// `params` holds them. For `get_setting` the string grows from `store` to `store key` to `store
// key profileId`.
std::string json_keys(tavro::CommandEntry const& entry) {
    std::string keys;
    for (auto const& param : entry.params) {
        // Parameters with another role are left out, so a handler can gain or lose one of those
        // without touching the expected keys. A command that has no Json parameters yields an
        // empty string.
        if (param.role != tavro::command_detail::ParamRole::Json) continue;
        // The separator goes in only once something is there, which avoids a leading space that
        // would break the exact string comparison.
        if (!keys.empty()) keys += ' ';
        keys += param.key;
    }
    return keys;
}

// Adding a command means editing several places: its name in the list, the total of 398 in both
// checks, and the count for its kind if that is Direct (148) or Keyring (18). Async has no count
// of its own; it is the remainder, 398 - 148 - 18 = 232, or 233 in a test build, whose extra
// command is Async.
TEST(CommandTable, HoldsExactlyTheSystemsCommandsWithTheirKindsAndOwners) {
    auto const& table = tavro::command_table();
    // Comes first because refused registrations show up as faults, and their text explains a
    // missing row better than the map comparison below does.
    EXPECT_THAT(table.faults(), testing::IsEmpty());

    auto const expected = expected_rows();
    // Checks the hand-written list before it is used as the yardstick. A duplicated or fused name
    // makes the map too small, and the assertion ends the test there, so that a mistake in the
    // list is not reported as a mistake in the table.
    ASSERT_EQ(expected.size(), 398u + kTestBuildCommands) << "the expected list itself";
    std::map<std::string, Row> actual;
    for (auto const& entry : table.entries())
        actual[entry.name] = {std::string(entry.area), entry.kind};
    // Works in both directions: a command missing from the table fails, and so does one that was
    // registered but never listed here.
    EXPECT_EQ(actual, expected);

    // The counts are literal numbers that do not come from the list. If a command moved from
    // Direct to Async in both the table and the list, the map comparison would still pass, but
    // this count would fall to 147 and fail.
    auto const direct = std::count_if(table.entries().begin(), table.entries().end(),
                                      [](auto const& entry) { return entry.kind == CommandKind::Direct; });
    // Taken from the entries themselves and not from `actual`, since building that map would have
    // merged two entries of the same name into one and hidden the duplicate.
    EXPECT_EQ(table.entries().size(), 398u + kTestBuildCommands);
    EXPECT_EQ(direct, 148);
    EXPECT_EQ(std::count_if(table.entries().begin(), table.entries().end(),
                            [](auto const& entry) { return entry.kind == CommandKind::Keyring; }),
              18);
}

// Goes through `find` instead of walking the entries, so it shows that each listed row can be
// reached by lookup. Comparing the name of the entry found guards against a lookup that lands on a
// neighbouring row.
TEST(CommandTable, FindsEveryCommandByItsExactName) {
    auto const& table = tavro::command_table();
    for (auto const& [name, row] : expected_rows()) {
        auto const* entry = table.find(name);
        // Has to be an assertion that ends the test, because the next line dereferences the
        // pointer. The name is streamed in since the loop would otherwise not tell which command
        // failed.
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry->name, name);
    }
}

TEST(CommandTable, ReadsTheListedArgumentsFromTheirCamelCaseKeysInOrder) {
    auto const& table = tavro::command_table();
    for (auto const& expected : kExpectedKeys) {
        auto const* entry = table.find(expected.command);
        ASSERT_NE(entry, nullptr) << expected.command;
        // An expectation and not an assertion, so one run reports all commands whose keys differ;
        // only a name that is not found cuts the loop short.
        EXPECT_EQ(json_keys(*entry), expected.keys) << expected.command;
    }
}

// Keeps the set of commands with the `CodeAndMessage` error form closed: giving it to a further
// command, or taking it from one of these two, fails here until the list is changed as well.
TEST(CommandTable, GivesStructuredErrorsOnlyToTheToolResultCommands) {
    std::set<std::string> structured;
    for (auto const& entry : tavro::command_table().entries()) {
        if (entry.error_form == tavro::ErrorForm::CodeAndMessage) structured.insert(entry.name);
    }
    // `ElementsAre` checks order too, and a `std::set` iterates in sorted order, so the names must
    // be written alphabetically whatever their order in the table.
    EXPECT_THAT(structured, testing::ElementsAre("capture_tool_result", "read_tool_result"));
}

// One lookup that must fail. The label doubles as the suffix of the generated test name, where
// GoogleTest accepts only letters, digits and underscores and needs each to be unique; the name
// itself may hold spaces, punctuation or a NUL.
struct UnknownName {
    std::string_view label;
    std::string name;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as the
// type. It prints the label, which stays readable where the name is empty or differs only by a
// space or a NUL.
void PrintTo(UnknownName const& c, std::ostream* out) { *out << c.label; }

class UnknownNameTest : public testing::TestWithParam<UnknownName> {};

TEST_P(UnknownNameTest, IsNotFound) { EXPECT_EQ(tavro::command_table().find(GetParam().name), nullptr); }

// Most of these are near misses of the real command `get_token`: other case, added spaces, one
// letter fewer or more. The NUL case passes a length of 10, nine letters plus the NUL, because a
// string built from the bare literal would end at the NUL and be the valid name. `aaaa` and
// `zzzzzz` sort before and after all listed names, which exercises both ends of a lookup that
// relies on order.
INSTANTIATE_TEST_SUITE_P(
    Names, UnknownNameTest,
    testing::Values(UnknownName{"capitalised", "Get_token"}, UnknownName{"upper_case", "GET_TOKEN"},
                    UnknownName{"trailing_space", "get_token "}, UnknownName{"leading_space", " get_token"},
                    UnknownName{"empty", ""}, UnknownName{"plugin_command", "plugin:event|listen"},
                    UnknownName{"prefix_of_a_name", "get_toke"}, UnknownName{"name_plus_suffix", "get_tokens"},
                    UnknownName{"trailing_nul", std::string("get_token\0", 10)},
                    UnknownName{"before_every_name", "aaaa"}, UnknownName{"after_every_name", "zzzzzz"}),
    [](auto const& info) { return std::string(info.param.label); });

// A handler with one plain argument, so that the row registered from it has a key to check. The
// body is empty because the test reads only the row and does not call the handler.
void some_direct(std::string) {}

// Uses a table of its own, so the faults provoked here stay out of the shared one, whose fault
// list the first test requires to be empty. Refusal is not an exception: the registrar records a
// fault and the following registrations still run.
TEST(CommandRegistrar, RefusesDuplicateAndMalformedNamesAndKeepsTheFirstRow) {
    tavro::CommandTable table;
    tavro::CommandRegistrar first(table, "first");
    first.direct("some_command", &some_direct, "value");
    tavro::CommandRegistrar second(table, "second");
    // Repeats the name with a different area, a different kind and no key, so that any part of the
    // first row being overwritten would show in the checks at the end.
    second.async("some_command", tavro::not_available_yet);
    second.direct("Bad_Name", tavro::not_available_yet);
    // Refused although it is all lower case; the shortest name in the expected list, `greet`, has
    // five letters. `Bad_Name` above covers capitals.
    second.direct("tiny", tavro::not_available_yet);

    // Faults are expected in registration order with their exact wording, so rewording a message
    // means changing it here too. The duplicate's message names both areas, the refused one in
    // brackets and the holder at the end.
    EXPECT_THAT(table.faults(),
                testing::ElementsAre("`some_command` (second): registered twice, first by first",
                                     "`Bad_Name` (second): not a command name", "`tiny` (second): not a command name"));
    // One entry after four registrations: the three refused ones left nothing behind, not even a
    // row without a handler.
    ASSERT_EQ(table.entries().size(), 1u);
    auto const* kept = table.find("some_command");
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->area, "first");
    EXPECT_EQ(kept->kind, CommandKind::Direct);
    // The key given at the first registration is still there, which completes the check that area,
    // kind and parameters all come from that row.
    EXPECT_EQ(json_keys(*kept), "value");
}

}  // namespace
