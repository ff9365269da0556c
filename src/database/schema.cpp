/*
 * Creates the application's tables and upgrades older files to the current layout, step by step
 * and repeatably. CREATE TABLE IF NOT EXISTS covers new files but leaves an existing table as it
 * is, so the steps then look for missing columns, add them, fill them in and only then build the
 * indexes that use them. Changes that need more than an added column move the rows into a new
 * table under a savepoint. setup_schema fixes the order, which matters because later steps read
 * columns that earlier ones add. Required steps stop the run on failure, while best-effort ones
 * only log.
 */
#include "database/schema.hpp"

#include <string>
#include <string_view>

#include "core/logging.hpp"
#include "database/connection.hpp"
#include "database/db_log.hpp"
#include "database/migrations.hpp"
#include "database/sync_outbox.hpp"
#include "database/tool_results.hpp"

namespace tavro::database {

namespace {

// ---- helpers ----

std::string alter_add_column(SqlName table, SqlName column, SqlFragment declaration) {
    // Names and declarations cannot be bound as parameters, so they are joined as text: runs,
    // budget_micros and INTEGER give "ALTER TABLE runs ADD COLUMN budget_micros INTEGER". SQLite
    // accepts a NOT NULL column here only with a non-NULL default, so such declarations need one.
    std::string sql = "ALTER TABLE ";
    sql += table.view();
    sql += " ADD COLUMN ";
    sql += column.view();
    sql += ' ';
    sql += declaration.view();
    return sql;
}

// The older form used for many columns: a failure only shows later, in the code that needs it.
void add_column_ignoring_error(Db& db, SqlName table, SqlName column, SqlFragment declaration) {
    // SQLite has no IF NOT EXISTS for columns; without this check each later launch would log a
    // duplicate column error.
    if (column_exists(db, table, column)) return;
    auto added = db.execute_batch(alter_add_column(table, column, declaration));
    if (!added)
        db_log().debug("[Database] could not add {}.{}: {}", table.view(), column.view(), added.error().message);
}

// For statements the rest of the run can do without, such as indexes and repairs. The error goes
// to the debug log and the next launch tries again.
void best_effort(Db& db, std::string_view sql) {
    auto done = db.execute_batch(sql);
    if (!done) db_log().debug("[Database] best-effort schema statement failed: {}", done.error().message);
}

// A failed query also answers false, so a caller cannot tell it from a missing table.
bool table_exists(Db& db, std::string_view name) {
    auto found =
        db.query_optional<std::int64_t>("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", name);
    return found && found->has_value();
}

// ---- DDL, in the order of the run ----

constexpr std::string_view kCreateProfiles = R"sql(
CREATE TABLE IF NOT EXISTS profiles (
    id TEXT PRIMARY KEY,
    account_user_id TEXT NOT NULL,
    email TEXT NOT NULL,
    display_name TEXT NOT NULL,
    org_id TEXT NOT NULL,
    org_name TEXT NOT NULL,
    avatar_url TEXT,
    avatar_updated_at INTEGER NOT NULL DEFAULT 0,
    pinned INTEGER NOT NULL DEFAULT 0 CHECK (pinned IN (0, 1)),
    state TEXT NOT NULL CHECK (state IN ('ready', 'needs_reauth', 'removing', 'provisioning')),
    created_at INTEGER NOT NULL,
    last_active_at INTEGER NOT NULL,
    UNIQUE (account_user_id, org_id)
);
CREATE INDEX IF NOT EXISTS idx_profiles_recency ON profiles(pinned DESC, last_active_at DESC);
CREATE TABLE IF NOT EXISTS profile_journal (
    profile_id TEXT NOT NULL,
    step TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    PRIMARY KEY (profile_id, step),
    FOREIGN KEY (profile_id) REFERENCES profiles(id) ON DELETE CASCADE
);
)sql";

// profile_id is part of the primary key yet may be NULL, which SQLite allows for such keys. It
// treats NULLs as distinct, so the key does not stop two unowned rows for the same platform.
constexpr std::string_view kCreateMessagingConfig = R"sql(
CREATE TABLE IF NOT EXISTS messaging_config (
    platform TEXT NOT NULL,
    profile_id TEXT,
    token_encrypted TEXT,
    allowed_user_id TEXT,
    phone_number_id TEXT,
    enabled INTEGER NOT NULL DEFAULT 1,
    PRIMARY KEY (platform, profile_id)
)
)sql";

// Not the full table: draft and the sync columns, updated_at among them, are added by later steps
// on new files too. The profile index is kept out because an older table may not have profile_id
// yet when this runs.
constexpr std::string_view kCreateConversations = R"sql(
CREATE TABLE IF NOT EXISTS conversations (
    id TEXT PRIMARY KEY,
    profile_id TEXT,
    title TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    selected_model TEXT,
    selected_provider TEXT,
    is_archived INTEGER DEFAULT 0,
    kind TEXT NOT NULL DEFAULT 'chat',
    agent_type TEXT,
    agent_session_id TEXT,
    agent_cwd TEXT,
    agent_model_id TEXT,
    agent_permission_mode TEXT,
    agent_metadata TEXT,
    project_id TEXT,
    project_root TEXT,
    employee_id TEXT,
    privileged INTEGER NOT NULL DEFAULT 0,
    routing_preference TEXT,
    agent_bound_here_at INTEGER
)
)sql";

// There is no foreign key to conversations, so deleting a conversation leaves its input history in
// place unless it is deleted as well. The index serves reading one conversation newest first.
constexpr std::string_view kCreateInputHistory = R"sql(
CREATE TABLE IF NOT EXISTS input_history (
    conversation_id TEXT NOT NULL,
    timestamp INTEGER NOT NULL,
    content TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_input_history_convo_ts ON input_history(conversation_id, timestamp DESC);
)sql";

