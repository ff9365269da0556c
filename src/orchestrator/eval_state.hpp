#pragma once
// The page's ratings of assistant replies: one row per rated message in "chat.db" (the only input
// of trust, rankings and rerouting), and a queue per profile that is sent to the vendor's
// evaluation endpoint ten at a time with that profile's own stored token, then forgotten. One shared HTTP
// client also serves the community priors, each request with its own time limit.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/secret.hpp"

namespace tavro {
class AppHandle;
}
namespace tavro::http {
class HttpClient;
}
namespace tavro::database {
class Db;
}

namespace tavro::orchestrator {

// One queued rating, written with every key (absent values as null) in this order.
struct EvalSignal {
    std::string task_type;
    std::optional<std::string> model_id;
    std::int32_t satisfaction = 0;
    std::optional<std::string> worker_type;
    std::optional<std::string> delegation_type = "in_loop";
    bool had_tool_errors = false;
    std::optional<std::int64_t> duration_ms;
    std::int64_t created_at = 0;
};
nlohmann::ordered_json to_ordered_json(EvalSignal const& signal);

inline constexpr std::size_t kEvalBatchSize = 10;

class EvalState {
public:
    // Batches are sent by tasks on `executor`.
    EvalState(std::shared_ptr<http::HttpClient> client, boost::asio::any_io_executor executor);

    std::shared_ptr<http::HttpClient> const& client() const { return m_client; }

    // Appends to the profile's queue (profile "" : ratings without an owner). When it holds ten,
    // takes all of it and hands it back for sending; otherwise the answer is empty.
    std::vector<EvalSignal> enqueue(std::string const& profile_id, EvalSignal signal);
    // Sends the batch in a detached task with `token`.
    void send(std::vector<EvalSignal> batch, Secret const& token);
    // Everything queued for the profile, oldest first; the queue is left empty.
    std::vector<EvalSignal> drain(std::string const& profile_id);
    std::size_t queued(std::string const& profile_id) const;

    // One POST of the batch; the outcome is only logged.
    static boost::asio::awaitable<void> flush_batch(std::shared_ptr<http::HttpClient> client,
                                                    std::shared_ptr<Secret const> token,
                                                    std::vector<EvalSignal> signals);

private:
    std::shared_ptr<http::HttpClient> m_client;
    boost::asio::any_io_executor m_executor;
    mutable std::mutex m_mutex;
    std::map<std::string, std::vector<EvalSignal>> m_queues;
};

// A full queue, taken for sending under its owner's token ("" : no owner, the profile-less token).
struct EvalBatch {
    std::string profile_id;
    std::vector<EvalSignal> signals;
};

// Validates, stores the row (replacing an earlier rating of the message) and queues the signal
// under the message's owning profile; answers the batch when the queue is full. Blocking.
Result<std::optional<EvalBatch>> submit_eval(database::Db& db, EvalState& state, std::string_view message_id,
                                             std::int32_t satisfaction, Clock const& clock);

// The command: the job on a connection of its own. A full batch goes out with its owner's token,
// never the page's, as the page may hold another profile's; without one it is dropped.
boost::asio::awaitable<Result<void>> submit_eval_signal(AppHandle& app, std::string message_id,
                                                        std::int32_t satisfaction, std::string auth_token);

}  // namespace tavro::orchestrator
