/*
 * Answers the page's HTTP plug-in commands through one shared PageHttpClient. fetch hands the
 * client a configured request and replies with a numeric handle; the later commands read a handle
 * from their own arguments to send, read or cancel. Fetching and cancelling reply inside the
 * handler, while sending and reading move the reply into a coroutine spawned on the run-time.
 * release_page_http_handles lets a departing window's handles go without starting a client.
 */
#include <atomic>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "shell/gtk/plugins.hpp"
#include "shell/page_http.hpp"
#include "shell/permissions.hpp"

namespace tavro::shell {

namespace {

constexpr std::string_view kFetch = "plugin:http|fetch";
constexpr std::string_view kSend = "plugin:http|fetch_send";
constexpr std::string_view kReadBody = "plugin:http|fetch_read_body";
constexpr std::string_view kCancel = "plugin:http|fetch_cancel";
constexpr std::string_view kCancelBody = "plugin:http|fetch_cancel_body";

// Set once the client exists, so that a page going away never creates one just to find it empty.
std::atomic<PageHttpClient*> g_created_client{nullptr};

// One client for the process, on the run-time. It is never destroyed on purpose: its transfers
// run on the run-time's threads, which are gone before any static destructor would run.
Result<PageHttpClient*> const& page_http_client(Runtime& runtime) {
    // The static initialiser runs once, so a failure is kept as well: every later call gets the
    // same error and creation is not tried again.
    static Result<PageHttpClient*> const client = [&]() -> Result<PageHttpClient*> {
        auto created = PageHttpClient::create(runtime.executor());
        if (!created) return fail(std::move(created).error());
        // The release store pairs with the acquire load in release_page_http_handles, so a thread
        // that sees the pointer also sees the finished client.
        g_created_client.store(created->get(), std::memory_order_release);
        return created->release();
    }();
    return client;
}

// The scopes, handle and reply are taken by value because the coroutine runs on after the handler
// and its PluginCall are gone. The client can be a reference since it is never destroyed.
boost::asio::awaitable<void> send_and_reply(PageHttpClient& client, ScopeView scopes, PageHttpHandle rid,
                                            PluginReply reply) {
    auto answer = co_await client.send(std::move(scopes), rid);
    if (!answer) {
        reply(fail(std::move(answer).error()));
        co_return;
    }
    reply(fetch_response_json(*answer));
}

boost::asio::awaitable<void> read_and_reply(PageHttpClient& client, PageHttpHandle rid, PluginReply reply) {
    auto chunk = co_await client.read_body(rid);
    if (!chunk) {
        reply(fail(std::move(chunk).error()));
        co_return;
    }
    reply(body_chunk_json(*chunk));
}

// The arguments are read here, on the main thread, because the call's JSON does not outlive the
// handler. Only sending and reading wait for the network; they go to the run-time.
void fetch(PluginCall& call) {
    auto const& client = page_http_client(*call.services.runtime);
    // The error is copied, not moved: the stored result is shared and must still hold it for the
    // next call.
    if (!client) return call.reply(fail(client.error()));
    auto config = read_fetch_args(call.args);
    if (!config) return call.reply(fail(std::move(config).error()));
    auto const rid =
        (*client)->fetch(command_access().scopes(kFetch, call.grants), std::move(*config), call.window_label);
    if (!rid) return call.reply(fail(rid.error()));
    // The handle goes out as bare JSON number text, so handle 7 resolves the page's promise with
    // 7.
    call.reply(std::to_string(*rid));
}

void fetch_send(PluginCall& call) {
    auto const& client = page_http_client(*call.services.runtime);
    if (!client) return call.reply(fail(client.error()));
    auto const rid = read_handle_args(call.args, kSend);
    if (!rid) return call.reply(fail(rid.error()));
    // From here the coroutine owns the reply; call.reply has been moved from and must not be used
    // again in this handler.
    call.services.runtime->spawn(
        send_and_reply(**client, command_access().scopes(kSend, call.grants), *rid, std::move(call.reply)),
        "page HTTP send");
}

void fetch_read_body(PluginCall& call) {
    auto const& client = page_http_client(*call.services.runtime);
    if (!client) return call.reply(fail(client.error()));
    auto const rid = read_handle_args(call.args, kReadBody);
    if (!rid) return call.reply(fail(rid.error()));
    call.services.runtime->spawn(read_and_reply(**client, *rid, std::move(call.reply)), "page HTTP body read");
}

using CancelMember = Result<void> (PageHttpClient::*)(PageHttpHandle);

// Shared by both cancel commands: member picks the client method, and name only tells
// read_handle_args which command the arguments belong to. It runs to its end on the calling
// thread, without a coroutine.
void cancel(PluginCall& call, CancelMember member, std::string_view name) {
    auto const& client = page_http_client(*call.services.runtime);
    if (!client) return call.reply(fail(client.error()));
    auto const rid = read_handle_args(call.args, name);
    if (!rid) return call.reply(fail(rid.error()));
    auto const cancelled = ((**client).*member)(*rid);
    if (!cancelled) return call.reply(fail(cancelled.error()));
    call.reply(std::string("null"));
}

}  // namespace

std::size_t release_page_http_handles(std::string_view window_label) {
    auto* client = g_created_client.load(std::memory_order_acquire);
    // With no client yet there can be no handles, hence 0.
    return client == nullptr ? 0 : client->release_page(window_label);
}

void add_http_commands(PluginTable& table) {
    table.emplace(kFetch, &fetch);
    table.emplace(kSend, &fetch_send);
    table.emplace(kReadBody, &fetch_read_body);
    table.emplace(kCancel, [](PluginCall& call) { cancel(call, &PageHttpClient::cancel, kCancel); });
    table.emplace(kCancelBody, [](PluginCall& call) { cancel(call, &PageHttpClient::cancel_body, kCancelBody); });
}

}  // namespace tavro::shell
