#pragma once
// The one handler the shell is given for the system's own commands. For each call it looks the
// name up in the command table, reads the handler's parameters out of the payload, runs the
// handler (direct commands one at a time on the dispatcher's own thread, asynchronous ones as a
// task on the run-time) and answers the call. It adds nothing to a command: no permission, window
// or profile check, no logging, no time limit, no retry.
//
// Threading: dispatch() is called on the main thread only (the shell's event loop) and returns at
// once for every command. Direct commands keep their contract with one another: they run one at
// a time, each to completion, in the order of their calls. But they run on a thread of the
// dispatcher's own, not on the main thread, because many of them block: the shared database
// connection behind a checkpoint, a keyring call waiting for an unlock prompt. The window keeps
// painting and asynchronous and plug-in calls keep being answered meanwhile; the direct call's
// answer comes back when its handler returns. Direct calls that reach the credential store (the
// keyring commands, a protected get_setting or set_setting) run in order on a second lane of their
// own, whose store lock a prompt may hold: no other direct command waits for it. A direct command
// registered as non-blocking skips
// the two thread hand-offs when the lane is idle: it runs and answers inside dispatch(), on the
// caller's thread, which keeps the lane's order since only that thread posts to it. For an
// asynchronous command the main thread only looks the name up and spawns the task; argument
// reading, the handler and serialisation all happen in the task, and answers arrive in the order
// the tasks finish.
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json_fwd.hpp>

#include "commands/command_registration.hpp"
#include "core/app_handle.hpp"

namespace tavro {

class CommandTable;

// The answer side of one call: takes exactly one answer. The sink may be called from any thread
// (a run-time thread for asynchronous commands); the shell's sink posts the text to the web view
// from its main loop. A channel dropped unanswered says nothing: that happens only when the
// process ends while an asynchronous command is still running.
class AnswerChannel {
public:
    using Sink = std::move_only_function<void(CommandAnswer)>;

    AnswerChannel() = default;
    explicit AnswerChannel(Sink sink) : m_sink(std::move(sink)) {}
    AnswerChannel(AnswerChannel&&) noexcept = default;
    AnswerChannel& operator=(AnswerChannel&&) noexcept = default;

    // Answers the call and closes the channel; a second answer is a programming error and is
    // dropped.
    void send(CommandAnswer answer);
    bool is_open() const { return static_cast<bool>(m_sink); }

private:
    Sink m_sink;
};

// One call as the shell delivers it. Names that begin with "plugin:" are the shell's own and
// never reach the dispatcher.
struct CommandCall {
    std::string name;
    CommandPayload payload;
    AnswerChannel answer;
};

enum class DispatchResult {
    Accepted,        // the call has been or will be answered; its answer channel was taken
    UnknownCommand,  // the call was left untouched; the shell answers it (unknown_command_message)
};

// The shell's rejection text for a name the table does not have.
std::string unknown_command_message(std::string_view name);

class CommandDispatcher {
public:
    // The table and the handle must outlive the dispatcher and every task it starts; the
    // handle's run-time runs the asynchronous commands.
    CommandDispatcher(CommandTable const& table, AppHandle& app);
    ~CommandDispatcher();  // stop()
    CommandDispatcher(CommandDispatcher const&) = delete;
    CommandDispatcher& operator=(CommandDispatcher const&) = delete;

    DispatchResult dispatch(CommandCall& call);

    // At exit, before what the handlers use goes away: the keyring call waiting (for an unlock
    // prompt, say) is cancelled first and every later one fails at once; direct calls not started
    // yet are dropped unanswered (as the process ends), the one running on each lane is waited
    // for, and later ones are dropped too. Idempotent; call from outside the dispatcher's threads.
    void stop();

    struct DirectLane;

private:
    CommandTable const& m_table;
    AppHandle& m_app;
    std::unique_ptr<DirectLane> m_direct;
};

// The page's call path without a window, for tests and tools: every call goes through the same
// dispatcher, delivered on a thread of this caller's own that plays the shell's main thread, and
// an unknown name is rejected with the shell's not-found text. Do not call from a handler.
class HeadlessCaller {
public:
    explicit HeadlessCaller(CommandDispatcher& dispatcher);
    ~HeadlessCaller();  // waits for the main thread; asynchronous tasks are the run-time's
    HeadlessCaller(HeadlessCaller const&) = delete;
    HeadlessCaller& operator=(HeadlessCaller const&) = delete;

    // Delivers the call and returns at once; the future holds the answer.
    std::future<CommandAnswer> start(std::string name, CommandPayload payload);
    std::future<CommandAnswer> start(std::string name, nlohmann::json const& arguments);
    // Delivers the call and waits for its answer.
    CommandAnswer call(std::string name, CommandPayload payload);
    CommandAnswer call(std::string name, nlohmann::json const& arguments);

    // The thread that stands in for the shell's main thread.
    std::thread::id main_thread_id() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace tavro
