/*
 * Runs conversation commands in tests against a database in a temporary home, with an indexer that
 * logs requests instead of indexing. The constructor starts the run-time, seeds the profiles,
 * registers the services and then stacks app handle, dispatcher and caller, each built on the one
 * before. Commands go in through call; resolve and reject sort the answers into the expected and
 * the failing kind.
 */
#include "conversations/conversation_fixture.hpp"

#include <utility>

#include "commands/command_table.hpp"

namespace tavro::conversations::test {

RecordingIndexer::~RecordingIndexer() = default;

// Runs with m_mutex already held by the calling override; the mutex is not recursive, so this must
// not lock it again. The thread is noted before the failure is returned, so failing calls are
// counted too.
Result<void> RecordingIndexer::outcome() {
    if (m_runtime != nullptr) m_on_runtime_threads.push_back(m_runtime->running_in_runtime_thread());
    if (m_failure) return fail(ErrorKind::Io, *m_failure);
    return {};
}

Result<void> RecordingIndexer::reindex_message(IndexableMessage const& message) {
    std::lock_guard lock(m_mutex);
    // Logged before outcome() decides, so a call made to fail still shows up in calls() and
    // messages().
    m_calls.push_back("reindex " + message.message_id);
    m_messages.push_back(message);
    return outcome();
}

Result<void> RecordingIndexer::update_conversation_meta(std::string_view conversation_id,
                                                        std::optional<std::string> const& title,
                                                        std::optional<ArchiveFlag> archived) {
    std::lock_guard lock(m_mutex);
    // An absent flag differs from a cleared one: archiving c1 without a title logs "meta c1
    // title=- archived=1", unarchiving it ends in "archived=0".
    std::string const flag = !archived ? "-" : *archived == ArchiveFlag::Archived ? "1" : "0";
    m_calls.push_back("meta " + std::string(conversation_id) + " title=" + title.value_or("-") + " archived=" + flag);
    return outcome();
}

Result<void> RecordingIndexer::delete_conversation(std::string_view conversation_id) {
    std::lock_guard lock(m_mutex);
    m_calls.push_back("delete " + std::string(conversation_id));
    return outcome();
}

Result<void> RecordingIndexer::delete_messages(std::vector<std::string> const& message_ids) {
    std::lock_guard lock(m_mutex);
    std::string call = "delete messages";
    // Ids keep the order given: m1 and m2 log "delete messages m1 m2", an empty list just "delete
    // messages".
    for (auto const& id : message_ids)
        call += " " + id;
    m_calls.push_back(std::move(call));
    return outcome();
}

void RecordingIndexer::fail_with(std::string message) {
    std::lock_guard lock(m_mutex);
    m_failure = std::move(message);
}

void RecordingIndexer::watch_threads_of(Runtime const& runtime) {
    std::lock_guard lock(m_mutex);
    // Only the address is kept, so the run-time must outlive every later call to this indexer.
    m_runtime = &runtime;
}

std::vector<bool> RecordingIndexer::calls_on_runtime_threads() const {
    std::lock_guard lock(m_mutex);
    return m_on_runtime_threads;
}

std::vector<std::string> RecordingIndexer::calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
}

std::vector<IndexableMessage> RecordingIndexer::messages() const {
    std::lock_guard lock(m_mutex);
    return m_messages;
}

ConversationTest::ConversationTest(SharedPool shared) {
    runtime = must(Runtime::start());
    database::DbOpenOptions options;
    options.path = must(database::get_db_path(paths.data_dir()));
    pool = must(database::DbPool::open(options));
    // The owners the tests file records under; conversations refuse unregistered ones.
    must(pool->with_connection([](database::Db& db) { return db.execute_batch(kTestProfilesSql); }));
    if (shared == SharedPool::Registered) {
        must(states.put(pool));
    } else {
        // The seeded rows stay in the file, but neither the registry nor the fixture holds a pool
        // now; exec and scalar dereference it and cannot be used in this mode.
        pool.reset();
    }
    must(states.put(std::make_shared<ConversationServices>(ConversationServices{.indexer = indexer, .clock = &clock})));
    app = std::make_unique<AppHandle>(
        AppHandle::Services{.paths = &paths, .stores = &stores, .states = &states, .runtime = runtime.get()});
    dispatcher = std::make_unique<CommandDispatcher>(command_table(), *app);
    caller = std::make_unique<HeadlessCaller>(*dispatcher);
}

ConversationTest::~ConversationTest() {
    caller.reset();
    // Stopped here because members are destroyed only after this body, so app, states and stores
    // still exist while the run-time shuts down.
    runtime->stop();
}

CommandAnswer ConversationTest::call(std::string const& command, json const& arguments) {
    return caller->call(command, arguments);
}

json ConversationTest::resolve(std::string const& command, json const& arguments) {
    auto const answer = call(command, arguments);
    if (!answer.resolved()) {
        ADD_FAILURE() << command << " rejected: " << answer.json;
        // The failure is non-fatal, so the test carries on with null, and a chained at() on it
        // throws.
        return nullptr;
    }
    return answer.value();
}

std::string ConversationTest::reject(std::string const& command, json const& arguments) {
    auto const answer = call(command, arguments);
    if (answer.resolved()) {
        ADD_FAILURE() << command << " resolved: " << answer.json;
        return "";
    }
    return answer.value().get<std::string>();
}

void ConversationTest::exec(std::string_view sql) {
    must(pool->with_connection([&](database::Db& db) { return db.execute_batch(sql); }));
}

void ConversationTest::create_chat(std::string const& id, std::string const& profile, std::int64_t created_at) {
    json arguments{{"profileId", profile}, {"id", id}, {"title", "Chat " + id}, {"createdAt", created_at}};
    resolve("create_conversation", arguments);
}

}  // namespace tavro::conversations::test