// The oldest layout with the current foreign key. metadata, provider and the sync columns follow
// in later steps on new files as well, and because the key already cascades, a new file needs no
// rebuild of this table.
constexpr std::string_view kCreateMessages = R"sql(
CREATE TABLE IF NOT EXISTS messages (
    id TEXT PRIMARY KEY,
    conversation_id TEXT,
    role TEXT NOT NULL,
    content TEXT NOT NULL,
    model TEXT,
    timestamp INTEGER NOT NULL,
    FOREIGN KEY (conversation_id) REFERENCES conversations(id) ON DELETE CASCADE
)
)sql";

// Neither table has a foreign key, to conversations or to the other, so rows in both have to be
// deleted explicitly. The primary keys keep a thread and project pair, and each skill within it,
// from appearing twice.
constexpr std::string_view kCreateThreadSkills = R"sql(
CREATE TABLE IF NOT EXISTS thread_skill_override_state (
    thread_id TEXT NOT NULL,
    project_root TEXT NOT NULL,
    PRIMARY KEY (thread_id, project_root)
);
CREATE TABLE IF NOT EXISTS thread_skills (
    thread_id TEXT NOT NULL,
    project_root TEXT NOT NULL,
    skill_ref TEXT NOT NULL,
    PRIMARY KEY (thread_id, project_root, skill_ref)
);
CREATE INDEX IF NOT EXISTS idx_thread_skills_lookup ON thread_skills(thread_id, project_root);
)sql";

// The key on agent_conversation_id has no ON DELETE clause. With foreign keys on, deleting a
// conversation that a meeting still names fails, so the meeting has to go or drop the reference
// first.
constexpr std::string_view kCreateMeetings = R"sql(
CREATE TABLE IF NOT EXISTS meetings (
    id TEXT PRIMARY KEY,
    profile_id TEXT,
    title TEXT NOT NULL,
    source_app TEXT,
    started_at INTEGER NOT NULL,
    ended_at INTEGER,
    status TEXT NOT NULL,
    template_id TEXT,
    routed_skill_slug TEXT,
    agent_conversation_id TEXT,
    notes_markdown TEXT,
    notes_struct_json TEXT,
    failure_reason TEXT,
    capture_diagnostics_json TEXT,
    tavro_notes_id TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    FOREIGN KEY (agent_conversation_id) REFERENCES conversations(id)
)
)sql";

