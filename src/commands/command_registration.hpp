#pragma once
// How an owner adds its commands to the table: one line per command in its own file,
//
//     reg.direct("store_provider_key", &store_provider_key, "profile_id provider api_key");
//     reg.async("mcp_connect", &mcp_connect, "mcp name config");
//
// giving the name, the handler and the snake_case names of the handler's parameters in
// declaration order (the AppHandle& left out). The parameter types come from the handler:
//   - a by-value type is a JSON argument read from the camelCase form of its name
//     (`profile_id` from "profileId"); std::optional<T> makes it optional (absent or null give
//     nullopt), nlohmann::json takes any value, null included. A direct handler may take it as
//     `T const&` instead; an asynchronous one takes it by value, into its coroutine frame;
//   - State<T> is the shared state T, looked up by type in the state registry;
//   - AppHandle& is the application handle.
// A direct handler returns its result (void, T, Result<T>, std::optional<T> ...) and runs on the
// dispatcher's direct-command thread, one at a time in call order; an asynchronous one returns
// boost::asio::awaitable<that> and runs on the run-time.
// The names are checked at compile time against the handler's parameters.
//
// A command whose owner is not built yet answers from the one shared placeholder, with the JSON
// argument types given explicitly so that its arguments are already read as the page sends them:
//
//     reg.direct<std::uint16_t>("cancel_oauth_browser_flow", not_available_yet, "port");
//
// The per-signature glue below stays small: argument reading is JsonRead<T> (shared by every
// command taking a T), answers go through AnswerText<T>, and commands with the same signature
// share one instantiation.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/app_handle.hpp"
#include "core/command_args.hpp"
#include "core/json_writer.hpp"
#include "core/raw_body.hpp"
#include "core/result.hpp"
#include "core/state_registry.hpp"

namespace tavro {

enum class CommandKind {
    Direct,   // answered one at a time, in call order, off the main thread
    Keyring,  // the same, on a lane of their own: the calls that wait for the Secret Service
    Async,    // a task on the run-time
};

// How a handler's error reaches the page.
enum class ErrorForm {
    Message,         // the message as a JSON string, unchanged
    CodeAndMessage,  // {"code", "message"}: only the retained tool-result commands
};

// Whether a row has its owner's handler yet.
enum class CommandHandling { Handler, Placeholder };

// The JSON text a call resolves or rejects with. Serialised where the handler ran, so the
// shell only hands the text to the page.
enum class AnswerKind { Resolve, Reject };
struct CommandAnswer {
    AnswerKind kind = AnswerKind::Resolve;
    std::string json = "null";

    bool resolved() const { return kind == AnswerKind::Resolve; }
    // The answer parsed back (for tests and headless callers).
    nlohmann::json value() const;
    bool operator==(CommandAnswer const&) const = default;
};

// The one placeholder of every command whose owner is not built yet. A search for it lists
// what is left to build.
struct NotAvailableYet {
    // "command `{name}` is not available yet"
    Error operator()(std::string_view command) const;
};
inline constexpr NotAvailableYet not_available_yet{};

// Stand-ins for an owner's record or enumeration in a placeholder row, until the owner's own
// type replaces them: the shape is checked only as far as "an object" or "a text".
using PendingRecord = std::map<std::string, nlohmann::json>;
using PendingTag = std::string;

// A call's payload as the shell delivers it. Parsed only when a JSON argument is read, so the
// main thread never parses for an asynchronous command and a command without JSON arguments
// ignores the payload altogether.
class CommandPayload {
public:
    CommandPayload();  // the empty object
    static CommandPayload from_text(std::string json_text);
    static CommandPayload from_value(nlohmann::json value);
    // A raw body with its request headers: only a RawBody parameter reads it; every JSON
    // argument of one fails.
    static CommandPayload from_bytes(std::vector<std::uint8_t> bytes, RawHeaders headers = {});

    CommandPayload(CommandPayload&&) noexcept;
    CommandPayload& operator=(CommandPayload&&) noexcept;
    ~CommandPayload();

    struct Impl;

private:
    explicit CommandPayload(std::unique_ptr<Impl> impl);
    friend class CommandArguments;
    std::unique_ptr<Impl> m_impl;
};

// The payload while one call's arguments are read from it. One call, one thread.
class CommandArguments {
public:
    explicit CommandArguments(CommandPayload payload);
    ~CommandArguments();
    CommandArguments(CommandArguments const&) = delete;
    CommandArguments& operator=(CommandArguments const&) = delete;

