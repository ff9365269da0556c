#include "orchestrator/model_context_cache.hpp"

#include <string_view>

#include "core/app_handle.hpp"
#include "database/db_jobs.hpp"

namespace tavro::orchestrator {

namespace {

constexpr std::string_view kUpsertContextWindow =
    "INSERT INTO model_context_cache (provider, model_id, context_window, updated_at) "
    "VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT(provider, model_id) DO UPDATE SET "
    "context_window = excluded.context_window, "
    "updated_at = excluded.updated_at";
constexpr std::string_view kSelectContextWindow =
    "SELECT context_window FROM model_context_cache WHERE provider = ?1 AND model_id = ?2";

}  // namespace

boost::asio::awaitable<Result<void>> record_model_context_window_at(AppHandle& app, Clock const& clock,
                                                                    std::string provider, std::string model_id,
                                                                    std::int64_t context_window) {
    if (context_window < 1) co_return fail(ErrorKind::InvalidInput, "context_window must be positive");
    std::int64_t const now = clock.now_ms();
    if (now < 0) co_return fail("second time provided was later than self");
    auto written = co_await database::run_db(app, database::JobFailureText::JoinError, [&](database::Db& db) {
        return db.execute(kUpsertContextWindow, provider, model_id, context_window, now);
    });
    if (!written) co_return fail(std::move(written).error());
    co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> record_model_context_window(AppHandle& app, std::string provider,
                                                                 std::string model_id, std::int64_t context_window) {
    auto recorded = co_await record_model_context_window_at(app, system_clock(), std::move(provider),
                                                            std::move(model_id), context_window);
    co_return recorded;
}

boost::asio::awaitable<Result<std::optional<std::int64_t>>> get_model_context_window(AppHandle& app,
                                                                                     std::string provider,
                                                                                     std::string model_id) {
    auto found = co_await database::run_db(app, database::JobFailureText::JoinError, [&](database::Db& db) {
        return db.query_optional<std::int64_t>(kSelectContextWindow, provider, model_id);
    });
    co_return found;
}

}  // namespace tavro::orchestrator
