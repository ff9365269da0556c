/*
 * Carries out HTTP requests for pages in steps the caller drives by handle: register a request,
 * send it, read its body chunk by chunk, or cancel. fetch checks and stores the request, send
 * follows redirects in a separate task and turns the answer into an open body, and read_body draws
 * from that body. Two maps under one mutex hold the live handles. The mutex is released before
 * every wait, so send and read_body look their handle up again afterwards and take a missing one
 * as a cancel. The functions at the end translate between JSON and these types.
 */
#include "shell/page_http.hpp"
#include "shell/page_urls.hpp"
#include "shell/plugin_args.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/curl.hpp"
#include "core/encoding.hpp"
#include "core/runtime.hpp"

namespace tavro::shell {

namespace asio = boost::asio;

// Stays in the map while it is being sent, so that cancel and release_page can still find it and
// its task.
struct PageHttpClient::PendingRequest {
    enum class Stage { Waiting, Sending };

    // `url` is declared before `config`, so it is copied from `c` before `c` is moved from. It
    // remains for error messages after send has given the config away.
    PendingRequest(PageFetchConfig c, std::string p) : url(c.url), page(std::move(p)), config(std::move(c)) {}

    std::string url;
    std::string page;
    PageFetchConfig config;  // handed to the send task
    Stage stage = Stage::Waiting;
    TaskHandle task;
};

struct PageHttpClient::OpenBody {
    OpenBody(http::ResponseStream s, std::string u, std::string p)
        : stream(std::move(s)), url(std::move(u)), page(std::move(p)) {}

