#pragma once
// The context window last reported for each provider and model, kept in "chat.db" so that a new
// agent session starts with the right size. The page is the only reader; keys are compared
// exactly as given (case and spaces count) and shared by every profile.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/clock.hpp"
#include "core/result.hpp"

namespace tavro {
class AppHandle;
}

namespace tavro::orchestrator {

// Stores `context_window` (at least 1) for the pair, stamped with `clock`.
boost::asio::awaitable<Result<void>> record_model_context_window_at(AppHandle& app, Clock const& clock,
                                                                    std::string provider, std::string model_id,
                                                                    std::int64_t context_window);

// The commands: the system clock; null for a pair never recorded.
boost::asio::awaitable<Result<void>> record_model_context_window(AppHandle& app, std::string provider,
                                                                 std::string model_id, std::int64_t context_window);
boost::asio::awaitable<Result<std::optional<std::int64_t>>> get_model_context_window(AppHandle& app,
                                                                                     std::string provider,
                                                                                     std::string model_id);

}  // namespace tavro::orchestrator
