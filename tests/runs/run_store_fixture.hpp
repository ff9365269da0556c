/*
 * Builds run records with fixed, predictable values and gives each store test its own database to
 * put them in. The make_ functions only fill structs and touch no database, so a test can still
 * change a field before inserting. The seed_ helpers of the fixture class pass such records
 * through the store's own functions and unwrap the result with must(). Parents have to be seeded
 * before their children, because foreign keys are enforced.
 */
#pragma once
// A real "chat.db" in a private folder, opened as the run engine opens it (init_db: WAL, foreign
// keys on, the schema), and writers of the records most run tests start from.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/connection.hpp"
#include "database/sqlite.hpp"
#include "runs/run_records.hpp"
#include "runs/run_store.hpp"
#include "support/must.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::runs::test {

using ::tavro::test::must;

// The twelve run tables, for counting what a run leaves behind.
inline constexpr std::string_view kRunTables[] = {
    "runs",         "run_tasks",  "run_task_dependencies", "run_agent_assignments",
    "run_attempts", "run_spend",  "run_workspace_leases",  "run_findings",
    "run_events",   "run_checks", "run_check_results",     "run_coverage_gaps",
};

// Both timestamps get the same value, as for a run never touched since its creation. Fields not
// set here keep the defaults of Run, which the snapshot test spells out.
inline Run make_run(std::string id, std::int64_t created_at = 1'000, RunStatus status = RunStatus::Running) {
    Run run;
    run.id = std::move(id);
    run.objective = "Ship it";
    run.status = status;
    run.created_at = created_at;
    run.updated_at = created_at;
    return run;
}

// Sets no state and no dependencies: the state is the default of Task, and dependencies are handed
// to add_task() separately. Title comes before the time here, while seed_task() takes them the
// other way round.
inline Task make_task(std::string id, std::string run_id, std::string title = "A task",
                      std::int64_t created_at = 1'000) {
    Task task;
    task.id = std::move(id);
    task.run_id = std::move(run_id);
    task.title = std::move(title);
    task.brief = "Do the work";
    task.created_at = created_at;
    task.updated_at = created_at;
    return task;
}

// Number and start time are independent, so a test can give a later attempt an earlier start to
// check sorting.
inline Attempt make_attempt(std::string id, std::string task_id, std::int64_t number, std::int64_t started_at) {
    Attempt attempt;
    attempt.id = std::move(id);
    attempt.task_id = std::move(task_id);
    attempt.attempt_number = number;
    attempt.started_at = started_at;
    return attempt;
}

// `amount` and `usd` are stored as given and never converted into each other. Passing no value for
// `usd` leaves the dollar figure unset.
inline RunSpend make_spend(std::string id, std::string run_id, std::string task_id, std::string attempt_id,
                           std::int64_t amount, std::optional<std::int64_t> usd, std::string asset = "USD",
                           std::int64_t created_at = 5) {
    RunSpend spend;
    spend.id = std::move(id);
    spend.run_id = std::move(run_id);
    spend.task_id = std::move(task_id);
    spend.attempt_id = std::move(attempt_id);
    spend.amount_micros = amount;
    spend.usd_micros = usd;
    spend.asset_symbol = std::move(asset);
    spend.kind = "charged";
    spend.source = "model";
    spend.created_at = created_at;
    return spend;
}

inline NewRunEvent make_new_event(std::string id, std::string run_id, std::int64_t created_at = 42) {
    NewRunEvent event;
    event.id = std::move(id);
    event.run_id = std::move(run_id);
    event.created_at = created_at;
    return event;
}

// Without a task the finding belongs to the run alone. The attempt and the proposed artifact stay
// unset until the caller fills them in.
inline Finding make_finding(std::string id, std::string run_id, std::optional<std::string> task_id,
                            std::int64_t created_at, std::vector<Evidence> evidence = {}) {
    Finding finding;
    finding.id = std::move(id);
    finding.run_id = std::move(run_id);
    finding.task_id = std::move(task_id);
    finding.claim = "The build passes";
    finding.evidence = std::move(evidence);
    finding.created_at = created_at;
    finding.updated_at = created_at;
    return finding;
}

// GoogleTest creates a new fixture object for every test, so no rows carry over from one test to
// the next.
class RunStoreTest : public testing::Test {
protected:
    database::DbOpenOptions options() const {
        database::DbOpenOptions options;
        options.path = home.root() / "data" / "chat.db";
        return options;
    }
    // Every call opens another connection to the same file, so a test can work beside `db` with a
    // second one.
    database::Db connect() const { return must(database::init_db(options())); }

    // A run of `profile` with tasks in the given states, created one millisecond apart.
    void seed_run(std::string const& run_id, std::string const& profile = "p1", RunStatus status = RunStatus::Running) {
        must(create_run(db, make_run(run_id, 1'000, status), profile));
    }
    void seed_task(std::string const& id, std::string const& run_id, std::int64_t created_at = 1'000,
                   std::vector<std::string> const& depends_on = {}, std::string title = "A task") {
        must(add_task(db, make_task(id, run_id, std::move(title), created_at), depends_on));
    }
    // Writes the column directly, so a test can put a task in any state without going through the
    // steps that lead there. updated_at stays as it was, and an id that matches no task changes
    // nothing.
    void set_state(std::string const& task_id, TaskState state) {
        must(db.execute("UPDATE run_tasks SET state = ?1 WHERE id = ?2", text_of(state), task_id));
    }
    std::int64_t count(std::string_view sql) { return must(db.query_one<std::int64_t>(sql)); }
    // The table name becomes part of the SQL text, as identifiers cannot be bound; pass only fixed
    // names such as those in kRunTables.
    std::int64_t rows_in(std::string_view table) { return count("SELECT COUNT(*) FROM " + std::string(table)); }

    tavro::test::TempAppData home;
    // connect() reads `home`, so `home` must stay declared above. Destruction runs the other way,
    // closing the database before its folder is removed.
    database::Db db = connect();
};

}  // namespace tavro::runs::test
