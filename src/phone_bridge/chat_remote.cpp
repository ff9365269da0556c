/*
 * Carries a phone prompt's outcome and a chat's open approval between coroutines that wait and the
 * page that answers. A prompt is registered under its message id, its receiver is awaited with a
 * time limit, and the page's acknowledgement takes the sender out of the map and answers through
 * it. Registration has to come before the page can answer, since an unknown id is turned away.
 * Approvals are a separate map, one per conversation, that the page overwrites or clears and phone
 * answers are checked against. A page restart empties both maps.
 */
#include "phone_bridge/chat_remote.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/unicode.hpp"

namespace tavro {

// The member names here must stay the same as those to_json writes.
Result<phone_bridge::ChatApprovalOption> JsonRead<phone_bridge::ChatApprovalOption>::read(nlohmann::json const& value,
                                                                                          ReadContext& context) {
    ObjectReader object(value, context, "struct ChatApprovalOption");
    phone_bridge::ChatApprovalOption option{
        .option_id = object.required<std::string>("optionId"),
        .name = object.required<std::string>("name"),
        .kind = object.required<std::string>("kind"),
    };
    return object.finish(std::move(option));
}

Result<phone_bridge::ChatPendingApproval> JsonRead<phone_bridge::ChatPendingApproval>::read(nlohmann::json const& value,
                                                                                            ReadContext& context) {
    ObjectReader object(value, context, "struct ChatPendingApproval");
    phone_bridge::ChatPendingApproval approval{
        .request_id = object.required<std::string>("requestId"),
        .tool_name = object.required<std::string>("toolName"),
        .description = object.required<std::string>("description"),
        .options = object.required<std::vector<phone_bridge::ChatApprovalOption>>("options"),
    };
    return object.finish(std::move(approval));
}

}  // namespace tavro

