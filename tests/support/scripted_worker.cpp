/*
 * Plays a test's script as a coroutine: execute walks the steps, sending events to the task's own
 * sender and waiting at pauses for a wake token. resume and an answering cancel supply that token
 * through one channel, and m_cancelled decides whether the script goes on. m_mutex guards the
 * flag, the call count and the recorded tasks, and is released before each await.
 */
#include "support/scripted_worker.hpp"

#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

namespace tavro::test {

ScriptedWorker::ScriptedWorker(Script script) : m_script(std::move(script)) {
    // Unbounded, so that tokens sent ahead of the pauses queue up: two early resume calls let two
    // later pauses pass.
    std::tie(m_wake_sender, m_wake_receiver) = make_unbounded_channel<int>();
    std::tie(m_never_sender, m_never_receiver) = make_channel<int>(1);
}

ScriptedWorker::~ScriptedWorker() = default;

std::string_view ScriptedWorker::id() const { return m_script.id; }

boost::asio::awaitable<Result<void>> ScriptedWorker::execute(orchestrator::WorkerTask task) {
    auto self = shared_from_this();
    // Taken out before the task is stored, so the sender belongs to this coroutine and not to the
    // record.
    auto events = std::move(task.events);
    {
        std::lock_guard lock(m_mutex);
        m_tasks.push_back(std::move(task));
    }
    auto cancelled = [this] {
        std::lock_guard lock(m_mutex);
        return m_cancelled;
    };
    for (auto const& step : m_script.steps) {
        if (cancelled()) co_return Result<void>{};
        if (std::holds_alternative<Pause>(step)) {
            auto woken = co_await m_wake_receiver.receive();
            (void)woken;
            continue;
        }
        auto sent = co_await events.send(std::get<orchestrator::WorkerEvent>(step));
        if (!sent) co_return Result<void>{};  // the executor stopped listening
    }
    // Covers a cancel that arrives during the last step: the run then ends in success, even when
    // the script's ending is a failure or a throw.
    if (cancelled()) co_return Result<void>{};
    switch (m_script.ending) {
        case Ending::Success:
            co_return Result<void>{};
        case Ending::FailureText:
            co_return fail(m_script.failure_text);
        case Ending::Throw:
            throw std::runtime_error(m_script.failure_text);
    }
    co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> ScriptedWorker::cancel() {
    auto self = shared_from_this();
    {
        std::lock_guard lock(m_mutex);
        ++m_cancel_calls;
        // Set before the wake token goes out, so the woken script finds it.
        if (m_script.cancel_answer == CancelAnswer::AtOnce) m_cancelled = true;
    }
    if (m_script.cancel_answer == CancelAnswer::Never) {
        auto never = co_await m_never_receiver.receive();
        (void)never;
        co_return Result<void>{};
    }
    (void)m_wake_sender.try_send(0);  // a paused script notices at once
    co_return Result<void>{};
}

void ScriptedWorker::resume() { (void)m_wake_sender.try_send(0); }

std::size_t ScriptedWorker::cancel_calls() const {
    std::lock_guard lock(m_mutex);
    return m_cancel_calls;
}

std::vector<orchestrator::WorkerTask> ScriptedWorker::tasks() const {
    std::lock_guard lock(m_mutex);
    return m_tasks;
}

}  // namespace tavro::test
