#pragma once
// A Worker that plays a script, for the executors' tests: events in order, pauses that the test
// releases, then success, a returned failure text or a thrown exception. Its cancel either answers
// at once (and the script stops at its next step) or never answers while the worker lives.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/channel.hpp"
#include "orchestrator/worker.hpp"

namespace tavro::test {

class ScriptedWorker final : public orchestrator::Worker, public std::enable_shared_from_this<ScriptedWorker> {
public:
    struct Pause {};  // waits for resume(), or for a cancel that answers
    using Step = std::variant<orchestrator::WorkerEvent, Pause>;
    enum class Ending { Success, FailureText, Throw };
    enum class CancelAnswer { AtOnce, Never };

    struct Script {
        std::vector<Step> steps;
        Ending ending = Ending::Success;
        std::string failure_text;  // returned (FailureText) or thrown as std::runtime_error (Throw)
        CancelAnswer cancel_answer = CancelAnswer::AtOnce;
        std::string id = "chat_model";
    };

    // Make it with std::make_shared: a running execute or cancel keeps the worker alive.
    explicit ScriptedWorker(Script script);
    ~ScriptedWorker() override;

    std::string_view id() const override;
    boost::asio::awaitable<Result<void>> execute(orchestrator::WorkerTask task) override;
    boost::asio::awaitable<Result<void>> cancel() override;

    // Lets the script go past one pause (counted, so it may come before the pause is reached).
    void resume();
    std::size_t cancel_calls() const;
    // The tasks execute was given, in order, without their event senders.
    std::vector<orchestrator::WorkerTask> tasks() const;

private:
    Script m_script;
    mutable std::mutex m_mutex;
    std::size_t m_cancel_calls = 0;
    bool m_cancelled = false;
    std::vector<orchestrator::WorkerTask> m_tasks;
    Sender<int> m_wake_sender;
    Receiver<int> m_wake_receiver;
    Sender<int> m_never_sender;  // kept, never used: a never-answering cancel waits on it
    Receiver<int> m_never_receiver;
};

}  // namespace tavro::test
