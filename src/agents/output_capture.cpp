/*
 * Drains the piped output streams of a child process into the log, one coroutine per stream. Bytes
 * go from the read buffer through a LineFramer, which yields finished lines, then through
 * redaction, then to the logger. Along the way the coroutine updates its ChannelHealth, and
 * collect_output_channel_anomalies reads the same atomics to see whether a stream ended early or
 * sits on a partial line. Redaction draws on a process-wide snapshot of secret environment values,
 * guarded by a shared mutex and rebuilt once it is a second old. The final lines go out before the
 * stream is marked ended, because emitting lines re-arms the anomaly report.
 */
#include "agents/output_capture.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <shared_mutex>

#include <fmt/format.h>
#include <re2/re2.h>
#include <re2/set.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/ascii.hpp"
#include "core/clock.hpp"
#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"

extern char** environ;

namespace tavro::agents {

namespace asio = boost::asio;

namespace {

log::Logger& output_capture_log() {
    static auto& logger = log::get("provider_runtime");
    return logger;
}

class SteadyMsClock final : public Clock {
public:
    std::int64_t now_ms() const override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
};

// A function-local static, so a health record may keep a reference to it for as long as it likes.
Clock const& steady_ms_clock() {
    static SteadyMsClock clock;
    return clock;
}

// One finished line: invalid UTF-8 replaced, one trailing carriage return dropped.
std::string finish_line(std::string_view bytes) {
    if (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
    // Most output is ASCII, which is valid as it stands: only other text needs the decoder.
    bool const ascii = std::ranges::all_of(bytes, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) return std::string(bytes);
    return unicode::to_valid_utf8(bytes);
}

void replace_all(std::string& text, std::string_view needle, std::string_view replacement) {
    // An empty needle matches at every position without advancing, so the loop would never end. An
    // empty token is therefore simply a no-op.
    if (needle.empty()) return;
    std::string out;
    std::size_t from = 0;
    while (true) {
        auto const at = text.find(needle, from);
        if (at == std::string::npos) break;
        out.append(text, from, at - from);
        out.append(replacement);
        from = at + needle.size();
    }
    // Each match moves from past a non-empty needle, so zero here means nothing matched and the
    // text stays untouched.
    if (from == 0) return;
    out.append(text, from, std::string::npos);
    text = std::move(out);
}

bool is_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// "tavro_", then a run of key characters holding an underscore that is neither its first nor its
// last character: the whole run goes (greedy, case-sensitive, no word boundaries).
std::string redact_vendor_keys(std::string const& text) {
    constexpr std::string_view prefix = "tavro_";
    std::string out;
    std::size_t copied = 0;
    std::size_t at = text.find(prefix);
    while (at != std::string::npos) {
        std::size_t const run_start = at + prefix.size();
        std::size_t run_end = run_start;
        while (run_end < text.size() && is_key_char(text[run_end]))
            ++run_end;
        bool inner_underscore = false;
        // Both ends of the run are skipped: "tavro_ab_cd" has the run "ab_cd" and is redacted,
        // while "tavro_abc", "tavro__abc" and "tavro_abc_" stay as they are.
        for (std::size_t i = run_start + 1; i + 1 < run_end; ++i) {
            if (text[i] == '_') {
                inner_underscore = true;
                break;
            }
        }
        if (inner_underscore) {
            out.append(text, copied, at - copied);
            out.append("[REDACTED]");
            copied = run_end;
            at = text.find(prefix, run_end);
        } else {
            at = text.find(prefix, at + 1);
        }
    }
    if (copied == 0) return text;
    out.append(text, copied, std::string::npos);
    return out;
}

// Every secret value as one literal set, so a line is searched once for all of them.
std::shared_ptr<re2::RE2::Set const> compile_secret_set(std::vector<std::string> const& values) {
    // Null stands for an empty list as well as for a failed build, so the caller has to look at
    // the list itself to tell them apart.
    if (values.empty()) return nullptr;
    re2::RE2::Options options;
    options.set_literal(true);
    options.set_encoding(re2::RE2::Options::EncodingLatin1);  // byte for byte, as the text search is
    options.set_log_errors(false);
    auto set = std::make_shared<re2::RE2::Set>(options, re2::RE2::UNANCHORED);
    for (auto const& value : values) {
        if (set->Add(value, nullptr) < 0) return nullptr;
    }
    if (!set->Compile()) return nullptr;
    return set;
}

// The lock guards the other three fields. The vector and the set are replaced whole and never
// edited in place, so a caller that copied the pointers can go on using them while another thread
// installs newer ones.
struct SecretSnapshot {
    std::shared_mutex lock;
    std::optional<std::chrono::steady_clock::time_point> taken;
    std::shared_ptr<std::vector<std::string> const> values;
    std::shared_ptr<re2::RE2::Set const> set;  // null: none, or it could not be built
};

SecretSnapshot& secret_snapshot() {
    static SecretSnapshot snapshot;
    return snapshot;
}

char const* stream_name(bool is_stderr) { return is_stderr ? "stderr" : "stdout"; }

// Runs once per stream, as the reader's last step. The same end is logged as an error or as mere
// information depending on whether the supervisor had already announced the close.
void end_of_stream(bool is_stderr, ChannelHealth& channel, ChildOutputHealth const& health, std::string reason) {
    channel.ended.store(true);
    channel.set_end_reason(reason);
    auto const level = health.close_expected.load() ? log::Level::Info : log::Level::Error;
    output_capture_log().log(level, "[ProviderRuntime {}] Output capture ended ({}) after {} lines",
                             stream_name(is_stderr), reason, channel.lines_emitted.load());
}

// Stamps the time only when the held count goes from zero to non-zero, so further reads that
// lengthen a held line do not restart its age.
void publish_held_line(ChannelHealth& channel, LineFramer const& framer, ChildOutputHealth const& health) {
    auto const held = static_cast<std::uint64_t>(framer.held_bytes());
    auto const before = channel.pending_bytes.exchange(held);
    if (held == 0) {
        channel.pending_since_ms.store(0);
    } else if (before == 0) {
        channel.pending_since_ms.store(health.elapsed_ms());
    }
}

// Token and health are taken by value because the coroutine is detached and outlives its caller;
// the channel reference below stays valid through the shared health record.
asio::awaitable<void> drain_child_channel(UniqueFd fd, bool is_stderr, std::string token,
                                          std::shared_ptr<ChildOutputHealth> health) {
    auto executor = co_await asio::this_coro::executor;
    ChannelHealth& channel = is_stderr ? health->stderr_health : health->stdout_health;
    // The descriptor takes over the handle that fd gives up and closes it when the coroutine ends.
    asio::posix::stream_descriptor stream(executor, fd.release());
    LineFramer framer;
    std::vector<std::string> lines;
    std::string buffer(kOutputReadChunk, '\0');
    std::string reason;
    while (true) {
        // as_tuple turns a failed read into a value instead of an exception, so the flush and the
        // end-of-stream record below also happen after an error.
        auto read = stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        auto [error, count] = co_await std::move(read);
        if (error || count == 0) {
            // The child may exit without a last line break; what is still held, or the count of a
            // line being discarded, is turned into a line here.
            if (framer.holds_something()) framer.end_line(lines);
            emit_channel_lines(is_stderr, lines, *health, token);
            channel.pending_bytes.store(0);
            channel.pending_since_ms.store(0);
            reason = (error && error != asio::error::eof) ? fmt::format("read error: {}", error.message()) : "EOF";
            break;
        }
        framer.feed(std::string_view(buffer.data(), count), lines);
        emit_channel_lines(is_stderr, lines, *health, token);
        publish_held_line(channel, framer, *health);
    }
    end_of_stream(is_stderr, channel, *health, std::move(reason));
}

}  // namespace

std::optional<std::string> ChannelHealth::end_reason() const {
    std::lock_guard guard(m_lock);
    return m_end_reason;
}

void ChannelHealth::set_end_reason(std::string reason) {
    std::lock_guard guard(m_lock);
    m_end_reason = std::move(reason);
}

ChildOutputHealth::ChildOutputHealth(Clock const& clock) : m_clock(clock), m_started_ms(clock.now_ms()) {}
ChildOutputHealth::ChildOutputHealth() : ChildOutputHealth(steady_ms_clock()) {}

std::uint64_t ChildOutputHealth::elapsed_ms() const {
    auto const elapsed = m_clock.now_ms() - m_started_ms;
    // A clock that steps back would give a negative difference, which as an unsigned number would
    // look like an enormous age.
    return elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
}

void LineFramer::absorb(std::string_view bytes, std::vector<std::string>& lines) {
    if (bytes.empty()) return;
    if (m_discarding) {
        m_dropped += bytes.size();
        // Counts from the last marker, not per call. With 464 bytes dropped at the cut and full
        // reads of 16,384 after it, the fourth read brings the total to 66,000 and writes the
        // first marker.
        if (m_dropped - m_last_reported > 65'535) {
            m_last_reported = m_dropped;
            lines.push_back(fmt::format("\u2026[still discarding an oversized line: {} bytes dropped]", m_dropped));
        }
        return;
    }
    // The buffer stays shorter than the bound between calls, so room is at least 1 and the
    // subtraction cannot wrap. With 65,000 bytes held and 1,000 arriving, room is 536: those
    // complete the cut line and the other 464 start the dropped count.
    std::size_t const room = kOutputLineBound - m_buffer.size();
    if (bytes.size() < room) {
        m_buffer.append(bytes);
        return;
    }
    m_buffer.append(bytes.substr(0, room));
    // The cut may fall inside a multi-byte character; finish_line makes the piece valid UTF-8
    // before it is formatted.
    auto text = finish_line(m_buffer);
    m_buffer.clear();
    lines.push_back(fmt::format("{} \u2026[truncated at {} bytes, resynchronising]", text, kOutputLineBound));
    m_discarding = true;
    m_dropped = bytes.size() - room;
}

void LineFramer::end_line(std::vector<std::string>& lines) {
    if (m_discarding) {
        lines.push_back(fmt::format("\u2026[dropped {} bytes before the next line break]", m_dropped));
        m_discarding = false;
        m_buffer.clear();
        m_dropped = 0;
        m_last_reported = 0;
        return;
    }
    // An empty buffer still yields a line, so blank lines of the child appear in the log and in
    // its count.
    lines.push_back(finish_line(m_buffer));
    m_buffer.clear();
}

// For "ab\r\ncd" this finishes "ab" and keeps "cd" for the next read. Line breaks need not line up
// with read boundaries, since the framer carries its state across calls.
void LineFramer::feed(std::string_view bytes, std::vector<std::string>& lines) {
    while (true) {
        auto const feed_at = bytes.find('\n');
        if (feed_at == std::string_view::npos) break;
        absorb(bytes.substr(0, feed_at), lines);
        end_line(lines);
        bytes.remove_prefix(feed_at + 1);
    }
    absorb(bytes, lines);
}

// Only the start and the end of the name count: TAVRO_API_KEY and TAVRO_MONKEY both match,
// TAVRO_KEY_PATH does not.
bool is_tavro_secret_env_name(std::string_view name) {
    auto const lower = ascii_lower(name);
    std::string_view const view = lower;
    return view.size() >= 6 && view.starts_with("tavro_") &&
           (view.ends_with("key") || view.ends_with("token") || view.ends_with("secret"));
}

namespace {

struct Secrets {
    std::shared_ptr<std::vector<std::string> const> values;
    std::shared_ptr<re2::RE2::Set const> set;
};

Secrets current_secrets() {
    auto& snapshot = secret_snapshot();
    auto const now = std::chrono::steady_clock::now();
    {
        // Readers within the same second share the lock and copy both pointers under it, so the
        // list and the set belong to the same rebuild.
        std::shared_lock guard(snapshot.lock);
        if (snapshot.taken.has_value() && now - *snapshot.taken < std::chrono::seconds(1)) {
            return {snapshot.values, snapshot.set};
        }
    }
    // The rebuild runs without the lock, so other readers are not held up by the scan. Two threads
    // may rebuild at once; the later one to store simply replaces the other's result.
    auto values = std::make_shared<std::vector<std::string>>();
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view const text = *entry;
        auto const equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        auto const name = unicode::to_valid_utf8(text.substr(0, equals));
        if (!is_tavro_secret_env_name(name)) continue;
        // Lines are also turned into valid UTF-8 before redaction, so the value must take the same
        // form to be found in them.
        auto value = unicode::to_valid_utf8(text.substr(equals + 1));
        if (!value.empty()) values->push_back(std::move(value));
    }
    auto set = compile_secret_set(*values);
    std::unique_lock guard(snapshot.lock);
    snapshot.taken = now;
    snapshot.values = std::move(values);
    snapshot.set = std::move(set);
    return {snapshot.values, snapshot.set};
}

}  // namespace

std::shared_ptr<std::vector<std::string> const> provider_secret_env_snapshot() { return current_secrets().values; }

#ifdef TAVRO_TEST_BUILD
void reset_secret_snapshot_for_testing() {
    auto& snapshot = secret_snapshot();
    std::unique_lock guard(snapshot.lock);
    // Freshness is judged by this time stamp alone, so clearing it is enough to force a rebuild.
    snapshot.taken.reset();
}
#endif

std::string redact_provider_child_output(std::string_view line, std::string_view token) {
    std::string text(line);
    auto const [secrets, set] = current_secrets();
    // Replacing one value can only create a match for a later one once something was replaced,
    // so a line holding none of them is left as the value-by-value pass would leave it.
    re2::RE2::Set::ErrorInfo error{};
    // A missing set or a search that failed counts as a possible hit: the slower pass over the
    // values then decides, rather than the line going out unsearched.
    bool const any_secret = !secrets->empty() && (set == nullptr || set->Match(line, nullptr, &error) ||
                                                  error.kind != re2::RE2::Set::kNoError);
    if (any_secret) {
        for (auto const& secret : *secrets)
            replace_all(text, secret, "[REDACTED]");
    }
    replace_all(text, token, "[REDACTED]");
    // This pass works by pattern, so it also covers keys that are neither in the environment nor
    // equal to the token.
    return redact_vendor_keys(text);
}

void emit_channel_lines(bool is_stderr, std::vector<std::string>& lines, ChildOutputHealth& health,
                        std::string_view token) {
    if (lines.empty()) return;
    ChannelHealth& channel = is_stderr ? health.stderr_health : health.stdout_health;
    for (auto const& line : lines) {
        auto const redacted = redact_provider_child_output(line, token);
        if (is_stderr) {
            output_capture_log().warn("[ProviderRuntime stderr] {}", redacted);
        } else {
            output_capture_log().info("[ProviderRuntime stdout] {}", redacted);
        }
        channel.lines_emitted.fetch_add(1);
    }
    // The reader hands in the same vector after each read; lines left in it would be logged again.
    lines.clear();
    // Fresh output ends the earlier anomaly, so a later stall on this channel is reported anew.
    channel.anomaly_reported.store(false);
}

// Meant to be polled. Each channel gives at most one message per call, and its flag then keeps it
// quiet until new lines are emitted; an ended channel emits none, so its end is told once.
std::vector<std::string> collect_output_channel_anomalies(ChildOutputHealth& health) {
    std::vector<std::string> messages;
    if (health.close_expected.load()) return messages;
    for (bool const is_stderr : {false, true}) {
        ChannelHealth& channel = is_stderr ? health.stderr_health : health.stdout_health;
        if (channel.anomaly_reported.load()) continue;
        if (channel.ended.load()) {
            channel.anomaly_reported.store(true);
            messages.push_back(fmt::format(
                "{} capture ended ({}) while the runtime child is still alive; diagnostics from this channel are "
                "being lost",
                stream_name(is_stderr), channel.end_reason().value_or("unknown")));
            continue;
        }
        auto const pending = channel.pending_bytes.load();
        if (pending == 0) continue;
        auto const now = health.elapsed_ms();
        auto const since = channel.pending_since_ms.load();
        // The reader may stamp a new time between the two loads, leaving since ahead of now; the
        // unsigned difference would then wrap.
        auto const age = now > since ? now - since : 0;
        // The first age to count is 60,000 ms. An age of 61,500 is reported as 61s.
        if (age > kHeldLineAnomalyMs) {
            channel.anomaly_reported.store(true);
            messages.push_back(fmt::format("{} has held {} bytes of an unterminated line for {}s",
                                           stream_name(is_stderr), pending, age / 1000));
        }
    }
    return messages;
}

std::shared_ptr<ChildOutputHealth> pipe_child_output(asio::any_io_executor const& executor, Process& child,
                                                     std::string token) {
    return pipe_child_output(executor, child, std::move(token), steady_ms_clock());
}

// A stream that was not piped gets no reader, and its record stays at zero and not ended, which
// raises no anomaly.
std::shared_ptr<ChildOutputHealth> pipe_child_output(asio::any_io_executor const& executor, Process& child,
                                                     std::string token, Clock const& clock) {
    auto health = std::make_shared<ChildOutputHealth>(clock);
    if (auto out = child.take_stdout()) {
        // The token is copied here and moved only into the second reader; moving it here would
        // leave the stderr reader without it.
        spawn_detached(executor, drain_child_channel(std::move(out), false, token, health), "runtime stdout reader");
    }
    if (auto err = child.take_stderr()) {
        spawn_detached(executor, drain_child_channel(std::move(err), true, std::move(token), health),
                       "runtime stderr reader");
    }
    return health;
}

}  // namespace tavro::agents