// Segments go with their meeting through the cascade, but a cascade queues nothing for sync, which
// is why delete_meeting_record reads their ids and queues tombstones beforehand.
constexpr std::string_view kCreateTranscriptSegments = R"sql(
CREATE TABLE IF NOT EXISTS transcript_segments (
    id TEXT PRIMARY KEY,
    meeting_id TEXT NOT NULL,
    seq INTEGER NOT NULL,
    speaker TEXT NOT NULL,
    text TEXT NOT NULL,
    start_ms INTEGER NOT NULL,
    end_ms INTEGER NOT NULL,
    status TEXT NOT NULL,
    speaker_label TEXT,
    speaker_source TEXT,
    created_at INTEGER NOT NULL,
    FOREIGN KEY (meeting_id) REFERENCES meetings(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_segments_meeting ON transcript_segments(meeting_id, seq);
)sql";

// The two unique indexes cover live rows only. A meeting can have one live 'meeting' assignment
// per source and source_key and one live 'segment' assignment per segment; once deleted_at is set,
// the row leaves the index and a new assignment can take its place. The sync columns are already
// declared here, so the later step that adds them finds them present.
constexpr std::string_view kCreateSpeakerAssignments = R"sql(
CREATE TABLE IF NOT EXISTS meeting_speaker_assignments (
    id TEXT PRIMARY KEY,
    meeting_id TEXT NOT NULL,
    source TEXT NOT NULL,
    source_key TEXT NOT NULL,
    display_name TEXT NOT NULL,
    attendee_email TEXT,
    scope TEXT NOT NULL,
    segment_id TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    row_version INTEGER NOT NULL DEFAULT 1,
    deleted_at INTEGER,
    synced_at INTEGER,
    FOREIGN KEY (meeting_id) REFERENCES meetings(id) ON DELETE CASCADE,
    FOREIGN KEY (segment_id) REFERENCES transcript_segments(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_speaker_assignments_meeting ON meeting_speaker_assignments(meeting_id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_speaker_assignments_meeting_scope
    ON meeting_speaker_assignments(meeting_id, source, source_key, scope)
    WHERE scope = 'meeting' AND deleted_at IS NULL;
CREATE UNIQUE INDEX IF NOT EXISTS idx_speaker_assignments_segment_scope
    ON meeting_speaker_assignments(meeting_id, segment_id, scope)
    WHERE scope = 'segment' AND deleted_at IS NULL;
)sql";

// With message_id as the primary key, a message has at most one signal. The cost column is added
// right after creation, on new files too.
constexpr std::string_view kCreateEvalSignals = R"sql(
CREATE TABLE IF NOT EXISTS eval_signals (
    message_id TEXT PRIMARY KEY,
    task_type TEXT NOT NULL,
    model_id TEXT,
    worker_type TEXT,
    satisfaction INTEGER NOT NULL,
    created_at INTEGER NOT NULL,
    synced INTEGER DEFAULT 0,
    FOREIGN KEY (message_id) REFERENCES messages(id) ON DELETE CASCADE
)
)sql";

// A deleted conversation takes its plans along, and those take their subtasks. depends_on is plain
// text without a foreign key, so SQLite does not check what it names.
constexpr std::string_view kCreatePlans = R"sql(
CREATE TABLE IF NOT EXISTS orchestration_plans (
    id TEXT PRIMARY KEY,
    conversation_id TEXT NOT NULL,
    original_prompt TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'active',
    created_at INTEGER NOT NULL,
    completed_at INTEGER,
    FOREIGN KEY (conversation_id) REFERENCES conversations(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS plan_subtasks (
    id TEXT PRIMARY KEY,
    plan_id TEXT NOT NULL,
    prompt TEXT NOT NULL,
    task_type TEXT NOT NULL,
    worker_type TEXT NOT NULL,
    model_id TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    depends_on TEXT,
    created_at INTEGER NOT NULL,
    completed_at INTEGER,
    FOREIGN KEY (plan_id) REFERENCES orchestration_plans(id) ON DELETE CASCADE
);
)sql";

// The defaults are repeated in setup_run_tables for older files. Change max_attempts 2 in one
// place only and new and upgraded files would behave differently.
constexpr std::string_view kCreateRuns = R"sql(
CREATE TABLE IF NOT EXISTS runs (
    id TEXT PRIMARY KEY,
    profile_id TEXT,
    objective TEXT NOT NULL,
    root_path TEXT,
    max_attempts INTEGER NOT NULL DEFAULT 2,
    budget_micros INTEGER,
    budget_exhausted INTEGER NOT NULL DEFAULT 0,
    status TEXT NOT NULL DEFAULT 'running',
    cancel_requested INTEGER NOT NULL DEFAULT 0,
    interrupted_at INTEGER,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    completed_at INTEGER
)
)sql";

// A dependency disappears when either of its two tasks is deleted, and the paired primary key
// stores each dependency once. All three tables hang off runs directly or through run_tasks, so
// deleting a run empties them.
constexpr std::string_view kCreateRunTasks = R"sql(
CREATE TABLE IF NOT EXISTS run_tasks (
    id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL,
    title TEXT NOT NULL,
    brief TEXT NOT NULL,
    state TEXT NOT NULL DEFAULT 'pending',
    blocked_reason TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    FOREIGN KEY (run_id) REFERENCES runs(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS run_task_dependencies (
    task_id TEXT NOT NULL,
    depends_on_task_id TEXT NOT NULL,
    PRIMARY KEY (task_id, depends_on_task_id),
    FOREIGN KEY (task_id) REFERENCES run_tasks(id) ON DELETE CASCADE,
    FOREIGN KEY (depends_on_task_id) REFERENCES run_tasks(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS run_agent_assignments (
    id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL,
    agent_type TEXT NOT NULL,
    model_id TEXT,
    secondary_model_id TEXT,
    permission_mode TEXT,
    role_label TEXT,
    created_at INTEGER NOT NULL,
    FOREIGN KEY (run_id) REFERENCES runs(id) ON DELETE CASCADE
);
)sql";

// Most records cascade from their run, task or attempt. An attempt outlives its agent assignment,
// whose id is set to NULL. run_events has a foreign key only to the run, so events stay when their
// task is deleted. Its partial unique index refuses a second event with the same attempt and
// provider event id, such as ('a1', 'e7') twice; events lacking either id are not limited by it.
constexpr std::string_view kCreateRunRecords = R"sql(
CREATE TABLE IF NOT EXISTS run_attempts (
    id TEXT PRIMARY KEY,
    task_id TEXT NOT NULL,
    agent_assignment_id TEXT,
    agent_session_id TEXT,
    attempt_number INTEGER NOT NULL,
    outcome TEXT,
    started_at INTEGER NOT NULL,
    ended_at INTEGER,
    FOREIGN KEY (task_id) REFERENCES run_tasks(id) ON DELETE CASCADE,
    FOREIGN KEY (agent_assignment_id) REFERENCES run_agent_assignments(id) ON DELETE SET NULL
);
CREATE TABLE IF NOT EXISTS run_spend (
    id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL,
    task_id TEXT NOT NULL,
    attempt_id TEXT NOT NULL,
    amount_micros INTEGER NOT NULL,
    usd_micros INTEGER,
    asset_symbol TEXT NOT NULL,
    kind TEXT NOT NULL,
    source TEXT NOT NULL,
    payment_source TEXT,
    input_tokens INTEGER,
    output_tokens INTEGER,
    created_at INTEGER NOT NULL,
    FOREIGN KEY (run_id) REFERENCES runs(id) ON DELETE CASCADE,
    FOREIGN KEY (task_id) REFERENCES run_tasks(id) ON DELETE CASCADE,
    FOREIGN KEY (attempt_id) REFERENCES run_attempts(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_run_spend_run_created ON run_spend(run_id, created_at, id);
CREATE TABLE IF NOT EXISTS run_workspace_leases (
    id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL,
    task_id TEXT,
    mode TEXT NOT NULL,
    root_path TEXT,
    base_revision TEXT,
    state TEXT NOT NULL DEFAULT 'requested',
    created_at INTEGER NOT NULL,
    released_at INTEGER,
    FOREIGN KEY (run_id) REFERENCES runs(id) ON DELETE CASCADE,
    FOREIGN KEY (task_id) REFERENCES run_tasks(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS run_findings (
    id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL,
    task_id TEXT,
    attempt_id TEXT,
    claim TEXT NOT NULL,
    confidence TEXT NOT NULL DEFAULT 'asserted',
    evidence_json TEXT NOT NULL DEFAULT '[]',
    proposed_artifact_json TEXT,
    needs_approval INTEGER NOT NULL DEFAULT 0,
    status TEXT NOT NULL DEFAULT 'open',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    FOREIGN KEY (run_id) REFERENCES runs(id) ON DELETE CASCADE,
    FOREIGN KEY (task_id) REFERENCES run_tasks(id) ON DELETE CASCADE,
    FOREIGN KEY (attempt_id) REFERENCES run_attempts(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS run_events (
    id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL,
    task_id TEXT,
    attempt_id TEXT,
    agent_id TEXT,
    sequence INTEGER NOT NULL,
    event_type TEXT NOT NULL,
    payload_json TEXT NOT NULL DEFAULT '{}',
    provider_event_id TEXT,
    created_at INTEGER NOT NULL,
    UNIQUE (run_id, sequence),
    FOREIGN KEY (run_id) REFERENCES runs(id) ON DELETE CASCADE
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_run_events_idempotency ON run_events(attempt_id, provider_event_id)
    WHERE attempt_id IS NOT NULL AND provider_event_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_run_events_run_seq ON run_events(run_id, sequence);
CREATE TABLE IF NOT EXISTS run_checks (
    id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL,
    name TEXT NOT NULL,
    command TEXT NOT NULL,
    approved INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    FOREIGN KEY (run_id) REFERENCES runs(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS run_check_results (
    id TEXT PRIMARY KEY,
    check_id TEXT NOT NULL,
    task_id TEXT,
    attempt_id TEXT,
    kind TEXT NOT NULL,
    exit_code INTEGER,
    duration_ms INTEGER NOT NULL,
    output_tail TEXT NOT NULL DEFAULT '',
    pre_existing_failure INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    FOREIGN KEY (check_id) REFERENCES run_checks(id) ON DELETE CASCADE,
    FOREIGN KEY (task_id) REFERENCES run_tasks(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS run_coverage_gaps (
    id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL,
    task_id TEXT,
    kind TEXT NOT NULL,
    subject TEXT NOT NULL,
    detail TEXT,
    created_at INTEGER NOT NULL,
    FOREIGN KEY (run_id) REFERENCES runs(id) ON DELETE CASCADE,
    FOREIGN KEY (task_id) REFERENCES run_tasks(id) ON DELETE CASCADE
);
)sql";

// thread_id and profile_id carry no foreign keys, so a session outlives the conversation or
// profile it names until it is deleted itself.
constexpr std::string_view kCreateRuntimeSessions = R"sql(
CREATE TABLE IF NOT EXISTS runtime_sessions (
    id TEXT PRIMARY KEY,
    profile_id TEXT,
    title TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'idle',
    environment TEXT NOT NULL DEFAULT 'browser',
    context TEXT,
    policy TEXT,
    thread_id TEXT,
    project_root TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    resumed_at INTEGER
)
)sql";

// The same columns are listed for the cascade rebuild in migrations.cpp. A change here has to be
// made there too, or a rebuilt table would differ from a new one.
constexpr std::string_view kCreateSessionEvents = R"sql(
CREATE TABLE IF NOT EXISTS session_events (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    event_type TEXT NOT NULL,
    title TEXT NOT NULL,
    content TEXT,
    metadata TEXT,
    status TEXT NOT NULL DEFAULT 'completed',
    created_at INTEGER NOT NULL,
    FOREIGN KEY (session_id) REFERENCES runtime_sessions(id) ON DELETE CASCADE
)
)sql";

// Rows go when either the conversation or the message is deleted. The sync columns are added later
// and are part of the rebuild's column list as well.
constexpr std::string_view kCreateMessageEvents = R"sql(
CREATE TABLE IF NOT EXISTS message_events (
    id TEXT PRIMARY KEY,
    conversation_id TEXT NOT NULL,
    message_id TEXT NOT NULL,
    event_type TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'completed',
    metadata TEXT,
    created_at INTEGER NOT NULL,
    FOREIGN KEY (conversation_id) REFERENCES conversations(id) ON DELETE CASCADE,
    FOREIGN KEY (message_id) REFERENCES messages(id) ON DELETE CASCADE
)
)sql";

// At most one entry per synced row: a second change to the same row cannot be inserted beside the
// first. AUTOINCREMENT keeps SQLite from reusing the ids of removed entries, so a new entry sorts
// after all earlier ones.
constexpr std::string_view kCreateSyncOutbox = R"sql(
CREATE TABLE IF NOT EXISTS sync_outbox (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    table_name TEXT NOT NULL,
    row_id TEXT NOT NULL,
    profile_id TEXT,
    op TEXT NOT NULL,
    enqueued_at INTEGER NOT NULL,
    conflict INTEGER NOT NULL DEFAULT 0,
    UNIQUE (table_name, row_id)
)
)sql";

// Without IF NOT EXISTS, because it runs only when the table is absent or has just been renamed
// away. A table still in its place then causes an error instead of being taken for the new layout.
constexpr std::string_view kCreateHistorySyncState = R"sql(
CREATE TABLE history_sync_state (
    table_name TEXT NOT NULL,
    sync_scope TEXT NOT NULL,
    last_pulled_version INTEGER NOT NULL DEFAULT 0,
    first_backfill_completed INTEGER NOT NULL DEFAULT 0,
    updated_at INTEGER NOT NULL,
    PRIMARY KEY (table_name, sync_scope)
)
)sql";

// The context window is kept per provider and model, so the same model id can have a different
// window under another provider.
constexpr std::string_view kCreateModelCacheAndArchive = R"sql(
CREATE TABLE IF NOT EXISTS model_context_cache (
    provider TEXT NOT NULL,
    model_id TEXT NOT NULL,
    context_window INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    PRIMARY KEY (provider, model_id)
);
CREATE TABLE IF NOT EXISTS archived_employees (
    id TEXT PRIMARY KEY NOT NULL,
    profile_id TEXT,
    slug TEXT NOT NULL,
    name TEXT NOT NULL,
    mode TEXT NOT NULL,
    avatar_seed TEXT NOT NULL,
    archived_at INTEGER NOT NULL
);
)sql";

// One row per conversation, since thread_id is the primary key. That is why the join in
// resolve_conversation_provider cannot return several rows for one conversation.
constexpr std::string_view kCreateProviderSessionRuntime = R"sql(
CREATE TABLE provider_session_runtime (
    thread_id TEXT PRIMARY KEY REFERENCES conversations(id) ON DELETE CASCADE,
    provider TEXT NOT NULL,
    model TEXT,
    native_session_id TEXT,
    resume_cursor_json TEXT,
    status TEXT NOT NULL,
    bootstrap_context TEXT,
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_provider_session_runtime_provider ON provider_session_runtime(provider);
)sql";

// conversation_id may be NULL and has no foreign key, so these rows stay when a conversation is
// deleted.
constexpr std::string_view kCreateDadodLifecycle = R"sql(
CREATE TABLE IF NOT EXISTS dadod_provider_session_lifecycle (
    provider_session_id TEXT PRIMARY KEY,
    conversation_id TEXT,
    is_archived INTEGER NOT NULL DEFAULT 0,
    updated_at INTEGER NOT NULL,
    is_external INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_dadod_provider_session_lifecycle_conversation
    ON dadod_provider_session_lifecycle(conversation_id);
)sql";

// A source can be waiting only once. Both counters start at 0, and as a time 0 lies before any
// present moment.
constexpr std::string_view kCreatePendingMemoryErase = R"sql(
CREATE TABLE IF NOT EXISTS pending_memory_source_erase (
    source_uri TEXT PRIMARY KEY NOT NULL,
    profile_id TEXT,
    enqueued_at INTEGER NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    next_attempt_at INTEGER NOT NULL DEFAULT 0
)
)sql";

// What a deletion still cleans after its commit, written in its deleting transaction and worked
// off after the commit and at start-up (erasure/pending_cleanups.hpp). `owner_table`/`owner_id`
// name the row whose absence allows the clean-up; NULL: always.
constexpr std::string_view kCreatePendingErasureCleanup = R"sql(
CREATE TABLE IF NOT EXISTS pending_erasure_cleanup (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    kind TEXT NOT NULL,
    subject_id TEXT NOT NULL,
    owner_table TEXT,
    owner_id TEXT,
    profile_id TEXT,
    detail TEXT,
    created_at INTEGER NOT NULL
)
)sql";

// The repositories the app made agent worktrees in, each recorded before its first `git worktree
// add`, so the worktree sweep sees a repository no conversation names yet (a provisioning cut
// short before its conversation was written).
constexpr std::string_view kCreateAgentWorktreeRepositories = R"sql(
CREATE TABLE IF NOT EXISTS agent_worktree_repositories (
    repository TEXT PRIMARY KEY NOT NULL,
    recorded_at INTEGER NOT NULL
)
)sql";

// ---- steps ----

Result<void> setup_conversations(Db& db) {
    // Column before index: on an older file the CREATE does nothing, so profile_id has to be added
    // before an index can use it. Most of the following steps keep this order.
    TRY(db.execute_batch(kCreateConversations));
    TRY(add_column_if_missing(db, "conversations", "profile_id", "TEXT"));
    TRY(db.execute_batch(
        "CREATE INDEX IF NOT EXISTS idx_conversations_profile_created ON conversations(profile_id, created_at DESC)"));
    return {};
}

Result<void> setup_meetings(Db& db) {
    // Meetings come first because the other two tables refer to them, and assignments come last
    // because they also refer to segments.
    TRY(db.execute_batch(kCreateMeetings));
    TRY(add_column_if_missing(db, "meetings", "profile_id", "TEXT"));
    TRY(db.execute_batch(
        "CREATE INDEX IF NOT EXISTS idx_meetings_profile_started ON meetings(profile_id, started_at DESC)"));
    TRY(db.execute_batch(kCreateTranscriptSegments));
    TRY(db.execute_batch(kCreateSpeakerAssignments));
    return {};
}

// Each column is tried on its own, so one failure does not hold back the rest. New files already
// have most of them from CREATE TABLE, but draft is added only here. The meetings and segments
// tables must exist by now.
void add_later_conversation_columns(Db& db) {
    add_column_ignoring_error(db, "transcript_segments", "speaker_label", "TEXT");
    add_column_ignoring_error(db, "transcript_segments", "speaker_source", "TEXT");
    add_column_ignoring_error(db, "meetings", "failure_reason", "TEXT");
    add_column_ignoring_error(db, "meetings", "capture_diagnostics_json", "TEXT");
    add_column_ignoring_error(db, "meetings", "tavro_notes_id", "TEXT");
    add_column_ignoring_error(db, "conversations", "kind", "TEXT NOT NULL DEFAULT 'chat'");
    add_column_ignoring_error(db, "conversations", "agent_type", "TEXT");
    add_column_ignoring_error(db, "conversations", "agent_session_id", "TEXT");
    add_column_ignoring_error(db, "conversations", "agent_cwd", "TEXT");
    add_column_ignoring_error(db, "conversations", "agent_model_id", "TEXT");
    add_column_ignoring_error(db, "conversations", "agent_permission_mode", "TEXT");
    add_column_ignoring_error(db, "conversations", "agent_metadata", "TEXT");
    add_column_ignoring_error(db, "conversations", "project_id", "TEXT");
    add_column_ignoring_error(db, "conversations", "project_root", "TEXT");
    add_column_ignoring_error(db, "conversations", "draft", "TEXT");
    add_column_ignoring_error(db, "conversations", "employee_id", "TEXT");
    add_column_ignoring_error(db, "conversations", "privileged", "INTEGER NOT NULL DEFAULT 0");
}

// Agent threads bound before the column existed count as bound here since their creation.
Result<void> add_agent_bound_here_at(Db& db) {
    // The column's presence stands for the finished backfill. The savepoint keeps the two
    // together: a column left behind without its values would make every later launch return here
    // and skip the UPDATE.
    if (column_exists(db, "conversations", "agent_bound_here_at")) return {};
    auto savepoint = TRY(Savepoint::begin(db, "agent_bound_here_at"));
    TRY(db.execute_batch("ALTER TABLE conversations ADD COLUMN agent_bound_here_at INTEGER"));
    // Reads kind and agent_type, which an older file gets only in add_later_conversation_columns,
    // so that step has to run before this one. Ordinary chats keep NULL.
    TRY(db.execute_batch(
        "UPDATE conversations SET agent_bound_here_at = created_at WHERE kind = 'agent' OR agent_type IS NOT NULL"));
    return savepoint.commit();
}

// Repeatable without harm: each update picks only rows that still need it. The indexes are best
// effort as well, since the columns they use were added with errors ignored.
void repair_agent_threads(Db& db) {
    add_column_ignoring_error(db, "conversations", "routing_preference", "TEXT");
    // This has to come before the project_id update, which copies project_root. An agent thread
    // with agent_cwd '/w/app' and neither project field set ends with '/w/app' in both; in the
    // reverse order project_id would stay NULL until the next launch.
    best_effort(db,
                "UPDATE conversations SET project_root = agent_cwd "
                "WHERE kind = 'agent' AND project_root IS NULL AND agent_cwd IS NOT NULL");
    best_effort(db,
                "UPDATE conversations SET project_id = project_root "
                "WHERE kind = 'agent' AND project_id IS NULL AND project_root IS NOT NULL");
    // Placeholder ids of an older Claude Code binding ("session-<digits>") never named a real session.
    best_effort(db,
                "UPDATE conversations SET agent_session_id = NULL "
                "WHERE kind = 'agent' AND agent_type = 'claude-code' AND agent_session_id GLOB 'session-[0-9]*'");
    best_effort(db,
                "CREATE INDEX IF NOT EXISTS idx_conversations_kind_created_at ON conversations(kind, created_at DESC)");
    best_effort(db, "CREATE INDEX IF NOT EXISTS idx_conversations_agent_session_id ON conversations(agent_session_id)");
    best_effort(db,
                "CREATE INDEX IF NOT EXISTS idx_conversations_kind_project_created_at "
                "ON conversations(kind, project_id, created_at DESC)");
    // A partial index: conversations without an employee take no space in it, and only queries
    // that rule out NULL can use it.
    best_effort(
        db,
        "CREATE INDEX IF NOT EXISTS idx_conversations_employee_id ON conversations(employee_id, created_at DESC) "
        "WHERE employee_id IS NOT NULL");
}

Result<void> setup_orchestration(Db& db) {
    // Added this way, the column has no foreign key. migrate_purge_cascades later finds the
    // cascade missing and rebuilds the table with it.
    add_column_ignoring_error(db, "messages", "conversation_id", "TEXT");
    add_column_ignoring_error(db, "messages", "metadata", "TEXT DEFAULT NULL");
    TRY(db.execute_batch(kCreateEvalSignals));
    add_column_ignoring_error(db, "eval_signals", "cost", "REAL DEFAULT NULL");
    TRY(db.execute_batch(kCreatePlans));
    return {};
}

Result<void> setup_run_tables(Db& db) {
    TRY(db.execute_batch(kCreateRuns));
    // Existing runs get NULL or the declared default: after this an old run has max_attempts 2, no
    // budget and budget_exhausted 0. profile_id must be there before the index further down.
    TRY(add_column_if_missing(db, "runs", "profile_id", "TEXT"));
    TRY(add_column_if_missing(db, "runs", "interrupted_at", "INTEGER"));
    TRY(add_column_if_missing(db, "runs", "max_attempts", "INTEGER NOT NULL DEFAULT 2"));
    TRY(add_column_if_missing(db, "runs", "budget_micros", "INTEGER"));
    TRY(add_column_if_missing(db, "runs", "budget_exhausted", "INTEGER NOT NULL DEFAULT 0"));
    TRY(db.execute_batch("CREATE INDEX IF NOT EXISTS idx_runs_profile_created ON runs(profile_id, created_at DESC)"));
    TRY(db.execute_batch(kCreateRunTasks));
    TRY(add_column_if_missing(db, "run_agent_assignments", "permission_mode", "TEXT"));
    TRY(add_column_if_missing(db, "run_agent_assignments", "secondary_model_id", "TEXT"));
    // Comes last because these tables refer to runs, run_tasks and run_agent_assignments.
    TRY(db.execute_batch(kCreateRunRecords));
    return {};
}

Result<void> setup_runtime_sessions(Db& db) {
    // The session table precedes its events, and profile_id is added before the two indexes that
    // start with it. Only the indexes may fail without stopping the run.
    TRY(db.execute_batch(kCreateRuntimeSessions));
    TRY(add_column_if_missing(db, "runtime_sessions", "profile_id", "TEXT"));
    TRY(db.execute_batch(kCreateSessionEvents));
    best_effort(
        db, "CREATE INDEX IF NOT EXISTS idx_session_events_session_id ON session_events(session_id, created_at ASC)");
    best_effort(db,
                "CREATE INDEX IF NOT EXISTS idx_runtime_sessions_profile_thread_id "
                "ON runtime_sessions(profile_id, thread_id)");
    best_effort(db,
                "CREATE INDEX IF NOT EXISTS idx_runtime_sessions_profile_status "
                "ON runtime_sessions(profile_id, status, updated_at DESC)");
    // Needs no cascade repair on a new file. On an older one the statement leaves the table as it
    // is, and migrate_purge_cascades checks its keys later.
    TRY(db.execute_batch(kCreateMessageEvents));
    best_effort(
        db, "CREATE INDEX IF NOT EXISTS idx_message_events_message_id ON message_events(message_id, created_at ASC)");
    best_effort(db,
                "CREATE INDEX IF NOT EXISTS idx_message_events_conversation_id "
                "ON message_events(conversation_id, created_at ASC)");
    return {};
}

// Existing rows start at row_version 1 with the other three columns NULL. updated_at is therefore
// filled separately by backfill_updated_at. If one column fails, the next launch carries on with
// those still missing.
Result<void> add_sync_columns(Db& db, SqlName table) {
    TRY(add_column_if_missing(db, table, "row_version", "INTEGER NOT NULL DEFAULT 1"));
    TRY(add_column_if_missing(db, table, "deleted_at", "INTEGER"));
    TRY(add_column_if_missing(db, table, "synced_at", "INTEGER"));
    TRY(add_column_if_missing(db, table, "updated_at", "INTEGER"));
    return {};
}

// Only for tables with a created_at column, which messages lacks. Rows that already have a time
// are left alone, so repeating it does not undo later changes.
void backfill_updated_at(Db& db, SqlName table) {
    best_effort(db, "UPDATE " + std::string(table.view()) +
                        " SET updated_at = created_at WHERE updated_at IS NULL OR updated_at = 0");
}

// Older files kept one pull cursor per table; the cursors move to the scope "legacy". In one
// transaction, so a crash can never leave them stranded under the temporary name.
Result<void> setup_history_sync_state_schema(Db& db) {
    // Three cases: no table, so it is created; a table with sync_scope, which is current; or the
    // older form, whose rows are moved below.
    if (!table_exists(db, "history_sync_state")) return db.execute_batch(kCreateHistorySyncState);
    if (column_exists(db, "history_sync_state", "sync_scope")) return {};
    auto savepoint = TRY(Savepoint::begin(db, "history_sync_state_migration"));
    // Clears a leftover under the temporary name, which would otherwise make the rename fail.
    TRY(db.execute_batch("DROP TABLE IF EXISTS history_sync_state_legacy_migration"));
    TRY(db.execute_batch("ALTER TABLE history_sync_state RENAME TO history_sync_state_legacy_migration"));
    TRY(db.execute_batch(kCreateHistorySyncState));
    // A cursor for messages at version 42 becomes ('messages', 'legacy', 42), with its backfill
    // flag and time unchanged. Should two old rows share a table name, OR IGNORE keeps the first
    // and drops the other instead of failing the migration.
    TRY(
        db.execute_batch("INSERT OR IGNORE INTO history_sync_state "
                         "(table_name, sync_scope, last_pulled_version, first_backfill_completed, updated_at) "
                         "SELECT table_name, 'legacy', last_pulled_version, first_backfill_completed, updated_at "
                         "FROM history_sync_state_legacy_migration"));
    TRY(db.execute_batch("DROP TABLE history_sync_state_legacy_migration"));
    return savepoint.commit();
}

Result<void> setup_history_sync_schema(Db& db) {
    // Also needed by migrate_orphan_messages later in the run, which writes
    // conversations.updated_at.
    TRY(add_sync_columns(db, "conversations"));
    backfill_updated_at(db, "conversations");
    // messages get their updated_at from the legacy data migration instead.
    TRY(add_sync_columns(db, "messages"));
    TRY(add_sync_columns(db, "message_events"));
    backfill_updated_at(db, "message_events");
    TRY(add_sync_columns(db, "meetings"));
    TRY(add_column_if_missing(db, "meetings", "trigger_source", "TEXT"));
    TRY(add_column_if_missing(db, "meetings", "calendar_event_id", "TEXT"));
    TRY(add_column_if_missing(db, "meetings", "calendar_provider", "TEXT"));
    TRY(add_column_if_missing(db, "meetings", "attendees_json", "TEXT"));
    backfill_updated_at(db, "meetings");
    TRY(add_sync_columns(db, "transcript_segments"));
    backfill_updated_at(db, "transcript_segments");
    TRY(add_sync_columns(db, "meeting_speaker_assignments"));
    backfill_updated_at(db, "meeting_speaker_assignments");

    TRY(db.execute_batch(kCreateSyncOutbox));
    // The columns have to be in place before the clean-up calls below; the sweep selects entries
    // by profile_id.
    TRY(add_column_if_missing(db, "sync_outbox", "profile_id", "TEXT"));
    TRY(add_column_if_missing(db, "sync_outbox", "attempts", "INTEGER NOT NULL DEFAULT 0"));
    TRY(add_column_if_missing(db, "sync_outbox", "last_error", "TEXT"));
    TRY(add_column_if_missing(db, "sync_outbox", "last_attempt_at", "INTEGER"));
    TRY(requeue_transport_parked_outbox_rows(db));
    TRY(requeue_recoverable_rejected_outbox_rows(db));
    // Comes after the synced tables have their columns and before the final index. Unlike the
    // index, a failing sweep stops the run.
    TRY(sweep_ownerless_outbox_rows(db));
    best_effort(db, "CREATE INDEX IF NOT EXISTS idx_sync_outbox_order ON sync_outbox(id ASC)");
    return setup_history_sync_state_schema(db);
}

Result<void> setup_model_cache_and_archive(Db& db) {
    // An older archived_employees table may lack profile_id, so the column is ensured between the
    // CREATE and the index on it.
    TRY(db.execute_batch(kCreateModelCacheAndArchive));
    TRY(add_column_if_missing(db, "archived_employees", "profile_id", "TEXT"));
    TRY(db.execute_batch(
        "CREATE INDEX IF NOT EXISTS idx_archived_employees_profile_archived "
        "ON archived_employees(profile_id, archived_at DESC);"
        "CREATE INDEX IF NOT EXISTS idx_archived_employees_archived_at ON archived_employees(archived_at DESC);"));
    return {};
}

Result<void> setup_provider_runtime_schema(Db& db) {
    // Tests whether the statement compiles: SQLite refuses to prepare a query that names an
    // unknown table or column. No rows are read.
    bool const has_provider = db.prepares("SELECT provider FROM messages LIMIT 1");
    bool const has_runtime = db.prepares("SELECT 1 FROM provider_session_runtime LIMIT 1");
    if (has_provider && has_runtime) return {};
    // Column, backfill and table succeed together. On the next launch the provider column alone
    // would count as proof that the backfill was done.
    auto savepoint = TRY(Savepoint::begin(db, "provider_runtime_schema"));
    if (!has_provider) {
        TRY(db.execute_batch("ALTER TABLE messages ADD COLUMN provider TEXT"));
        // Replies written before the column existed answer for the conversation's provider.
        TRY(
            db.execute_batch("UPDATE messages SET provider = ("
                             "SELECT CASE WHEN c.kind = 'agent' THEN c.agent_type ELSE c.selected_provider END "
                             "FROM conversations c WHERE c.id = messages.conversation_id) "
                             "WHERE provider IS NULL AND role <> 'user' AND conversation_id IS NOT NULL"));
    }
    // Its CREATE has no IF NOT EXISTS, so it may run only when the probe above did not find the
    // table.
    if (!has_runtime) TRY(db.execute_batch(kCreateProviderSessionRuntime));
    return savepoint.commit();
}

Result<void> setup_dadod_lifecycle_schema(Db& db) {
    // Rows from before is_external existed get 0.
    TRY(db.execute_batch(kCreateDadodLifecycle));
    return add_column_if_missing(db, "dadod_provider_session_lifecycle", "is_external", "INTEGER NOT NULL DEFAULT 0");
}

Result<void> setup_pending_memory_erase(Db& db) {
    // Entries in an older table get attempts 0 and next_attempt_at 0, the same values a new entry
    // starts with.
    TRY(db.execute_batch(kCreatePendingMemoryErase));
    TRY(add_column_if_missing(db, "pending_memory_source_erase", "profile_id", "TEXT"));
    TRY(add_column_if_missing(db, "pending_memory_source_erase", "attempts", "INTEGER NOT NULL DEFAULT 0"));
    TRY(add_column_if_missing(db, "pending_memory_source_erase", "next_attempt_at", "INTEGER NOT NULL DEFAULT 0"));
    return {};
}

}  // namespace

// Column names in SQLite ignore case, hence NOCASE. An unknown table or a failed query also
// answers false; an ALTER TABLE that follows then reports the actual error.
bool column_exists(Db& db, SqlName table, SqlName column) {
    auto found = db.query_optional<std::int64_t>("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2 COLLATE NOCASE",
                                                 table.view(), column.view());
    return found && found->has_value();
}

// Makes adding a column repeatable. An existing column is accepted by name alone, so a different
// declaration is neither noticed nor changed.
Result<void> add_column_if_missing(Db& db, SqlName table, SqlName column, SqlFragment declaration) {
    if (column_exists(db, table, column)) return {};
    return db.execute_batch(alter_add_column(table, column, declaration));
}

Result<void> setup_profiles_schema(Db& db) {
    TRY(db.execute_batch(kCreateProfiles));
    // The copy from avatar_path happens only in the launch that adds avatar_url; later launches
    // never overwrite avatar_url from the old column.
    if (!column_exists(db, "profiles", "avatar_url")) {
        TRY(db.execute_batch("ALTER TABLE profiles ADD COLUMN avatar_url TEXT"));
        // '/users/12/a.png' moves over, while '/Users/me/a.png' does not: GLOB respects case,
        // whereas LIKE would match both.
        if (column_exists(db, "profiles", "avatar_path")) {
            // Only links move over; a local file path of the old column is dropped below.
            TRY(
                db.execute_batch("UPDATE profiles SET avatar_url = avatar_path WHERE avatar_path LIKE 'http://%' "
                                 "OR avatar_path LIKE 'https://%' OR avatar_path GLOB '/users/*'"));
        }
    }
    // Must follow the copy above. The old column itself stays in the table, only its values are
    // cleared, and this repeats on each launch while the column exists.
    if (column_exists(db, "profiles", "avatar_path")) TRY(db.execute_batch("UPDATE profiles SET avatar_path = NULL"));
    return add_column_if_missing(db, "profiles", "avatar_updated_at", "INTEGER NOT NULL DEFAULT 0");
}

Result<void> setup_config_schema(Db& db) {
    TRY(db.execute_batch(kCreateMessagingConfig));
    // New files have the column from the CREATE above and stop here. For older ones ADD COLUMN is
    // not enough, because profile_id belongs to the primary key and SQLite cannot change that in
    // place.
    if (column_exists(db, "messaging_config", "profile_id")) return {};
    // One transaction: a failure after the rename would otherwise strand the old rows.
    auto savepoint = TRY(Savepoint::begin(db, "messaging_config_migration"));
    // The rename frees the name; otherwise the CREATE after it would find the old table and do
    // nothing.
    TRY(db.execute_batch("ALTER TABLE messaging_config RENAME TO messaging_config_unowned"));
    TRY(db.execute_batch(kCreateMessagingConfig));
    // The old rows name no profile, so they move over with profile_id NULL.
    TRY(db.execute_batch(
        "INSERT INTO messaging_config (platform, profile_id, token_encrypted, allowed_user_id, phone_number_id, "
        "enabled) SELECT platform, NULL, token_encrypted, allowed_user_id, phone_number_id, enabled "
        "FROM messaging_config_unowned"));
    TRY(db.execute_batch("DROP TABLE messaging_config_unowned"));
    return savepoint.commit();
}

Result<void> setup_schema(Db& db, Clock const& clock) {
    std::int64_t const now = database_now_ms(clock);
    TRY(setup_profiles_schema(db));
    TRY(setup_config_schema(db));
    // Conversations come early because messages, meetings, plans and the provider runtime all
    // refer to them.
    TRY(setup_conversations(db));
    TRY(setup_tool_results_schema(db, now));
    TRY(db.execute_batch(kCreateInputHistory));
    TRY(db.execute_batch(kCreateMessages));
    TRY(db.execute_batch(kCreateThreadSkills));
    TRY(setup_meetings(db));
    // Needs conversations, meetings and transcript_segments to exist. The two steps after it read
    // the kind, agent_type and agent_cwd columns it adds.
    add_later_conversation_columns(db);
    TRY(add_agent_bound_here_at(db));
    repair_agent_threads(db);
    TRY(setup_orchestration(db));
    TRY(setup_run_tables(db));
    TRY(setup_runtime_sessions(db));
    TRY(setup_history_sync_schema(db));
    TRY(setup_model_cache_and_archive(db));
    // Placed after the sync schema because it writes conversations.updated_at, and after
    // setup_orchestration, which gives older messages the conversation_id it looks at.
    TRY(migrate_orphan_messages(db, clock));
    TRY(setup_provider_runtime_schema(db));
    TRY(setup_dadod_lifecycle_schema(db));
    TRY(setup_pending_memory_erase(db));
    TRY(db.execute_batch(kCreatePendingErasureCleanup));
    TRY(db.execute_batch(kCreateAgentWorktreeRepositories));
    // Cannot sit beside kCreateMessages, since an older table may have had no conversation_id
    // then. If messages is rebuilt in the next step, the rebuild creates this index again.
    TRY(db.execute_batch("CREATE INDEX IF NOT EXISTS idx_messages_conversation_id ON messages(conversation_id)"));
    // Comes after the steps that add columns to the six tables, so the copy carries those columns
    // and their backfilled values along.
    TRY(migrate_purge_cascades(db));
    // Touches messages, eval_signals and plan_subtasks, and needs the metadata and updated_at
    // columns from earlier steps.
    TRY(run_legacy_data_migrations(db));
    // Every save runs the 1,000-message cap (newest first, ties by id) and the private-provider
    // check; without these both scan the whole conversation. Created after the cascade rebuild,
    // which recreates the messages table.
    TRY(db.execute_batch(
        "CREATE INDEX IF NOT EXISTS idx_messages_conversation_timestamp ON messages(conversation_id, timestamp, id);"
        "CREATE INDEX IF NOT EXISTS idx_messages_private_conversation ON messages(conversation_id) "
        "WHERE provider = 'tavro-private';"));
    return {};
}

}  // namespace tavro::database
