#include "commands/command_dispatcher.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include <pthread.h>

#include "commands/command_table.hpp"
#include "core/json_writer.hpp"
#include "core/runtime.hpp"
#include "credentials/credential_store.hpp"

namespace tavro {

namespace {

// A handler that throws breaks its own contract; the call is still answered once.
CommandAnswer failed_unexpectedly(std::string_view command, std::exception_ptr failure) {
    std::string reason;
    try {
        std::rethrow_exception(std::move(failure));
    } catch (std::exception const& error) {
        reason = error.what();
    } catch (...) {
        reason = "unknown exception";
    }
    return command_detail::reject_before_handler(
        Error{fmt::format("command `{}` failed: {}", command, reason), ErrorKind::Internal, {}});
}

// What stopping a SerialThread does with the jobs not started yet.
enum class PendingJobs { Run, Drop };

// One thread that runs its jobs one at a time, in the order they were posted.
class SerialThread {
public:
    SerialThread(char const* name, PendingJobs at_stop) : m_at_stop(at_stop), m_thread([this] { run(); }) {
        ::pthread_setname_np(m_thread.native_handle(), name);
    }
    ~SerialThread() { stop(); }
    SerialThread(SerialThread const&) = delete;
    SerialThread& operator=(SerialThread const&) = delete;

    // After stop() the job is dropped.
    void post(std::move_only_function<void()> job) {
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping) return;
            m_jobs.push_back(std::move(job));
        }
        m_wake.notify_one();
    }

    // Takes no more jobs and runs or drops what is queued, as chosen at construction, without
    // waiting for the thread.
    void close() {
        std::deque<std::move_only_function<void()>> dropped;
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
            if (m_at_stop == PendingJobs::Drop) dropped.swap(m_jobs);
        }
        m_wake.notify_one();
        dropped.clear();  // their callers learn at once that no answer comes
    }

    // close(), then waits for the thread.
    void stop() {
        close();
        if (m_thread.joinable()) m_thread.join();
    }

    std::thread::id id() const { return m_id; }

    // Nothing queued, nothing running and not stopped. Only the thread that posts may ask: it
    // stays so until that thread posts again.
    bool idle() {
        std::lock_guard lock(m_mutex);
        return !m_stopping && !m_running && m_jobs.empty();
    }

private:
    void run() {
        for (;;) {
            std::move_only_function<void()> job;
            {
                std::unique_lock lock(m_mutex);
                m_running = false;
                m_wake.wait(lock, [&] { return m_stopping || !m_jobs.empty(); });
                if (m_jobs.empty()) return;
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
                m_running = true;
            }
            job();
            job = nullptr;  // what the job held goes before the lane counts as idle
        }
    }

    PendingJobs const m_at_stop;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::move_only_function<void()>> m_jobs;
    bool m_stopping = false;
    bool m_running = false;
    std::thread m_thread;  // after what it uses: started once that exists
    std::thread::id const m_id = m_thread.get_id();
};

CommandAnswer run_direct(CommandEntry const& entry, CommandArguments& arguments, AppHandle& app) {
    command_detail::CallFrame frame{entry.name, entry.params, entry.error_form, arguments, app};
    try {
        return entry.invoke_direct(entry.handler, frame);
    } catch (...) {
        return failed_unexpectedly(entry.name, std::current_exception());
    }
}

CommandAnswer run_direct(CommandEntry const& entry, CommandPayload payload, AppHandle& app) {
    CommandArguments arguments(std::move(payload));
    return run_direct(entry, arguments, app);
}

boost::asio::awaitable<void> run_async(CommandEntry const& entry, CommandPayload payload, AnswerChannel answer,
                                       AppHandle& app) {
    CommandArguments arguments(std::move(payload));
    command_detail::CallFrame frame{entry.name, entry.params, entry.error_form, arguments, app};
    std::exception_ptr failure;
    CommandAnswer outcome;
    try {
        outcome = co_await entry.invoke_async(entry.handler, frame);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) outcome = failed_unexpectedly(entry.name, std::move(failure));
    answer.send(std::move(outcome));
}

}  // namespace

void AnswerChannel::send(CommandAnswer answer) {
    if (!m_sink) return;
    auto sink = std::move(m_sink);
    m_sink = nullptr;
    sink(std::move(answer));
}

std::string unknown_command_message(std::string_view name) { return fmt::format("command {} not found", name); }

struct CommandDispatcher::DirectLane {
    SerialThread thread{"tavro-direct", PendingJobs::Drop};
    // Keyring calls may wait for an unlock prompt: only each other, never the other direct commands.
    SerialThread keyring{"tavro-keyring", PendingJobs::Drop};
};

