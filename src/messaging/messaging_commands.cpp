#include "messaging/messaging_commands.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/logging.hpp"
#include "database/connection.hpp"
#include "profiles/profile_ownership.hpp"

namespace tavro::messaging {

namespace {

auto& logger() {
    static auto& instance = log::get("messaging");
    return instance;
}

Result<database::DbPool*> shared_pool(AppHandle& app) { return app.states().get<database::DbPool>(); }

Result<void> write_start_row(database::DbPool& pool, std::string const& platform, std::string const& profile_id) {
    return pool.with_connection([&](database::Db& db) -> Result<void> {
        // The platform's rows from before profiles pass to the profile that starts it.
        TRY(db.execute("UPDATE messaging_config SET profile_id = ?2 WHERE platform = ?1 AND profile_id IS NULL",
                       platform, profile_id));
        TRY(
            db.execute("INSERT INTO messaging_config (platform, profile_id, enabled) VALUES (?1, ?2, 1) "
                       "ON CONFLICT (platform, profile_id) DO UPDATE SET enabled = 1",
                       platform, profile_id));
        return {};
    });
}

Result<void> delete_row(database::DbPool& pool, std::string const& platform, std::string const& profile_id) {
    return pool.with_connection([&](database::Db& db) -> Result<void> {
        TRY(db.execute("DELETE FROM messaging_config WHERE platform = ?1 AND profile_id = ?2", platform, profile_id));
        return {};
    });
}

std::optional<Secret> keep_secret(std::optional<std::string>& plain) {
    if (!plain) return std::nullopt;
    return Secret::take(*plain);
}

}  // namespace

boost::asio::awaitable<Result<nlohmann::ordered_json>> messaging_status_all(AppHandle& app,
                                                                            State<MessagingState> state) {
    auto profile = CO_TRY(profiles::active_profile_id(app));
    auto list = nlohmann::ordered_json::array();
    if (!profile) co_return list;
    auto statuses = co_await state->statuses_of(*profile);
    for (auto const& status : statuses)
        list.push_back(to_ordered_json(status));
    co_return list;
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> messaging_status(AppHandle& app, State<MessagingState> state,
                                                                        std::string platform) {
    auto profile = CO_TRY(profiles::active_profile_id(app));
    PlatformStatus status{.platform = platform, .running = false, .bot_username = std::nullopt};
    if (profile) {
        if (auto adapter = co_await state->get(platform, *profile)) {
            status.running = (*adapter)->is_running();
            status.bot_username = (*adapter)->bot_username();
        }
    }
    co_return to_ordered_json(status);
}

boost::asio::awaitable<Result<std::string>> messaging_start(AppHandle& app, State<MessagingState> state,
                                                            std::string platform, std::string token,
                                                            std::optional<std::string> allowed_user_id,
                                                            std::optional<std::string> phone_number_id) {
    // Into guarded memory at once, so no copy of the plain text outlives this frame's start.
    AdapterConfig config{.token = Secret::take(token),
                         .profile_id = {},
                         .allowed_user_id = keep_secret(allowed_user_id),
                         .phone_number_id = keep_secret(phone_number_id)};
    auto profile = CO_TRY(profiles::active_profile_id(app));
    if (!profile) co_return fail(ErrorKind::InvalidInput, std::string(kNoActiveProfile));
    config.profile_id = *profile;

    auto key_hold = co_await state->lock_key(platform, *profile);
    if (auto existing = co_await state->get(platform, *profile); existing && (*existing)->is_running())
        co_return fail(ErrorKind::AlreadyExists, fmt::format("{} is already running", platform));

    auto adapter = state->make_adapter(platform);
    if (!adapter) co_return fail(ErrorKind::InvalidInput, fmt::format("Unknown or disabled platform: {}", platform));

    auto started = co_await adapter->start(std::move(config));
    if (!started) co_return fail(started.error());

    auto pool = shared_pool(app);
    Result<void> written = pool ? write_start_row(**pool, platform, *profile) : Result<void>(fail(pool.error()));
    if (!written) {
        auto stopped = co_await adapter->stop();
        (void)stopped;
        co_return fail(written.error());
    }
    auto name = adapter->bot_username().value_or("");
    co_await state->register_adapter(platform, *profile, adapter);
    logger().info("[Messaging] Started {} adapter", adapter->platform_name());
    co_return name;
}

boost::asio::awaitable<Result<void>> messaging_stop(AppHandle& app, State<MessagingState> state, std::string platform) {
    auto profile = CO_TRY(profiles::active_profile_id(app));
    if (!profile) co_return fail(ErrorKind::InvalidInput, std::string(kNoActiveProfile));

    auto key_hold = co_await state->lock_key(platform, *profile);
    auto adapter = co_await state->get(platform, *profile);
    if (!adapter) co_return fail(ErrorKind::NotFound, fmt::format("{} is not configured", platform));
    auto stopped = co_await (*adapter)->stop();
    if (!stopped) co_return fail(stopped.error());
    co_await state->remove(platform, *profile);

    auto pool = CO_TRY(shared_pool(app));
    CO_TRY(delete_row(*pool, platform, *profile));
    co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> messaging_whatsapp_qr() {
    co_return fail(ErrorKind::Unavailable, std::string(kWhatsAppNotEnabled));
}

boost::asio::awaitable<Result<void>> stop_profile_adapters(AppHandle& app, std::string profile_id) {
    auto state = app.states().get<MessagingState>();
    if (!state) co_return Result<void>{};
    auto adapters = co_await (*state)->take_profile(std::move(profile_id));
    for (auto const& adapter : adapters) {
        auto stopped = co_await adapter->stop();
        if (!stopped) {
            logger().warn("[Messaging] Failed stopping {} adapter of a removed profile: {}", adapter->platform_name(),
                          stopped.error().message);
        }
    }
    co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> purge_profile(AppHandle& app, std::string profile_id) {
    auto stopped = co_await stop_profile_adapters(app, profile_id);
    CO_TRY(std::move(stopped));
    auto pool = CO_TRY(shared_pool(app));
    CO_TRY(pool->with_connection([&](database::Db& db) -> Result<void> {
        TRY(db.execute("DELETE FROM messaging_config WHERE profile_id = ?1", profile_id));
        return {};
    }));
    co_return Result<void>{};
}

}  // namespace tavro::messaging
