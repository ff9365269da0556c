/*
 * Stores which skills a thread uses in a project, in two SQLite tables. A row in
 * thread_skill_override_state says that a choice was made and the rows of thread_skills hold it,
 * which is how an empty choice differs from none. The functions ending in _in clean the key, open
 * their own database and make changes inside one transaction; their namesakes take the path and
 * profile from the app and hand over.
 */
#include "skills/thread_skills.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/app_paths.hpp"
#include "core/unicode.hpp"
#include "database/active_profile.hpp"
#include "database/sqlite.hpp"
#include "skills/skill_paths.hpp"

namespace tavro::skills {

namespace {

// Rows are matched by this cleaned pair, so reads and writes must both build it with
// thread_skill_key; a raw id such as " t1 " would miss the rows stored under "t1".
struct ThreadSkillKey {
    std::string thread_id;
    std::string project_root;
};

// `what` must hold one "{}" for the cause's text. It arrives as a run-time string, so fmt::runtime
// is needed and a malformed one shows only when an error is reported. The cause's own kind is
// replaced by Database.
Error thread_skills_error(std::string_view what, Error const& cause) {
    return Error{fmt::format(fmt::runtime(what), cause.message), ErrorKind::Database, {}};
}

Result<ThreadSkillKey> thread_skill_key(std::string const& project_root, std::string const& thread_id) {
    auto root = normalize_project_root(project_root);
    if (!root) return fail(ErrorKind::InvalidInput, "Invalid project root");
    auto thread = unicode::trim(thread_id);
    if (thread.empty()) return fail(ErrorKind::InvalidInput, "Thread ID cannot be empty");
    return ThreadSkillKey{std::move(thread), path_text(*root)};
}

Result<database::Db> thread_skills_open(database::DbOpenOptions const& options) {
    auto db = database::init_db(options);
    if (!db) return std::unexpected(thread_skills_error("Failed to open database: {}", db.error()));
    return std::move(*db);
}

// Runs `step`; its error becomes `what` with the database's text in the braces.
template <class F>
auto thread_skills_step(std::string_view what, F&& step) -> decltype(step()) {
    auto result = step();
    if (!result) return std::unexpected(thread_skills_error(what, result.error()));
    return result;
}

Result<database::DbOpenOptions> thread_skills_options(AppHandle& app) {
    auto path = database::get_db_path(app.paths().data_dir());
    if (!path) return std::unexpected(thread_skills_error("Failed to open database: {}", path.error()));
    database::DbOpenOptions options;
    options.path = std::move(*path);
    options.active_profile = database::active_profile_source(app.stores());
    return options;
}

}  // namespace

// An empty optional means the thread has no choice of its own; a vector without elements means it
// chose no skills.
Result<std::optional<std::vector<std::string>>> get_thread_skills_in(database::DbOpenOptions const& options,
                                                                     std::string const& project_root,
                                                                     std::string const& thread_id) {
    auto const key = TRY(thread_skill_key(project_root, thread_id));
    auto db = TRY(thread_skills_open(options));
    auto const overridden = TRY(thread_skills_step("Failed to read thread override state: {}", [&] {
        return db.query_optional<std::int64_t>(
            "SELECT 1 FROM thread_skill_override_state WHERE thread_id = ?1 AND project_root = ?2 LIMIT 1",
            key.thread_id, key.project_root);
    }));
    if (!overridden) return std::optional<std::vector<std::string>>();
    auto statement = TRY(thread_skills_step("Failed to prepare thread skills query: {}", [&] {
        return db.prepare(
            "SELECT skill_ref FROM thread_skills WHERE thread_id = ?1 AND project_root = ?2 ORDER BY skill_ref ASC");
    }));
    TRY(thread_skills_step("Failed to query thread skills: {}",
                           [&] { return statement.bind_all(key.thread_id, key.project_root); }));
    std::vector<std::string> refs;
    for (;;) {
        // An error while stepping leaves the function at once, so no partial list is returned; a
        // result other than Row ends the loop with the list complete.
        auto const stepped =
            TRY(thread_skills_step("Failed to read thread skill ref: {}", [&] { return statement.step(); }));
        if (stepped != database::StepResult::Row) break;
        refs.push_back(TRY(
            thread_skills_step("Failed to read thread skill ref: {}", [&] { return statement.get<std::string>(0); })));
    }
    return std::optional<std::vector<std::string>>(std::move(refs));
}

// Replaces the whole selection. The list " b ", "a", "b", "" is trimmed, loses its blank entry,
// and is then sorted and reduced to a, b. An empty list is valid and stores a choice of no skills.
Result<void> set_thread_skills_in(database::DbOpenOptions const& options, std::string const& project_root,
                                  std::string const& thread_id, std::vector<std::string> const& skill_refs) {
    auto const key = TRY(thread_skill_key(project_root, thread_id));
    std::vector<std::string> refs;
    for (auto const& ref : skill_refs) {
        auto trimmed = unicode::trim(ref);
        if (!trimmed.empty()) refs.push_back(std::move(trimmed));
    }
    std::sort(refs.begin(), refs.end());
    // std::unique removes equal neighbours only, so it depends on the sort before it.
    refs.erase(std::unique(refs.begin(), refs.end()), refs.end());

    auto db = TRY(thread_skills_open(options));
    // Declared after db, so it is destroyed before the connection it uses. With Deferred, SQLite
    // takes no lock until a statement needs one, so a busy database shows up at the first insert
    // and not here.
    auto transaction = TRY(thread_skills_step("Failed to start transaction: {}", [&] {
        return database::Transaction::begin(db, database::TransactionBehavior::Deferred);
    }));
    // Written even when refs is empty, since this row alone tells get_thread_skills_in that a
    // choice exists. A repeated call finds the row there and changes nothing.
    TRY(thread_skills_step("Failed to persist thread override state: {}", [&] {
        return db.execute(
            "INSERT INTO thread_skill_override_state (thread_id, project_root) VALUES (?1, ?2) "
            "ON CONFLICT(thread_id, project_root) DO NOTHING",
            key.thread_id, key.project_root);
    }));
    // Old rows go first: changing a, b to b, c would otherwise leave a selected.
    TRY(thread_skills_step("Failed to clear existing thread skills: {}", [&] {
        return db.execute("DELETE FROM thread_skills WHERE thread_id = ?1 AND project_root = ?2", key.thread_id,
                          key.project_root);
    }));
    for (auto const& ref : refs) {
        TRY(thread_skills_step("Failed to insert thread skill ref: {}", [&] {
            return db.execute("INSERT INTO thread_skills (thread_id, project_root, skill_ref) VALUES (?1, ?2, ?3)",
                              key.thread_id, key.project_root, ref);
        }));
    }
    TRY(thread_skills_step("Failed to commit thread skills update: {}", [&] { return transaction.commit(); }));
    return {};
}

// Returns the thread to having no choice, so the next read gives an empty optional; setting an
// empty list does not do that. Clearing a thread that has no rows also succeeds.
Result<void> clear_thread_skills_in(database::DbOpenOptions const& options, std::string const& project_root,
                                    std::string const& thread_id) {
    auto const key = TRY(thread_skill_key(project_root, thread_id));
    auto db = TRY(thread_skills_open(options));
    // Both deletes or neither: the references gone without the override row would leave the thread
    // on an explicit empty selection, using no skills at all.
    auto transaction = TRY(thread_skills_step("Failed to start transaction: {}", [&] {
        return database::Transaction::begin(db, database::TransactionBehavior::Deferred);
    }));
    TRY(thread_skills_step("Failed to clear thread skills: {}", [&] {
        return db.execute("DELETE FROM thread_skills WHERE thread_id = ?1 AND project_root = ?2", key.thread_id,
                          key.project_root);
    }));
    TRY(thread_skills_step("Failed to clear thread override state: {}", [&] {
        return db.execute("DELETE FROM thread_skill_override_state WHERE thread_id = ?1 AND project_root = ?2",
                          key.thread_id, key.project_root);
    }));
    TRY(thread_skills_step("Failed to commit thread skills clear: {}", [&] { return transaction.commit(); }));
    return {};
}

Result<std::optional<std::vector<std::string>>> get_thread_skills(AppHandle& app, std::string const& project_root,
                                                                  std::string const& thread_id) {
    // Checked ahead of the options, so a bad root or id is reported before the database path is
    // worked out. The key is dropped, and get_thread_skills_in builds it again from the raw
    // strings.
    TRY(thread_skill_key(project_root, thread_id));
    return get_thread_skills_in(TRY(thread_skills_options(app)), project_root, thread_id);
}

Result<void> set_thread_skills(AppHandle& app, std::string const& project_root, std::string const& thread_id,
                               std::vector<std::string> const& skill_refs) {
    TRY(thread_skill_key(project_root, thread_id));
    return set_thread_skills_in(TRY(thread_skills_options(app)), project_root, thread_id, skill_refs);
}

Result<void> clear_thread_skills(AppHandle& app, std::string const& project_root, std::string const& thread_id) {
    // The same early check as in the two functions above; the deletes use the key that
    // clear_thread_skills_in builds.
    TRY(thread_skill_key(project_root, thread_id));
    return clear_thread_skills_in(TRY(thread_skills_options(app)), project_root, thread_id);
}

}  // namespace tavro::skills
