#include "commands/command_registration.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <variant>

#include "commands/command_table.hpp"
#include "core/json.hpp"

namespace tavro {

Error NotAvailableYet::operator()(std::string_view command) const {
    return Error{fmt::format("command `{}` is not available yet", command), ErrorKind::Unavailable,
                 std::string("COMMAND_NOT_AVAILABLE")};
}

nlohmann::json CommandAnswer::value() const {
    auto parsed = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
    return parsed;
}

// ---- Payload ----

struct CommandPayload::Impl {
    struct Bytes {
        std::vector<std::uint8_t> bytes;
        RawHeaders headers;
        bool taken = false;
    };
    std::variant<std::string, nlohmann::json, Bytes> content;
};

CommandPayload::CommandPayload() : m_impl(std::make_unique<Impl>(Impl{nlohmann::json::object()})) {}
CommandPayload::CommandPayload(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
CommandPayload::CommandPayload(CommandPayload&&) noexcept = default;
CommandPayload& CommandPayload::operator=(CommandPayload&&) noexcept = default;
CommandPayload::~CommandPayload() = default;

CommandPayload CommandPayload::from_text(std::string json_text) {
    return CommandPayload(std::make_unique<Impl>(Impl{std::move(json_text)}));
}

CommandPayload CommandPayload::from_value(nlohmann::json value) {
    return CommandPayload(std::make_unique<Impl>(Impl{std::move(value)}));
}

CommandPayload CommandPayload::from_bytes(std::vector<std::uint8_t> bytes, RawHeaders headers) {
    return CommandPayload(std::make_unique<Impl>(Impl{Impl::Bytes{std::move(bytes), std::move(headers)}}));
}

CommandArguments::CommandArguments(CommandPayload payload) : m_payload(std::move(payload)) {}
CommandArguments::~CommandArguments() = default;

Result<nlohmann::json const*> CommandArguments::source_for(std::string_view command, std::string_view key) {
    auto& content = m_payload.m_impl->content;
    if (auto* value = std::get_if<nlohmann::json>(&content)) return value;
    if (std::holds_alternative<CommandPayload::Impl::Bytes>(content)) {
        return fail(command_args_detail::invalid_arg_error(
            command, key, Error{"expected a JSON value, got a binary payload", ErrorKind::InvalidInput, {}}));
    }
    if (!m_document && !m_parse_error) {
        auto parsed = parse_strict(std::get<std::string>(content));
        if (parsed) {
            m_document = std::make_unique<Document>(std::move(*parsed));
        } else {
            m_parse_error = std::move(parsed).error();
        }
    }
    if (m_parse_error) return fail(command_args_detail::invalid_arg_error(command, key, *m_parse_error));
    return &m_document->root();
}

RawBody CommandArguments::take_raw_body() {
    auto* raw = std::get_if<CommandPayload::Impl::Bytes>(&m_payload.m_impl->content);
    if (raw == nullptr || raw->taken) return RawBody{};
    raw->taken = true;
    return RawBody{true, std::make_shared<std::vector<std::uint8_t> const>(std::move(raw->bytes)),
                   std::move(raw->headers)};
}

ReadContext CommandArguments::read_context() const { return m_document ? ReadContext(*m_document) : ReadContext(); }

// ---- Answers ----

namespace command_detail {

CommandAnswer resolve_null() { return CommandAnswer{AnswerKind::Resolve, "null"}; }

CommandAnswer resolve_text(std::string json) { return CommandAnswer{AnswerKind::Resolve, std::move(json)}; }

CommandAnswer reject_error(Error const& error, ErrorForm form) {
    std::string text;
    if (form == ErrorForm::CodeAndMessage) {
        // The page reads both members; a code is the owner's to give, so without one it is null.
        text = "{\"code\":";
        if (error.code) {
            append_json_string(text, *error.code);
        } else {
            text += "null";
        }
        text += ",\"message\":";
        append_json_string(text, error.message);
        text += '}';
    } else {
        append_json_string(text, error.message);
    }
    return CommandAnswer{AnswerKind::Reject, std::move(text)};
}

CommandAnswer reject_before_handler(Error const& error) { return reject_error(error, ErrorForm::Message); }

CommandAnswer reject_missing_state(CallFrame const& frame, std::size_t index, Error const& lookup_error) {
    return reject_before_handler(Error{fmt::format("command `{}` cannot read parameter `{}`: {}", frame.command,
                                                   frame.params[index].name, lookup_error.message),
                                       ErrorKind::Unavailable,
                                       {}});
}

boost::asio::awaitable<CommandAnswer> ready_answer(CommandAnswer answer) { co_return answer; }

std::string AnswerText<bool>::write(bool const& value) { return value ? "true" : "false"; }
std::string AnswerText<std::string>::write(std::string const& value) {
    std::string text;
    append_json_string(text, value);
    return text;
}
std::string AnswerText<std::int32_t>::write(std::int32_t const& value) { return std::to_string(value); }
std::string AnswerText<std::int64_t>::write(std::int64_t const& value) { return std::to_string(value); }
std::string AnswerText<std::uint16_t>::write(std::uint16_t const& value) { return std::to_string(value); }
std::string AnswerText<std::uint32_t>::write(std::uint32_t const& value) { return std::to_string(value); }
std::string AnswerText<std::uint64_t>::write(std::uint64_t const& value) { return std::to_string(value); }
std::string AnswerText<double>::write(double const& value) { return write_json(nlohmann::json(value)); }
std::string AnswerText<std::vector<std::string>>::write(std::vector<std::string> const& value) {
    std::string text = "[";
    for (std::size_t index = 0; index < value.size(); ++index) {
        if (index > 0) text += ',';
        append_json_string(text, value[index]);
    }
    text += ']';
    return text;
}
std::string AnswerText<nlohmann::json>::write(nlohmann::json const& value) { return write_json(value); }
std::string AnswerText<nlohmann::ordered_json>::write(nlohmann::ordered_json const& value) { return write_json(value); }

}  // namespace command_detail

// ---- Registration ----

void CommandRegistrar::add(std::string_view name, CommandKind kind, ErrorForm form, CommandHandling handling,
                           std::string_view names, std::span<command_detail::ParamRole const> roles,
                           command_detail::ErasedHandler handler, command_detail::DirectInvoker direct,
                           command_detail::AsyncInvoker async, bool non_blocking,
                           bool (*reaches_keyring)(CommandArguments&)) {
    CommandEntry entry;
    entry.name = std::string(name);
    entry.area = m_area;
    entry.kind = kind;
    entry.error_form = form;
    entry.handling = handling;
    entry.handler = handler;
    entry.invoke_direct = direct;
    entry.invoke_async = async;
    entry.non_blocking = non_blocking;
    entry.reaches_keyring = reaches_keyring;

    // ParamNames checked the count and spelling at compile time; here they are only paired up.
    std::size_t cursor = 0;
    auto next_name = [&]() -> std::string_view {
        while (cursor < names.size() && (names[cursor] == ' ' || names[cursor] == ','))
            ++cursor;
        std::size_t const start = cursor;
        while (cursor < names.size() && names[cursor] != ' ' && names[cursor] != ',')
            ++cursor;
        return names.substr(start, cursor - start);
    };
    entry.params.reserve(roles.size());
    for (auto role : roles) {
        command_detail::ParamSpec param;
        param.role = role;
        if (role != command_detail::ParamRole::App) param.name = next_name();
        if (role == command_detail::ParamRole::Json) param.key = camel_case(param.name).str();
        entry.params.push_back(std::move(param));
    }
    m_table.add(std::move(entry));
}

}  // namespace tavro