    // The parsed payload to read argument `key` of `command` from; fails with the argument error
    // when the payload is binary or not JSON.
    Result<nlohmann::json const*> source_for(std::string_view command, std::string_view key);
    // A reading context over the parsed text's document, so that a member given twice is refused
    // rather than read as its last value. Call after source_for() succeeded.
    ReadContext read_context() const;
    // The raw body and headers (a RawBody parameter, named like any other), taken once; empty for
    // a JSON payload.
    RawBody take_raw_body();

private:
    CommandPayload m_payload;
    std::unique_ptr<Document> m_document;  // a text payload once parsed
    std::optional<Error> m_parse_error;
};

class CommandTable;

namespace command_detail {

enum class ParamRole { Json, App, State, Body };

struct ParamSpec {
    ParamRole role = ParamRole::Json;
    std::string_view name;  // the snake_case name (empty for the AppHandle)
    std::string key;        // the camelCase JSON key (JSON arguments only)
};

// Everything an invoker needs for one call.
struct CallFrame {
    std::string_view command;
    std::span<ParamSpec const> params;
    ErrorForm error_form;
    CommandArguments& arguments;
    AppHandle& app;
};

using ErasedHandler = void (*)();
using DirectInvoker = CommandAnswer (*)(ErasedHandler, CallFrame&);
using AsyncInvoker = boost::asio::awaitable<CommandAnswer> (*)(ErasedHandler, CallFrame&);

// ---- Shared, non-template pieces (command_registration.cpp) ----
CommandAnswer resolve_null();
CommandAnswer resolve_text(std::string json);
CommandAnswer reject_error(Error const& error, ErrorForm form);
// Failures before the handler runs are the shell's plain texts, whatever the error form.
CommandAnswer reject_before_handler(Error const& error);
CommandAnswer reject_missing_state(CallFrame const& frame, std::size_t index, Error const& lookup_error);
boost::asio::awaitable<CommandAnswer> ready_answer(CommandAnswer answer);

// ---- Answers ----
template <class T>
struct AnswerText {
    template <class Json = nlohmann::json>
    static std::string write(T const& value) {
        Json json = value;  // the owner's to_json
        return write_json(json);
    }
};
template <class T>
struct AnswerText<std::optional<T>> {
    static std::string write(std::optional<T> const& value) {
        return value ? AnswerText<T>::write(*value) : std::string("null");
    }
};
#define TAVRO_ANSWER_TEXT(type)                      \
    template <>                                      \
    struct AnswerText<type> {                        \
        static std::string write(type const& value); \
    }
TAVRO_ANSWER_TEXT(bool);
TAVRO_ANSWER_TEXT(std::string);
TAVRO_ANSWER_TEXT(std::int32_t);
TAVRO_ANSWER_TEXT(std::int64_t);
TAVRO_ANSWER_TEXT(std::uint16_t);
TAVRO_ANSWER_TEXT(std::uint32_t);
TAVRO_ANSWER_TEXT(std::uint64_t);
TAVRO_ANSWER_TEXT(double);
TAVRO_ANSWER_TEXT(std::vector<std::string>);
TAVRO_ANSWER_TEXT(nlohmann::json);
TAVRO_ANSWER_TEXT(nlohmann::ordered_json);
#undef TAVRO_ANSWER_TEXT

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

template <class T>
struct IsAwaitable : std::false_type {};
template <class T, class Executor>
struct IsAwaitable<boost::asio::awaitable<T, Executor>> : std::true_type {};

template <class R>
CommandAnswer answer_outcome(R&& outcome, ErrorForm form) {
    using T = std::remove_cvref_t<R>;
    if constexpr (IsResult<T>::value) {
        if (!outcome) return reject_error(outcome.error(), form);
        if constexpr (std::is_void_v<typename T::value_type>) {
            return resolve_null();
        } else {
            return resolve_text(AnswerText<typename T::value_type>::write(*outcome));
        }
    } else {
        return resolve_text(AnswerText<T>::write(outcome));
    }
}

template <class R>
boost::asio::awaitable<CommandAnswer> await_outcome(boost::asio::awaitable<R> task, ErrorForm form) {
    if constexpr (std::is_void_v<R>) {
        co_await std::move(task);
        co_return resolve_null();
    } else {
        R outcome = co_await std::move(task);
        co_return answer_outcome(std::move(outcome), form);
    }
}

// ---- Parameters ----
template <class P>
struct ParamTraits {
    static_assert(!std::is_reference_v<P>,
                  "JSON arguments are taken by value, shared states as State<T>, the application as AppHandle&");
    static constexpr ParamRole kRole = ParamRole::Json;
    using Stored = std::optional<P>;