    http::ResponseStream stream;
    std::string url;
    std::string page;
    // Either empty or with held_at below its size, so a non-empty `held` means there is something
    // to hand out without reading the stream.
    std::string held;  // arrived beyond the last chunk handed out, from held_at on
    std::size_t held_at = 0;
    // Guarded by the client's mutex; allows one read of the stream at a time.
    bool reading = false;
    TaskHandle task;
    Result<std::optional<std::string>> outcome = std::nullopt;  // written by the read task
};

namespace {

void erase_headers(http::Headers& headers, std::initializer_list<std::string_view> names) {
    std::erase_if(headers, [&](http::Header const& header) {
        return std::any_of(names.begin(), names.end(),
                           [&](std::string_view name) { return ascii_iequals(header.name, name); });
    });
}

// Returns nothing when the response is to be delivered as it is: for a status outside the list,
// such as 304, and for a redirect with a missing or empty Location.
std::optional<std::string> redirect_location(http::ResponseHead const& head) {
    constexpr std::array kRedirects{301, 302, 303, 307, 308};
    if (std::find(kRedirects.begin(), kRedirects.end(), head.status) == kRedirects.end()) return std::nullopt;
    auto const location = head.header("Location");
    if (!location || location->empty()) return std::nullopt;
    return std::string(*location);
}

// The next hop's request, as browsers make it.
void rewrite_for_redirect(http::Request& request, int status, std::string next_url) {
    // A 303 turns everything but GET and HEAD into GET, while 301 and 302 do so only for POST. A
    // PUT answered with 302 therefore stays a PUT with its body, and 307 and 308 change nothing.
    bool const becomes_get = status == 303 ? request.method != "GET" && request.method != "HEAD"
                                           : (status == 301 || status == 302) && request.method == "POST";
    if (becomes_get) {
        request.method = "GET";
        request.body.clear();
        // These headers describe the body that was just dropped.
        erase_headers(request.headers,
                      {"Content-Type", "Content-Length", "Content-Encoding", "Content-Language", "Content-Location"});
    }
    // Credentials meant for one origin must not travel to whatever it redirects to.
    if (origin_of(request.url) != origin_of(next_url)) {
        erase_headers(request.headers, {"Authorization", "Proxy-Authorization", "Cookie"});
    }
    request.url = std::move(next_url);
}

struct Opened {
    http::ResponseStream stream;
    std::string url;
};

// Shared between send and its task, so the task has a valid place to write to whichever of them
// ends first.
struct SendOutcome {
    // Stays so when the task is stopped between two awaits.
    Result<Opened> result = fail(ErrorKind::Cancelled, "cancelled");
};

Error cancelled_error(std::string_view url) {
    return Error{fmt::format("request to {} was cancelled", url), ErrorKind::Cancelled, std::nullopt};
}

Error redirect_error(std::string_view url, std::string_view what) {
    return Error{fmt::format("error following redirect for url ({}): {}", url, what), ErrorKind::Network, std::nullopt};
}

// Everything comes in by value or shared pointer, because the coroutine runs on after the call
// that created it has returned.
asio::awaitable<void> open_following_redirects(std::shared_ptr<http::HttpClient> client, ScopeView scopes,
                                               PageFetchConfig config, std::shared_ptr<SendOutcome> out) {
    std::uint32_t const limit = config.max_redirections.value_or(kDefaultMaxRedirections);
    http::Request request;
    request.method = std::move(config.method);
    request.url = std::move(config.url);
    request.headers = std::move(config.headers);
    request.body = std::move(config.body);
    request.connect_timeout_ms = config.connect_timeout_ms;
    // The client must hand redirects back, since each hop has to pass the scope check and the
    // header rules here.
    request.redirects = http::Redirects::DoNotFollow;
    for (std::uint32_t hops = 0;; ++hops) {
        // Runs for every hop, so a permitted URL cannot lead the request to one outside the
        // scopes.
        if (!scopes.admits(request.url)) {
            out->result = fail(ErrorKind::Unauthorized, url_not_allowed_message(request.url));
            co_return;
        }
        // A copy: the request is the template of the next hop.
        auto opened = co_await client->open(request);
        if (!opened) {
            out->result = fail(std::move(opened).error());
            co_return;
        }
        auto location = redirect_location(opened->head());
        // A limit of 0 delivers the redirect response itself and is not an error.
        if (!location || limit == 0) {
            out->result = Opened{std::move(*opened), request.url};
            co_return;
        }
        // `hops` counts the redirects already followed. With a limit of 2, the third request may
        // still answer, but if it redirects as well the fetch fails.
        if (hops == limit) {
            out->result = fail(redirect_error(request.url, "too many redirects"));
            co_return;
        }
        // Location may be relative, so it is resolved against the URL of this hop and not the
        // first one.
        auto next = resolve_location(request.url, *location);
        if (!next) {
            out->result = fail(redirect_error(request.url, "invalid redirect location"));
            co_return;
        }
        rewrite_for_redirect(request, opened->head().status, std::move(*next));
        // The redirect's own body is not wanted: dropping its stream closes that connection.
    }
}

asio::awaitable<void> read_next_chunk(std::shared_ptr<PageHttpClient::OpenBody> body) {
    auto chunk = co_await body->stream.next_chunk();
    // Written without the mutex: read_body sets `outcome` before the task starts and reads it only
    // after waiting for the task.
    body->outcome = std::move(chunk);
}

// A large arrival is handed out a piece at a time from where the last one ended, so each byte is
// copied once however big the arrival.
std::string take_chunk(std::string& bytes, PageHttpClient::OpenBody& body) {
    // A chunk that fits is passed on whole and leaves `held` empty. For a larger one held_at
    // starts below the size, as `held` requires.
    if (bytes.size() <= kMaxBodyChunkBytes) return std::move(bytes);
    std::string piece(bytes, 0, kMaxBodyChunkBytes);
    body.held = std::move(bytes);
    body.held_at = kMaxBodyChunkBytes;
    return piece;
}

// With a limit of K bytes and an arrival of 2.5 K, take_chunk gives the first K, and two calls
// here give K and then 0.5 K. The last call empties `held`, so the next read goes back to the
// stream.
std::string take_held(PageHttpClient::OpenBody& body) {
    std::string piece(body.held, body.held_at, kMaxBodyChunkBytes);
    body.held_at += piece.size();
    if (body.held_at == body.held.size()) {
        body.held.clear();
        body.held_at = 0;
    }
    return piece;
}

Error unknown_request(PageHttpHandle rid) {
    return Error{fmt::format("no HTTP request with id {}", rid), ErrorKind::NotFound, std::nullopt};
}

Error unknown_body(PageHttpHandle rid) {
    return Error{fmt::format("no HTTP response body with id {}", rid), ErrorKind::NotFound, std::nullopt};
}

constexpr std::string_view kFetch = "plugin:http|fetch";

}  // namespace

Result<std::unique_ptr<PageHttpClient>> PageHttpClient::create(asio::any_io_executor const& executor) {
    auto client = TRY(http::HttpClient::create(executor));
    return std::unique_ptr<PageHttpClient>(new PageHttpClient(executor, std::move(client)));
}

PageHttpClient::PageHttpClient(asio::any_io_executor executor, std::shared_ptr<http::HttpClient> client)
    : m_executor(std::move(executor)), m_client(std::move(client)) {}

PageHttpClient::~PageHttpClient() {
    std::lock_guard lock(m_mutex);
    for (auto const& [rid, request] : m_requests)
        request->task.cancel();
    for (auto const& [rid, body] : m_bodies)
        body->task.cancel();
}

// Nothing is sent yet. The scopes see the canonical form and that form is what gets stored, so the
// URL checked is the URL requested; the error quotes the text the page gave.
Result<PageHttpHandle> PageHttpClient::fetch(ScopeView const& scopes, PageFetchConfig config, std::string_view page) {
    auto canonical = canonical_url(config.url);
    if (!canonical || !scopes.admits(*canonical))
        return fail(ErrorKind::Unauthorized, url_not_allowed_message(config.url));
    config.url = std::move(*canonical);
    std::lock_guard lock(m_mutex);
    // Requests and bodies draw on one counter, so a request's handle is not given to a body as
    // well.
    auto const rid = ++m_last_handle;
    m_requests.emplace(rid, std::make_shared<PendingRequest>(std::move(config), std::string(page)));
    return rid;
}

// Answers once the response head is there; the body stays open under a new handle. A handle can be
// sent once: a second call gets Busy while the first runs and NotFound after it.
asio::awaitable<Result<PageFetchResponse>> PageHttpClient::send(ScopeView scopes, PageHttpHandle rid) {
    auto outcome = std::make_shared<SendOutcome>();
    std::shared_ptr<PendingRequest> entry;
    TaskHandle task;
    {
        std::lock_guard lock(m_mutex);
        auto const found = m_requests.find(rid);
        if (found == m_requests.end()) co_return fail(unknown_request(rid));
        entry = found->second;
        if (entry->stage == PendingRequest::Stage::Sending)
            co_return fail(ErrorKind::Busy, fmt::format("HTTP request {} is already being sent", rid));
        // Set before the lock is released, so a second send cannot take the config that is moved
        // out below.
        entry->stage = PendingRequest::Stage::Sending;
        // Started under the lock, so a cancel that finds the request also finds its task.
        entry->task = spawn_cancellable(
            m_executor, open_following_redirects(m_client, std::move(scopes), std::move(entry->config), outcome),
            "page HTTP request");
        task = entry->task;
    }
    // Waits on a copy of the handle with the mutex free; cancel needs that mutex to stop the task.
    co_await task.wait();

    std::lock_guard lock(m_mutex);
    auto const found = m_requests.find(rid);
    // A cancel wins even over an answer that had already arrived.
    if (found == m_requests.end() || found->second != entry) co_return fail(cancelled_error(entry->url));
    // The request handle is used up whether the request succeeded or failed.
    m_requests.erase(found);
    if (!outcome->result) co_return fail(std::move(outcome->result).error());
    auto& opened = *outcome->result;
    // Status, headers and URL are copied here because the stream and the URL are moved into the
    // body entry next.
    PageFetchResponse response{opened.stream.head().status, opened.stream.head().reason, opened.url,
                               opened.stream.head().headers, ++m_last_handle};
    m_bodies.emplace(response.body,
                     std::make_shared<OpenBody>(std::move(opened.stream), std::move(opened.url), entry->page));
    co_return response;
}

// Returns a chunk, or nullopt once at the end of the body. The end and a read error both remove
// the handle, so a further read answers NotFound.
asio::awaitable<Result<std::optional<std::string>>> PageHttpClient::read_body(PageHttpHandle rid) {
    std::shared_ptr<OpenBody> entry;
    TaskHandle task;
    {
        std::lock_guard lock(m_mutex);
        auto const found = m_bodies.find(rid);
        if (found == m_bodies.end()) co_return fail(unknown_body(rid));
        entry = found->second;
        if (entry->reading)
            co_return fail(ErrorKind::Busy, fmt::format("HTTP response body {} is already being read", rid));
        // Left-over bytes are served without a task, and before the stream is read again, which
        // keeps the bytes in order.
        if (!entry->held.empty()) co_return take_held(*entry);
        entry->reading = true;
        // Stands as the answer if the task is stopped before it writes a chunk.
        entry->outcome = fail(cancelled_error(entry->url));
        entry->task = spawn_cancellable(m_executor, read_next_chunk(entry), "page HTTP body");
        task = entry->task;
    }
    co_await task.wait();

    std::lock_guard lock(m_mutex);
    auto const found = m_bodies.find(rid);
    // cancel_body or release_page removed the body during the wait; a chunk that arrived in the
    // meantime is discarded.
    if (found == m_bodies.end() || found->second != entry) co_return fail(cancelled_error(entry->url));
    entry->reading = false;
    auto outcome = std::move(entry->outcome);
    if (!outcome || !*outcome) {
        m_bodies.erase(found);
        co_return outcome;
    }
    co_return take_chunk(**outcome, *entry);
}

// Works for a request that is waiting or being sent. Removing the entry is what makes a running
// send report the cancel; stopping the task only ends its wait sooner. After send has answered,
// the handle is unknown here and cancel_body applies to the response.
Result<void> PageHttpClient::cancel(PageHttpHandle rid) {
    TaskHandle task;
    {
        std::lock_guard lock(m_mutex);
        auto const found = m_requests.find(rid);
        if (found == m_requests.end()) return fail(unknown_request(rid));
        task = found->second->task;
        m_requests.erase(found);
    }
    task.cancel();
    return {};
}

// During a read, the task and read_body hold references of their own, so the stream lives until
// they let go.
Result<void> PageHttpClient::cancel_body(PageHttpHandle rid) {
    std::shared_ptr<OpenBody> dropped;
    {
        std::lock_guard lock(m_mutex);
        auto const found = m_bodies.find(rid);
        if (found == m_bodies.end()) return fail(unknown_body(rid));
        dropped = std::move(found->second);
        m_bodies.erase(found);
    }
    // Without a read in progress this is the last reference: the stream goes and its connection with it.
    dropped->task.cancel();
    return {};
}

// Drops everything the page still has open. The result counts requests and bodies together,
// including those with no task running: one waiting request and two idle bodies give 3.
std::size_t PageHttpClient::release_page(std::string_view page) {
    std::vector<TaskHandle> tasks;
    // Dropped outside the lock: the last reference to a body closes its connection.
    std::vector<std::shared_ptr<OpenBody>> bodies;
    {
        std::lock_guard lock(m_mutex);
        // erase returns the next position, so the iterator advances by hand only over entries that
        // stay.
        for (auto it = m_requests.begin(); it != m_requests.end();) {
            if (it->second->page != page) {
                ++it;
                continue;
            }
            tasks.push_back(it->second->task);
            it = m_requests.erase(it);
        }
        for (auto it = m_bodies.begin(); it != m_bodies.end();) {
            if (it->second->page != page) {
                ++it;
                continue;
            }
            tasks.push_back(it->second->task);
            bodies.push_back(std::move(it->second));
            it = m_bodies.erase(it);
        }
    }
    // Cancelled after the lock is released, when the maps no longer list these handles.
    for (auto& task : tasks)
        task.cancel();
    return tasks.size();
}

std::size_t PageHttpClient::handle_count_for_testing() const {
    std::lock_guard lock(m_mutex);
    return m_requests.size() + m_bodies.size();
}

bool PageHttpClient::body_read_in_progress_for_testing(PageHttpHandle body) const {
    std::lock_guard lock(m_mutex);
    auto const found = m_bodies.find(body);
    return found != m_bodies.end() && found->second->reading;
}

// Stops at the first bad field and names it in the error. Only the URL is required; a field that
// is absent or null keeps the default of PageFetchConfig.
Result<PageFetchConfig> read_fetch_args(nlohmann::json const& args) {
    auto invalid = [](std::string_view key) { return fail(invalid_plugin_args(key, kFetch)); };
    auto const found = args.find("clientConfig");
    if (found == args.end() || !found->is_object()) return invalid("clientConfig");
    auto const& config = *found;
    auto field = [&](char const* key) -> nlohmann::json const* {
        auto const it = config.find(key);
        return it == config.end() || it->is_null() ? nullptr : &*it;
    };

    PageFetchConfig out;
    if (auto const* method = field("method")) {
        if (!method->is_string() || method->get_ref<std::string const&>().empty())
            return invalid("clientConfig.method");
        out.method = method->get<std::string>();
    }
    auto const* url = field("url");
    if (url == nullptr || !url->is_string()) return invalid("clientConfig.url");
    out.url = url->get<std::string>();
    if (auto const* headers = field("headers")) {
        if (!headers->is_array()) return invalid("clientConfig.headers");
        for (auto const& pair : *headers) {
            // Headers come as an array of [name, value] pairs, which keeps their order and lets a
            // name repeat.
            if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
                return invalid("clientConfig.headers");
            out.headers.push_back(http::Header{pair[0].get<std::string>(), pair[1].get<std::string>()});
        }
    }
    // Text is taken as its UTF-8 bytes, and an array as one byte per number: [72, 105] gives the
    // body "Hi".
    if (auto const* data = field("data")) {
        if (data->is_string()) {
            out.body = data->get<std::string>();
        } else if (data->is_array()) {
            out.body.reserve(data->size());
            for (auto const& byte : *data) {
                // Negative numbers and fractions are not unsigned integers in the parsed JSON, so
                // they fail here just as 256 does. The range is checked before the narrowing
                // below.
                if (!byte.is_number_unsigned() || byte.get<std::uint64_t>() > 255) return invalid("clientConfig.data");
                out.body.push_back(static_cast<char>(byte.get<std::uint8_t>()));
            }
        } else {
            return invalid("clientConfig.data");
        }
    }
    if (auto const* timeout = field("connectTimeout")) {
        if (!timeout->is_number_unsigned()) return invalid("clientConfig.connectTimeout");
        auto const ms = timeout->get<std::uint64_t>();
        // The setting is a signed 64-bit number, so a larger value would turn negative in the
        // cast.
        if (ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return invalid("clientConfig.connectTimeout");
        out.connect_timeout_ms = static_cast<std::int64_t>(ms);
    }
    if (auto const* limit = field("maxRedirections")) {
        if (!limit->is_number_unsigned() || limit->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
            return invalid("clientConfig.maxRedirections");
        out.max_redirections = limit->get<std::uint32_t>();
    }
    return out;
}

// `command` only goes into the error message, so several handle commands can share this reader.
Result<PageHttpHandle> read_handle_args(nlohmann::json const& args, std::string_view command) {
    auto const found = args.find("rid");
    if (found == args.end() || !found->is_number_unsigned()) return fail(invalid_plugin_args("rid", command));
    return found->get<PageHttpHandle>();
}

std::string fetch_response_json(PageFetchResponse const& response) {
    // An array of pairs and not an object, because a response may repeat a name, as with
    // Set-Cookie.
    auto headers = nlohmann::json::array();
    for (auto const& header : response.headers)
        headers.push_back({header.name, header.value});
    nlohmann::json const answer{{"status", response.status},
                                {"statusText", response.status_text},
                                {"url", response.url},
                                {"headers", std::move(headers)},
                                {"rid", response.body}};
    // Servers may send header bytes that are not UTF-8; they reach the page replaced, not as a failure.
    return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// null marks the end of the body, while an empty chunk gives an empty JSON string, so the page can
// tell them apart.
std::string body_chunk_json(std::optional<std::string> const& chunk) {
    if (!chunk) return "null";
    std::string text;
    // Base64 makes 4 characters of every 3 bytes begun, plus 2 for the quotes: 5 bytes need 8 + 2
    // = 10.
    text.reserve((chunk->size() + 2) / 3 * 4 + 2);
    text.push_back('"');
    // The Base64 alphabet has no character that JSON must escape, so the text can stand between
    // plain quotes.
    base64_append(text, *chunk);
    text.push_back('"');
    return text;
}

}  // namespace tavro::shell