CommandDispatcher::CommandDispatcher(CommandTable const& table, AppHandle& app)
    : m_table(table), m_app(app), m_direct(std::make_unique<DirectLane>()) {}

CommandDispatcher::~CommandDispatcher() { stop(); }

void CommandDispatcher::stop() {
    // A prompt nobody will answer must not hold the exit, nor any job waiting behind it for the
    // credential store's lock (a lane's or the blocking pool's): the keyring call in flight is
    // cancelled before a lane is joined, and every later one fails at once.
    // The queued calls go first, so none starts once the prompt is gone.
    m_direct->thread.close();
    m_direct->keyring.close();
    if (m_app.has_states()) {
        if (auto store = m_app.states().get<CredentialStoreState>()) (*store)->backend().cancel_pending();
    }
    m_direct->thread.stop();
    m_direct->keyring.stop();
}

DispatchResult CommandDispatcher::dispatch(CommandCall& call) {
    CommandEntry const* entry = m_table.find(call.name);
    if (entry == nullptr) return DispatchResult::UnknownCommand;
    if (entry->kind == CommandKind::Direct && entry->non_blocking && m_direct->thread.idle()) {
        // No hand-off to the lane and back: the answer goes out before dispatch returns.
        call.answer.send(run_direct(*entry, std::move(call.payload), m_app));
        return DispatchResult::Accepted;
    }
    if (entry->kind == CommandKind::Direct && entry->reaches_keyring != nullptr) {
        // Read here, on the one thread that posts, so a call that reaches the credential store keeps
        // its place among the keyring commands.
        auto arguments = std::make_unique<CommandArguments>(std::move(call.payload));
        auto& lane = entry->reaches_keyring(*arguments) ? m_direct->keyring : m_direct->thread;
        lane.post([entry, arguments = std::move(arguments), answer = std::move(call.answer), &app = m_app]() mutable {
            answer.send(run_direct(*entry, *arguments, app));
        });
    } else if (entry->kind == CommandKind::Direct || entry->kind == CommandKind::Keyring) {
        auto& lane = entry->kind == CommandKind::Direct ? m_direct->thread : m_direct->keyring;
        lane.post([entry, payload = std::move(call.payload), answer = std::move(call.answer), &app = m_app]() mutable {
            answer.send(run_direct(*entry, std::move(payload), app));
        });
    } else {
        boost::asio::co_spawn(m_app.runtime().executor(),
                              run_async(*entry, std::move(call.payload), std::move(call.answer), m_app),
                              boost::asio::detached);
    }
    return DispatchResult::Accepted;
}

// ---- Headless caller ----

struct HeadlessCaller::Impl {
    explicit Impl(CommandDispatcher& dispatcher) : dispatcher(dispatcher) {}

    CommandDispatcher& dispatcher;
    SerialThread main_thread{"tavro-headless", PendingJobs::Run};
};

HeadlessCaller::HeadlessCaller(CommandDispatcher& dispatcher) : m_impl(std::make_unique<Impl>(dispatcher)) {}
HeadlessCaller::~HeadlessCaller() = default;

std::future<CommandAnswer> HeadlessCaller::start(std::string name, CommandPayload payload) {
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    auto future = promise->get_future();
    m_impl->main_thread.post([this, promise, name = std::move(name), payload = std::move(payload)]() mutable {
        CommandCall call{std::move(name), std::move(payload),
                         AnswerChannel([promise](CommandAnswer answer) { promise->set_value(std::move(answer)); })};
        if (m_impl->dispatcher.dispatch(call) == DispatchResult::UnknownCommand) {
            call.answer.send(command_detail::reject_before_handler(
                Error{unknown_command_message(call.name), ErrorKind::NotFound, {}}));
        }
    });
    return future;
}

std::future<CommandAnswer> HeadlessCaller::start(std::string name, nlohmann::json const& arguments) {
    // As text, the way the web view delivers it, so the payload is parsed as for the page.
    return start(std::move(name), CommandPayload::from_text(write_json(arguments)));
}

CommandAnswer HeadlessCaller::call(std::string name, CommandPayload payload) {
    return start(std::move(name), std::move(payload)).get();
}

CommandAnswer HeadlessCaller::call(std::string name, nlohmann::json const& arguments) {
    return start(std::move(name), arguments).get();
}

std::thread::id HeadlessCaller::main_thread_id() const { return m_impl->main_thread.id(); }

}  // namespace tavro