    static std::optional<CommandAnswer> read(Stored& stored, CallFrame& frame, std::size_t index) {
        auto const& key = frame.params[index].key;
        auto source = frame.arguments.source_for(frame.command, key);
        if (!source) return reject_before_handler(source.error());
        auto context = frame.arguments.read_context();
        auto value = read_arg<P>(**source, context, frame.command, key);
        if (!value) return reject_before_handler(value.error());
        stored.emplace(std::move(*value));
        return std::nullopt;
    }
    // Only called once read() has filled the slot.
    static P take(Stored& stored) { return std::move(*stored); }  // NOLINT(bugprone-unchecked-optional-access)
};

// A direct handler may take a JSON argument by const reference: it refers to the call's own copy,
// which lives until the handler returns.
template <class P>
struct ParamTraits<P const&> : ParamTraits<P> {
    static_assert(ParamTraits<P>::kRole == ParamRole::Json,
                  "only JSON arguments are taken by const reference; the application is AppHandle&");
    static P const& take(typename ParamTraits<P>::Stored& stored) {
        return *stored;  // NOLINT(bugprone-unchecked-optional-access): filled by read()
    }
};

template <>
struct ParamTraits<AppHandle&> {
    static constexpr ParamRole kRole = ParamRole::App;
    using Stored = AppHandle*;

    static std::optional<CommandAnswer> read(Stored& stored, CallFrame& frame, std::size_t) {
        stored = &frame.app;
        return std::nullopt;
    }
    static AppHandle& take(Stored& stored) { return *stored; }
};

template <>
struct ParamTraits<RawBody> {
    static constexpr ParamRole kRole = ParamRole::Body;
    using Stored = RawBody;

    static std::optional<CommandAnswer> read(Stored& stored, CallFrame& frame, std::size_t) {
        stored = frame.arguments.take_raw_body();
        return std::nullopt;
    }
    static RawBody take(Stored& stored) { return std::move(stored); }
};

template <class T>
struct ParamTraits<State<T>> {
    static constexpr ParamRole kRole = ParamRole::State;
    using Stored = T*;

    static std::optional<CommandAnswer> read(Stored& stored, CallFrame& frame, std::size_t index) {
        auto found = frame.app.states().template get<T>();
        if (!found) return reject_missing_state(frame, index, found.error());
        stored = *found;
        return std::nullopt;
    }
    static State<T> take(Stored& stored) { return State<T>(stored); }
};

template <class... Args>
inline constexpr std::array<ParamRole, sizeof...(Args)> kParamRoles{ParamTraits<Args>::kRole...};

template <class... Args>
inline constexpr std::size_t kNamedParamCount = ((ParamTraits<Args>::kRole != ParamRole::App ? 1 : 0) + ... + 0);

template <class... Args>
struct Params {
    using Slots = std::tuple<typename ParamTraits<Args>::Stored...>;