namespace tavro::phone_bridge {

nlohmann::ordered_json to_json(ChatPendingApproval const& approval) {
    // Starts as an array, so an approval without options is written as [] and not null.
    nlohmann::ordered_json options = nlohmann::ordered_json::array();
    for (auto const& option : approval.options)
        options.push_back({{"optionId", option.option_id}, {"name", option.name}, {"kind", option.kind}});
    return {{"requestId", approval.request_id},
            {"toolName", approval.tool_name},
            {"description", approval.description},
            {"options", std::move(options)}};
}

namespace {

// Matches the C0 controls except tab and line feed, then DEL and the C1 range. Carriage return is
// among them, so "a\r\nb" becomes "a\nb".
bool dropped_control(char32_t c) { return (c <= 0x1F && c != 0x09 && c != 0x0A) || (c >= 0x7F && c <= 0x9F); }

}  // namespace

Result<std::string> sanitize_prompt(std::string_view text) {
    // Bad UTF-8 reads as U+FFFD, which is kept like any other character.
    std::string const valid = unicode::to_valid_utf8(text);
    std::string kept;
    kept.reserve(valid.size());
    std::size_t offset = 0;
    while (offset < valid.size()) {
        std::size_t const start = offset;
        // Moves offset past the character, so start to offset covers its bytes, which are copied
        // unchanged.
        char32_t const c = unicode::next_scalar(valid, offset);
        if (!dropped_control(c)) kept.append(valid, start, offset - start);
    }
    // Trimming comes after the controls are gone, since dropping one can expose a space at the
    // edge.
    std::string trimmed = unicode::trim(kept);
    if (trimmed.empty()) return fail(ErrorKind::InvalidInput, "The message is empty.");
    // Counted in scalars after trimming, not in bytes; exactly 32,000 still passes.
    if (unicode::count_scalars(trimmed) > kRemotePromptLimit) {
        return fail(
            ErrorKind::InvalidInput,
            fmt::format("The message is too long to send from a phone (limit {} characters).", kRemotePromptLimit));
    }
    return trimmed;
}

// Registers the waiter and hands back the receiving end, to be passed to await_prompt_ack with the
// same id.
boost::asio::awaitable<ReplyReceiver<DadodChatRemote::Answer>> DadodChatRemote::expect_prompt_ack(
    std::string message_id) {
    auto [sender, receiver] = make_reply<Answer>();
    auto guard = co_await m_prompts_lock.lock();
    // A waiter already under this id loses its sender and ends without an answer.
    m_pending_prompts.insert_or_assign(std::move(message_id), std::move(sender));
    co_return std::move(receiver);
}

boost::asio::awaitable<Result<void>> DadodChatRemote::await_prompt_ack(std::string message_id,
                                                                       ReplyReceiver<Answer> receiver) {
    auto waiting = await_prompt_ack_within(std::move(message_id), std::move(receiver), kPromptAckLimit);
    co_return co_await std::move(waiting);
}

// The answer is an optional inside an optional. The outer one is empty when no answer came, which
// ends as Timeout. One holding nothing means accepted, and one holding "busy" fails as
// InvalidInput with that text.
boost::asio::awaitable<Result<void>> DadodChatRemote::await_prompt_ack_within(std::string message_id,
                                                                              ReplyReceiver<Answer> receiver,
                                                                              std::chrono::milliseconds limit) {
    auto waiting = with_timeout(receiver.receive(), limit, m_timers);
    auto answer = co_await std::move(waiting);
    if (!answer) {
        {
            // acknowledge_prompt sends while it holds this lock. Once the entry is erased under
            // it, an answer has either been sent already or can no longer be sent, so the single
            // check below is final.
            auto guard = co_await m_prompts_lock.lock();
            m_pending_prompts.erase(message_id);
        }
        // An answer that came in just as the limit passed was taken by a page told "true": it
        // counts, or the page would run a turn the phone heard nothing of.
        if (auto late = receiver.try_receive()) answer = std::move(*late);
    }
    if (!answer) co_return fail(ErrorKind::Timeout, std::string(kNotPickedUp));
    if (*answer) co_return fail(ErrorKind::InvalidInput, std::move(**answer));
    co_return Result<void>{};
}

boost::asio::awaitable<void> DadodChatRemote::forget_prompt(std::string message_id) {
    auto guard = co_await m_prompts_lock.lock();
    m_pending_prompts.erase(message_id);
}

// An id that is unknown, timed out or already answered gives false, which tells the page that
// nobody is waiting for the turn.
boost::asio::awaitable<bool> DadodChatRemote::acknowledge_prompt(std::string message_id,
                                                                 std::optional<std::string> error) {
    auto guard = co_await m_prompts_lock.lock();
    auto found = m_pending_prompts.find(message_id);
    if (found == m_pending_prompts.end()) co_return false;
    auto sender = std::move(found->second);
    // The entry goes before the answer is sent, so a second acknowledgement of the same id finds
    // nothing.
    m_pending_prompts.erase(found);
    co_return sender.send(std::move(error)).has_value();
}

boost::asio::awaitable<std::size_t> DadodChatRemote::waiting_prompts() {
    auto guard = co_await m_prompts_lock.lock();
    co_return m_pending_prompts.size();
}

boost::asio::awaitable<std::optional<ChatPendingApproval>> DadodChatRemote::pending_approval(
    std::string conversation_id) {
    auto guard = co_await m_approvals_lock.lock();
    auto found = m_pending_approvals.find(conversation_id);
    if (found == m_pending_approvals.end()) co_return std::nullopt;
    // Hands out a copy made under the lock, so a later report from the page does not change it.
    co_return found->second;
}

// A chat has at most one open approval: a new one replaces the old, and nullopt clears it.
boost::asio::awaitable<void> DadodChatRemote::set_pending_approval(std::string conversation_id,
                                                                   std::optional<ChatPendingApproval> approval) {
    auto guard = co_await m_approvals_lock.lock();
    if (approval) {
        m_pending_approvals.insert_or_assign(std::move(conversation_id), std::move(*approval));
    } else {
        m_pending_approvals.erase(conversation_id);
    }
}

// Only checks; the approval stays in the map until the page reports a change.
boost::asio::awaitable<Result<void>> DadodChatRemote::validate_approval_answer(std::string conversation_id,
                                                                               std::string request_id,
                                                                               std::string option_id) {
    auto guard = co_await m_approvals_lock.lock();
    auto found = m_pending_approvals.find(conversation_id);
    // The request id is compared too, because the page may have moved on: an answer to "r1" while
    // "r2" is open is refused as no longer waiting.
    if (found == m_pending_approvals.end() || found->second.request_id != request_id)
        co_return fail(ErrorKind::NotFound, std::string(kApprovalNotWaiting));
    auto const& options = found->second.options;
    if (std::ranges::none_of(options, [&](auto const& option) { return option.option_id == option_id; }))
        co_return fail(ErrorKind::InvalidInput, std::string(kOptionNotOffered));
    co_return Result<void>{};
}

boost::asio::awaitable<void> DadodChatRemote::reset() {
    {
        auto guard = co_await m_approvals_lock.lock();
        m_pending_approvals.clear();
    }
    auto guard = co_await m_prompts_lock.lock();
    // Refusing the waiters here ends their wait at once instead of after the full time limit. One
    // that has already gone is ignored.
    auto waiting = std::exchange(m_pending_prompts, {});
    for (auto& [id, sender] : waiting)
        (void)sender.send(std::string(kPageRestarted));
}

// The page calls this when it starts; null is its reply on success.
boost::asio::awaitable<Result<nlohmann::json>> dadod_chat_window_ready(State<DadodChatRemote> remote) {
    auto resetting = remote->reset();
    co_await std::move(resetting);
    co_return nlohmann::json(nullptr);
}

boost::asio::awaitable<Result<nlohmann::json>> dadod_chat_set_pending_approval(
    State<DadodChatRemote> remote, std::string conversation_id, std::optional<ChatPendingApproval> approval) {
    auto setting = remote->set_pending_approval(std::move(conversation_id), std::move(approval));
    co_await std::move(setting);
    co_return nlohmann::json(nullptr);
}

boost::asio::awaitable<Result<bool>> dadod_chat_acknowledge_prompt(State<DadodChatRemote> remote,
                                                                   std::string message_id,
                                                                   std::optional<std::string> error) {
    auto acknowledging = remote->acknowledge_prompt(std::move(message_id), std::move(error));
    co_return co_await std::move(acknowledging);
}

}  // namespace tavro::phone_bridge
