/*
 * Runs the model's file tools in two stages: a gate decides whether a call may go ahead, then a
 * blocking job does the work. The gate has the policy judge the path, asks the page when a person
 * must approve, and swaps in the resolved path before it calls execute_local_tool. The job judges
 * nothing itself, so a model's call has to enter through the gate. Approval travels as a pair of
 * events matched by id, and folders a person trusts are kept in the gate for later calls.
 */
#include "workers/file_tools.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/channel.hpp"
#include "core/event_emitter.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/run_blocking.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "files/local_files.hpp"
#include "workers/folder_access.hpp"

namespace tavro::chat_model_worker {

namespace fs = std::filesystem;

namespace {

auto& file_tools_log() {
    static auto& log = log::get("workers");
    return log;
}

ToolExecutionResult tool_error(std::string text) { return {std::move(text), true}; }
ToolExecutionResult tool_ok(std::string text) { return {std::move(text), false}; }

// A missing member, a non-string one and arguments that are no object all read as "". So path and
// html count as missing when blank, while write_file without content is called with empty text.
std::string string_member(nlohmann::json const& args, char const* name) {
    if (!args.is_object()) return {};
    auto found = args.find(name);
    return found != args.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Meant for the blocking executor, since the file calls and the PDF converter can hold a thread.
// Checks go from parsing to tool name to path, so an unknown tool is reported as such even when
// its path is missing too.
ToolExecutionResult run_local_tool_blocking(std::string const& name, std::string const& arguments,
                                            std::chrono::milliseconds converter_limit, fs::path const& launcher) {
    nlohmann::json args;
    try {
        args = nlohmann::json::parse(arguments);
    } catch (nlohmann::json::exception const& error) {
        return tool_error(fmt::format("Failed to parse tool arguments: {}", error.what()));
    }
    // These names must match the branches below: one added here without a branch of its own would
    // fall through to the PDF code at the end.
    bool const known = name == "read_file" || name == "write_file" || name == "path_exists" ||
                       name == "list_directory" || name == "read_file_base64" || name == "create_directory" ||
                       name == "write_pdf_from_html";
    if (!known) return tool_error(fmt::format("Tool '{}' is not available in chat mode", name));
    auto const path = string_member(args, "path");
    if (path.empty()) return tool_error("Missing required parameter: path");

    auto text_or_error = [](Result<std::string> result) {
        return result ? tool_ok(std::move(*result)) : tool_error(std::move(result.error().message));
    };
    if (name == "read_file") return text_or_error(files::read_file(path));
    if (name == "read_file_base64") return text_or_error(files::read_file_base64(path));
    if (name == "path_exists") return tool_ok(files::path_exists(path) ? "true" : "false");
    if (name == "write_file") {
        auto written = files::write_file(path, string_member(args, "content"));
        if (!written) return tool_error(std::move(written.error().message));
        return tool_ok(fmt::format("Successfully wrote file: {}", path));
    }
    if (name == "create_directory") {
        auto made = files::create_directory(path);
        if (!made) return tool_error(std::move(made.error().message));
        return tool_ok(fmt::format("Successfully created directory: {}", path));
    }
    if (name == "list_directory") {
        auto listed = files::list_directory(path);
        if (!listed) return tool_error(std::move(listed.error().message));
        // Ordered JSON keeps the members of an entry in the order they were added; the plain type
        // would sort them by name.
        auto listing = nlohmann::ordered_json::array();
        for (auto const& entry : *listed)
            listing.push_back(files::to_ordered_json(entry));
        // dump throws on text that is not UTF-8, and a file name on disk can hold such bytes.
        try {
            return tool_ok(listing.dump(2));
        } catch (nlohmann::json::exception const& error) {
            return tool_error(fmt::format("Failed to serialize listing: {}", error.what()));
        }
    }
    auto const html = string_member(args, "html");
    if (html.empty()) return tool_error("Missing required parameter: html");
    return text_or_error(pdf::write_pdf_from_html(path, html, converter_limit, launcher));
}

struct ApprovalResponse {
    std::string id;
    std::string decision;
};

}  // namespace
}  // namespace tavro::chat_model_worker

// {"id", "decision"} (other members ignored) or [id, decision]. A missing or repeated member makes
// the answer invalid, so a text payload goes through the strict reader.
template <>
struct tavro::JsonRead<tavro::chat_model_worker::ApprovalResponse> {
    static Result<tavro::chat_model_worker::ApprovalResponse> read(nlohmann::json const& value, ReadContext& context) {
        ObjectReader object(value, context, "struct FileAccessApprovalResponse");
        tavro::chat_model_worker::ApprovalResponse response{.id = object.required<std::string>("id"),
                                                            .decision = object.required<std::string>("decision")};
        return object.finish(std::move(response));
    }
};

namespace tavro::chat_model_worker {
namespace {

// Anything that is not a valid answer is no answer.
std::optional<ApprovalResponse> read_approval_response(nlohmann::json const& payload) {
    auto read = payload.is_string() ? read_text<ApprovalResponse>(payload.get_ref<std::string const&>())
                                    : read_value<ApprovalResponse>(payload);
    if (!read) return std::nullopt;
    return std::move(*read);
}

}  // namespace

// The job takes its own copies of the limit and launcher, so it holds no reference to services
// while it runs. A tool that fails still yields a good Result with its error flag set; a failed
// Result means the job itself did not deliver.
boost::asio::awaitable<ToolExecutionResult> execute_local_tool(FileToolServices const& services, std::string name,
                                                               std::string arguments) {
    auto const limit = services.converter_limit;
    auto job = run_blocking(services.blocking,
                            [name = std::move(name), arguments = std::move(arguments), limit,
                             launcher = services.pdf_launcher]() -> Result<ToolExecutionResult> {
                                return run_local_tool_blocking(name, arguments, limit, launcher);
                            });
    auto outcome = co_await std::move(job);
    if (!outcome) co_return tool_error(std::move(outcome.error().message));
    co_return std::move(*outcome);
}

FileToolGate::FileToolGate(FileToolServices services, Result<FileAccessPolicy> policy, std::string conversation_id)
    : m_services(std::move(services)), m_policy(std::move(policy)), m_conversation_id(std::move(conversation_id)) {}

// Trust is per kind of access: with (Read, /p/docs) stored, reading /p/docs/a.txt passes, but
// writing it or reading /p/docs2/a.txt does not. A sensitive target never passes, so a person is
// asked for it each time approval is required.
bool FileToolGate::trusted(FileAccessTarget const& target) const {
    if (target.sensitive) return false;
    for (auto const& [kind, folder] : m_trusted)
        if (kind == target.kind && path_within(target.path, folder)) return true;
    return false;
}

boost::asio::awaitable<ToolExecutionResult> FileToolGate::execute_model_file_tool(std::string name,
                                                                                  std::string arguments) {
    if (!m_policy) co_return tool_error(m_policy.error().message);
    auto const kind = file_access_kind(name);
    if (!kind) co_return tool_error("Unsupported file operation");
    nlohmann::json args;
    try {
        args = nlohmann::json::parse(arguments);
    } catch (nlohmann::json::exception const& error) {
        co_return tool_error(fmt::format("Failed to parse tool arguments: {}", error.what()));
    }
    if (!args.is_object() || !args.contains("path") || !args["path"].is_string())
        co_return tool_error("Missing required parameter: path");

    auto decision = m_policy->evaluate(args["path"].get<std::string>(), *kind);
    if (decision.outcome == FileAccessDecision::Outcome::Deny) co_return tool_error(std::move(decision.message));
    auto const& target = decision.target;
    // Trust is looked at only when the policy wants approval, so it can never override a Deny.
    if (decision.outcome == FileAccessDecision::Outcome::RequireApproval && !trusted(target)) {
        auto asking = request_file_access_approval(target);
        if (!co_await std::move(asking)) co_return tool_error("File access denied or approval timed out.");
    }
    auto const resolved = target.path.string();
    // The path is about to go back into JSON, which cannot carry other bytes; putting replacement
    // characters in their place would name a different file.
    if (!unicode::is_valid_utf8(resolved)) co_return tool_error("File access denied: path encoding is unsupported.");

    char const* home = std::getenv("HOME");
    // A blank HOME counts as none; otherwise Desktop and the others would be looked for as
    // relative paths.
    std::optional<fs::path> const home_path =
        home != nullptr && *home != '\0' ? std::optional<fs::path>(home) : std::nullopt;
    if (auto folder = protected_folder_for_path(target.path, home_path)) {
        auto const key = *folder;
        auto job =
            run_blocking(m_services.blocking, [key]() -> Result<FolderAccessCheck> { return check_for_targets(key); });
        auto check = co_await std::move(job);
        if (!check) co_return tool_error(fmt::format("Folder access path preflight failed: {}", check.error().message));
        if (check->status == FolderAccessStatus::Denied) {
            co_return tool_error(fmt::format(
                "macOS privacy blocked access to the {} folder. Tavro Full Access controls the agent sandbox but "
                "cannot override macOS Files & Folders permission. Open Tavro Settings \xE2\x86\x92 Agent \xE2\x86\x92 "
                "Folder access (or macOS System Settings \xE2\x86\x92 Privacy & Security \xE2\x86\x92 Files & "
                "Folders), "
                "grant access, then retry.",
                folder_label(key)));
        }
    }

    // The tool must act on the path that was judged, not on the model's spelling: if link points
    // to /data, "link/a.txt" goes on as "/data/a.txt". The other arguments stay as they were.
    args["path"] = resolved;
    std::string authorized;
    try {
        authorized = args.dump();
    } catch (nlohmann::json::exception const&) {
        co_return tool_error("Failed to serialize authorized file operation.");
    }
    auto running = execute_local_tool(m_services, std::move(name), std::move(authorized));
    auto outcome = co_await std::move(running);
    co_return outcome;
}

// Sends the page one request and waits for the answer that carries the same id. The target is held
// by reference across the wait, so the caller has to keep it alive until this finishes.
boost::asio::awaitable<bool> FileToolGate::request_file_access_approval(FileAccessTarget const& target) {
    auto const approval_id = "file-" + new_uuid_v4_string();
    auto [sender, receiver] = make_reply<std::string>();
    // Shared with the listener, which runs on whatever thread the page's answer arrives.
    struct Slot {
        std::mutex mutex;
        std::optional<ReplySender<std::string>> sender;
    };
    auto slot = std::make_shared<Slot>();
    slot->sender.emplace(std::move(sender));
    // Listening starts before the request goes out, so even an immediate answer is caught.
    auto listener = m_services.events->listen(std::string(kFileApprovalResponseEvent),
                                              [slot, approval_id](nlohmann::json const& payload) {
                                                  auto response = read_approval_response(payload);
                                                  // An answer meant for another request can arrive
                                                  // here too; it is passed over and the wait goes on.
                                                  if (!response || response->id != approval_id) return;
                                                  std::optional<ReplySender<std::string>> taken;
                                                  {
                                                      std::lock_guard lock(slot->mutex);
                                                      // Taking the sender out leaves the slot empty, so
                                                      // only the first matching answer counts and a repeat
                                                      // does nothing. The lock ends before the send.
                                                      taken = std::exchange(slot->sender, std::nullopt);
                                                  }
                                                  if (taken) (void)taken->send(std::move(response->decision));
                                              });

    nlohmann::ordered_json request;
    request["approvalId"] = approval_id;
    request["conversationId"] = m_conversation_id;
    request["operation"] = std::string(operation_text(target.kind));
    // The gate checks the encoding only after approval, so bytes that are not UTF-8 are replaced
    // here for display.
    request["path"] = unicode::to_valid_utf8(target.path.string());
    request["canTrustDirectory"] = !target.sensitive;
    // If the request did not go out, no answer can be expected, so this refuses at once instead of
    // waiting out the limit.
    if (auto emitted = m_services.events->emit(kFileApprovalRequestEvent, request); !emitted) {
        file_tools_log().warn("[ChatModelWorker] Failed to emit file-access approval request: {}",
                              emitted.error().message);
        listener.reset();
        co_return false;
    }
    auto waiting = with_timeout(receiver.receive(), kFileApprovalWait, *m_services.timers);
    auto decision = co_await std::move(waiting);
    listener.reset();
    if (!decision) co_return false;
    if (*decision == "approve_once") co_return true;
    // The sensitive check is repeated because an answer may say trust_directory even though
    // canTrustDirectory was false. That answer is then a refusal, not a single approval.
    if (*decision == "trust_directory" && !target.sensitive) {
        m_trusted.emplace_back(target.kind, target.scope_dir);
        co_return true;
    }
    co_return false;
}

}  // namespace tavro::chat_model_worker