    // In declaration order, stopping at the first parameter that cannot be read.
    static std::optional<CommandAnswer> read(Slots& slots, CallFrame& frame) {
        return read_each(slots, frame, std::index_sequence_for<Args...>{});
    }
    template <class Handler>
    static decltype(auto) call(Handler handler, Slots& slots) {
        return call_each(handler, slots, std::index_sequence_for<Args...>{});
    }

private:
    template <std::size_t... I>
    static std::optional<CommandAnswer> read_each(Slots& slots, CallFrame& frame, std::index_sequence<I...>) {
        std::optional<CommandAnswer> failure;
        (void)(((failure = ParamTraits<Args>::read(std::get<I>(slots), frame, I)), !failure.has_value()) && ...);
        return failure;
    }
    template <class Handler, std::size_t... I>
    static decltype(auto) call_each(Handler handler, Slots& slots, std::index_sequence<I...>) {
        return handler(ParamTraits<Args>::take(std::get<I>(slots))...);
    }
};

// ---- Invokers, one per handler signature ----
template <class R, class... Args>
CommandAnswer invoke_direct(ErasedHandler erased, CallFrame& frame) {
    using P = Params<Args...>;
    typename P::Slots slots;
    if (auto failure = P::read(slots, frame)) return std::move(*failure);
    auto handler = reinterpret_cast<R (*)(Args...)>(erased);
    if constexpr (std::is_void_v<R>) {
        P::call(handler, slots);
        return resolve_null();
    } else {
        return answer_outcome(P::call(handler, slots), frame.error_form);
    }
}

template <class R, class... Args>
boost::asio::awaitable<CommandAnswer> invoke_async(ErasedHandler erased, CallFrame& frame) {
    using P = Params<Args...>;
    typename P::Slots slots;
    if (auto failure = P::read(slots, frame)) return ready_answer(std::move(*failure));
    auto handler = reinterpret_cast<boost::asio::awaitable<R> (*)(Args...)>(erased);
    return await_outcome<R>(P::call(handler, slots), frame.error_form);
}

template <class... Args>
CommandAnswer invoke_placeholder(ErasedHandler, CallFrame& frame) {
    using P = Params<Args...>;
    typename P::Slots slots;
    if (auto failure = P::read(slots, frame)) return std::move(*failure);
    return reject_error(not_available_yet(frame.command), frame.error_form);
}

template <class... Args>
boost::asio::awaitable<CommandAnswer> invoke_placeholder_async(ErasedHandler erased, CallFrame& frame) {
    return ready_answer(invoke_placeholder<Args...>(erased, frame));
}

// Counts the names of a ParamNames text and checks their spelling; throwing makes a bad list
// a compile error.
consteval std::size_t count_param_names(std::string_view text) {
    std::size_t count = 0;
    std::size_t length = 0;
    char previous = ' ';
    for (char c : text) {
        bool const separator = c == ' ' || c == ',';
        if (separator) {
            if (length > 0 && previous == '_') throw "a parameter name ends with '_'";
            if (length > 0) ++count;
            length = 0;
        } else {
            bool const letter = c >= 'a' && c <= 'z';
            bool const digit = c >= '0' && c <= '9';
            if (!letter && !digit && c != '_') throw "parameter names are snake_case: a-z, 0-9 and '_'";
            if (length == 0 && !letter) throw "a parameter name starts with a letter";
            if (c == '_' && previous == '_') throw "a parameter name has '__'";
            ++length;
        }
        previous = c;
    }
    if (length > 0 && previous == '_') throw "a parameter name ends with '_'";
    if (length > 0) ++count;
    return count;
}

}  // namespace command_detail

// The snake_case names of a handler's parameters, space or comma separated, checked at compile
// time: one per parameter in declaration order, the AppHandle& left out.
template <class... Args>
class ParamNames {
public:
    consteval ParamNames() {
        if (command_detail::kNamedParamCount<Args...> != 0) throw "the handler's parameters need their names";
    }
    template <std::size_t N>
    consteval ParamNames(char const (&text)[N]) : m_text(text, N - 1) {  // NOLINT(google-explicit-constructor)
        if (command_detail::count_param_names(m_text) != command_detail::kNamedParamCount<Args...>) {
            throw "one name per handler parameter (the AppHandle& left out), in declaration order";
        }
    }
    constexpr std::string_view text() const { return m_text; }

private:
    std::string_view m_text;
};

// One row of the table, as the dispatcher uses it.
struct CommandEntry {
    std::string name;
    std::string_view area;  // the owning subsystem's registration group
    CommandKind kind = CommandKind::Direct;
    ErrorForm error_form = ErrorForm::Message;
    CommandHandling handling = CommandHandling::Handler;
    std::vector<command_detail::ParamSpec> params;
    command_detail::ErasedHandler handler = nullptr;
    command_detail::DirectInvoker invoke_direct = nullptr;  // Direct and Keyring only
    command_detail::AsyncInvoker invoke_async = nullptr;    // Async only
    // Direct only: the handler never waits (no file, database, keyring or lock another thread
    // holds), so it may be answered on the caller's thread when the direct lane is idle.
    bool non_blocking = false;
    // Direct only: answers, from the call's arguments, whether this call reaches the credential
    // store; such a call runs on the keyring lane, in order with the keyring commands.
    bool (*reaches_keyring)(CommandArguments& arguments) = nullptr;
};

// Adds an area's rows to a table. Mistakes a compiler cannot see (a duplicate or badly formed
// command name) are kept as the table's faults, which the table test requires to be empty.
class CommandRegistrar {
public:
    CommandRegistrar(CommandTable& table, std::string_view area) : m_table(table), m_area(area) {}

