// The meetings area's vendor requests end when the service stops answering: a completion (notes,
// dictation clean-up) and the notes service's publish and rename, each against a reply the stand-in
// holds after or before its head and against a port that takes the connection and never answers,
// under short limits; the real limits once.
#include "meetings/request_limits.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include <fmt/format.h>

#include "erasure/erasure_test_support.hpp"
#include "meetings/completion.hpp"
#include "meetings/models_completion.hpp"
#include "meetings/notes_client.hpp"

namespace tavro::meetings {
namespace {

using support::Reply;
using Answer = support::VendorStandIn::ChatAnswer;

constexpr RequestLimits kShortLimits{.connect_ms = 500, .read_ms = 300, .total_ms = 1'500};
constexpr char kRenamedNote[] = "0f0e0d0c-0b0a-4908-8706-050403020100";

// A loopback port whose connections the kernel completes into the backlog and nobody ever reads or
// answers: a server that accepted and went silent.
class SilentPort {
public:
    SilentPort() {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(m_fd, 16) == 0 &&
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            m_port = ntohs(address.sin_port);
        }
    }
    ~SilentPort() { ::close(m_fd); }
    SilentPort(SilentPort const&) = delete;
    SilentPort& operator=(SilentPort const&) = delete;
    std::string origin() const { return fmt::format("http://127.0.0.1:{}", m_port); }
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

class MeetingRequestLimits : public erasure::test::ErasureTest {
protected:
    // A 200 head, then a body that waits for the gate.
    static Answer held_body() {
        Answer answer;
        answer.headers = {{"Content-Type", "application/json"}};
        answer.then("{").gate().then("}");
        return answer;
    }
    std::string complete_at(std::string const& origin) {
        auto answer = app->run(complete_via_tavro_models(app->app(), "anthropic/claude-haiku-4.5", "the prompt",
                                                         std::nullopt, ana.id, origin, kShortLimits));
        return answer ? "answered: " + *answer : answer.error().message;
    }
    // The dictation clean-up's path: the completer with its vendor fallback (no local agent here).
    std::string clean_up_at(std::string const& origin) {
        ModelCompleter completer(
            CompletionOptions{.timings = {}, .vendor_api_base = origin, .vendor_limits = kShortLimits});
        auto answer = app->run(completer.complete(
            app->app(), CompletionRequest{.model = "auto", .prompt = "um so yes", .system_prompt = std::nullopt},
            ana.id));
        return answer ? "answered: " + *answer : answer.error().message;
    }
    NotesClientOptions notes_at(std::string const& origin) {
        NotesClientOptions options{.api_base = origin, .timers = &steady_timers()};
        options.waits.clear();
        options.limits = kShortLimits;
        return options;
    }
    std::string publish_at(std::string const& origin) {
        auto published = app->run(publish_meeting_notes(app->app(), ana.id, "Weekly", "content", notes_at(origin)));
        return published ? "published: " + *published : published.error().into_message();
    }
    std::string retitle_at(std::string const& origin) {
        auto renamed =
            app->run(update_meeting_note_title(app->app(), ana.id, kRenamedNote, "Renamed", notes_at(origin)));
        return renamed ? "renamed" : renamed.error().into_message();
    }
};

TEST_F(MeetingRequestLimits, EachRequestEndsWithItsTimeoutWhenTheServiceGoesSilent) {
    SilentPort silent;
    auto const notes_path = std::string(support::VendorStandIn::kNotesPath);
    vendor->script("POST", notes_path, Reply::hold());
    vendor->script("PATCH", notes_path + "/" + kRenamedNote, Reply::hold());

    struct Case {
        char const* name;
        std::function<void()> arrange;
        std::function<std::string()> call;
    } const cases[] = {
        // The head, then nothing: the read limit ends it.
        {"completion, body held", [&] { vendor->queue_chat_answer(held_body()); },
         [&] { return complete_at(vendor->origin()); }},
        {"completion, silent port", [] {}, [&] { return complete_at(silent.origin()); }},
        {"clean-up, body held", [&] { vendor->queue_chat_answer(held_body()); },
         [&] { return clean_up_at(vendor->origin()); }},
        {"clean-up, silent port", [] {}, [&] { return clean_up_at(silent.origin()); }},
        // No head at all.
        {"notes publish, reply held", [] {}, [&] { return publish_at(vendor->origin()); }},
        {"notes publish, silent port", [] {}, [&] { return publish_at(silent.origin()); }},
        {"notes rename, reply held", [] {}, [&] { return retitle_at(vendor->origin()); }},
        {"notes rename, silent port", [] {}, [&] { return retitle_at(silent.origin()); }},
    };
    for (auto const& item : cases) {
        item.arrange();
        auto const outcome = item.call();
        EXPECT_NE(outcome.find("operation timed out"), std::string::npos) << item.name << ": " << outcome;
        vendor->open_chat_gate();
    }
}

TEST_F(MeetingRequestLimits, AReplyThatNeverEndsItsBodyEndsAtTheTotalLimit) {
    // A byte every 100 ms keeps the read limit from ever running out.
    auto trickle = Answer::whole(200, "{", "application/json");
    for (int i = 0; i < 60; ++i)
        trickle.pause(std::chrono::milliseconds(100)).then(" ");
    vendor->queue_chat_answer(std::move(trickle));
    EXPECT_NE(complete_at(vendor->origin()).find("operation timed out"), std::string::npos);
}

TEST(MeetingRequestLimitValues, AreTheOnesTheServicesAreGiven) {
    EXPECT_EQ(kCompletionRequestLimits.connect_ms, 10'000);
    EXPECT_EQ(kCompletionRequestLimits.read_ms, 120'000);
    EXPECT_EQ(kCompletionRequestLimits.total_ms, 180'000);
    EXPECT_EQ(kNotesRequestLimits.connect_ms, 10'000);
    EXPECT_EQ(kNotesRequestLimits.read_ms, 30'000);
    EXPECT_EQ(kNotesRequestLimits.total_ms, 60'000);
    EXPECT_EQ(CompletionOptions{}.vendor_limits.total_ms, kCompletionRequestLimits.total_ms);
    EXPECT_EQ(NotesClientOptions{}.limits.total_ms, kNotesRequestLimits.total_ms);
    http::Request request;
    kNotesRequestLimits.apply(request);
    EXPECT_EQ(request.connect_timeout_ms, 10'000);
    EXPECT_EQ(request.read_timeout_ms, 30'000);
    EXPECT_EQ(request.timeout_ms, 60'000);
}

}  // namespace
}  // namespace tavro::meetings
