#include "commands/command_dispatcher.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>

#include "commands/command_table.hpp"
#include "core/json_writer.hpp"
#include "core/runtime.hpp"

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

CommandAnswer run_direct(CommandEntry const& entry, CommandPayload payload, AppHandle& app) {
    CommandArguments arguments(std::move(payload));
    command_detail::CallFrame frame{entry.name, entry.params, entry.error_form, arguments, app};
    try {
        return entry.invoke_direct(entry.handler, frame);
    } catch (...) {
        return failed_unexpectedly(entry.name, std::current_exception());
    }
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

DispatchResult CommandDispatcher::dispatch(CommandCall& call) {
    CommandEntry const* entry = m_table.find(call.name);
    if (entry == nullptr) return DispatchResult::UnknownCommand;
    if (entry->kind == CommandKind::Direct) {
        auto answer = std::move(call.answer);
        answer.send(run_direct(*entry, std::move(call.payload), m_app));
    } else {
        boost::asio::co_spawn(m_app.runtime().executor(),
                              run_async(*entry, std::move(call.payload), std::move(call.answer), m_app),
                              boost::asio::detached);
    }
    return DispatchResult::Accepted;
}

// ---- Headless caller ----

struct HeadlessCaller::Impl {
    explicit Impl(CommandDispatcher& dispatcher) : dispatcher(dispatcher), thread([this] { run(); }) {}

    ~Impl() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_one();
        thread.join();
    }

    void run() {
        for (;;) {
            std::move_only_function<void()> job;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [&] { return stopping || !jobs.empty(); });
                if (jobs.empty()) return;
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            job();
        }
    }

    void post(std::move_only_function<void()> job) {
        {
            std::lock_guard lock(mutex);
            jobs.push_back(std::move(job));
        }
        wake.notify_one();
    }

    CommandDispatcher& dispatcher;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::move_only_function<void()>> jobs;
    bool stopping = false;
    std::thread thread;  // last: started once everything it uses exists
};

HeadlessCaller::HeadlessCaller(CommandDispatcher& dispatcher) : m_impl(std::make_unique<Impl>(dispatcher)) {}
HeadlessCaller::~HeadlessCaller() = default;

std::future<CommandAnswer> HeadlessCaller::start(std::string name, CommandPayload payload) {
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    auto future = promise->get_future();
    m_impl->post([this, promise, name = std::move(name), payload = std::move(payload)]() mutable {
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

std::thread::id HeadlessCaller::main_thread_id() const { return m_impl->thread.get_id(); }

}  // namespace tavro