    template <class R, class... Args>
    void direct(std::string_view name, R (*handler)(Args...), std::type_identity_t<ParamNames<Args...>> names = {},
                ErrorForm form = ErrorForm::Message) {
        static_assert(!command_detail::IsAwaitable<R>::value, "an asynchronous handler is registered with async()");
        add(name, CommandKind::Direct, form, CommandHandling::Handler, names.text(),
            command_detail::kParamRoles<Args...>, reinterpret_cast<command_detail::ErasedHandler>(handler),
            &command_detail::invoke_direct<R, Args...>, nullptr);
    }

    // A direct command whose handler never waits: answered where the call arrives when no other
    // direct command is queued or running, so the order and one-at-a-time of the lane hold.
    template <class R, class... Args>
    void non_blocking(std::string_view name, R (*handler)(Args...),
                      std::type_identity_t<ParamNames<Args...>> names = {}, ErrorForm form = ErrorForm::Message) {
        static_assert(!command_detail::IsAwaitable<R>::value, "an asynchronous handler is registered with async()");
        add(name, CommandKind::Direct, form, CommandHandling::Handler, names.text(),
            command_detail::kParamRoles<Args...>, reinterpret_cast<command_detail::ErasedHandler>(handler),
            &command_detail::invoke_direct<R, Args...>, nullptr, true);
    }

    // A direct command that calls the system keyring, so that an unlock prompt holds up only its kind.
    template <class R, class... Args>
    void keyring(std::string_view name, R (*handler)(Args...), std::type_identity_t<ParamNames<Args...>> names = {},
                 ErrorForm form = ErrorForm::Message) {
        static_assert(!command_detail::IsAwaitable<R>::value, "an asynchronous handler is registered with async()");
        add(name, CommandKind::Keyring, form, CommandHandling::Handler, names.text(),
            command_detail::kParamRoles<Args...>, reinterpret_cast<command_detail::ErasedHandler>(handler),
            &command_detail::invoke_direct<R, Args...>, nullptr);
    }

    // A direct command that calls the keyring for some calls only (a protected setting): those run
    // on the keyring lane, the rest on the direct lane.
    template <class R, class... Args>
    void keyring_when(std::string_view name, R (*handler)(Args...), std::type_identity_t<ParamNames<Args...>> names,
                      bool (*reaches_keyring)(CommandArguments&), ErrorForm form = ErrorForm::Message) {
        static_assert(!command_detail::IsAwaitable<R>::value, "an asynchronous handler is registered with async()");
        add(name, CommandKind::Direct, form, CommandHandling::Handler, names.text(),
            command_detail::kParamRoles<Args...>, reinterpret_cast<command_detail::ErasedHandler>(handler),
            &command_detail::invoke_direct<R, Args...>, nullptr, false, reaches_keyring);
    }

    template <class R, class... Args>
    void async(std::string_view name, boost::asio::awaitable<R> (*handler)(Args...),
               std::type_identity_t<ParamNames<Args...>> names = {}, ErrorForm form = ErrorForm::Message) {
        static_assert(((!std::is_reference_v<Args> || std::is_same_v<Args, AppHandle&>) && ...),
                      "an asynchronous handler takes its JSON arguments by value, so they live in its frame");
        add(name, CommandKind::Async, form, CommandHandling::Handler, names.text(),
            command_detail::kParamRoles<Args...>, reinterpret_cast<command_detail::ErasedHandler>(handler), nullptr,
            &command_detail::invoke_async<R, Args...>);
    }

    template <class... Args>
    void direct(std::string_view name, NotAvailableYet, std::type_identity_t<ParamNames<Args...>> names = {},
                ErrorForm form = ErrorForm::Message) {
        add(name, CommandKind::Direct, form, CommandHandling::Placeholder, names.text(),
            command_detail::kParamRoles<Args...>, nullptr, &command_detail::invoke_placeholder<Args...>, nullptr);
    }

    template <class... Args>
    void async(std::string_view name, NotAvailableYet, std::type_identity_t<ParamNames<Args...>> names = {},
               ErrorForm form = ErrorForm::Message) {
        add(name, CommandKind::Async, form, CommandHandling::Placeholder, names.text(),
            command_detail::kParamRoles<Args...>, nullptr, nullptr, &command_detail::invoke_placeholder_async<Args...>);
    }

private:
    void add(std::string_view name, CommandKind kind, ErrorForm form, CommandHandling handling, std::string_view names,
             std::span<command_detail::ParamRole const> roles, command_detail::ErasedHandler handler,
             command_detail::DirectInvoker direct, command_detail::AsyncInvoker async, bool non_blocking = false,
             bool (*reaches_keyring)(CommandArguments&) = nullptr);

    CommandTable& m_table;
    std::string_view m_area;
};

}  // namespace tavro
