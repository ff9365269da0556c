/*
 * Runs employee file downloads end to end against two loopback servers: a link route that checks
 * the bearer and hands out a storage address, and a storage host that serves the bytes. The
 * fixture signs a profile in, grants a destination as the save dialog would, and runs the download
 * with a small size cap. Two kinds of failure are kept apart: bad input comes back as an error
 * before any request, while a refused link, a bad status or an oversized body is a successful
 * result with an outcome text. After each run the tests look at the destination folder and the
 * recorded requests, to show what was written and who was asked.
 */
#include "employees/employee_files.hpp"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/asset_grants.hpp"
#include "core/clock.hpp"
#include "core/time_format.hpp"
#include "support/profile_endpoints_stand_in.hpp"
#include "support/stand_in_server.hpp"

namespace tavro::employees {
// Named, not anonymous: the test files of this folder share one translation unit.
namespace file_download_test {

using support::ProfileVendorHarness;
using support::RecordedRequest;
using support::Reply;

// The ids here must match the "dep-1" and "file-1" that `download` passes, or the link route
// answers 404.
constexpr std::string_view kLinkPath = "/publishers/tavro-cloud/deployments/dep-1/files/file-1/downloads";

// Every byte value, many times: what a PNG or a binary artifact holds.
std::string artifact_bytes(std::size_t size) {
    // Seven is odd, so each run of 256 bytes holds every value once, and `i / 256` shifts the next
    // run by one: byte 0 is 0, byte 1 is 7, byte 256 is 1. Neighbouring blocks therefore differ,
    // and a swapped or repeated one changes the comparison. The pattern starts over after 65,536
    // bytes.
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
    return bytes;
}

// A storage host on its own loopback origin: answers every GET with the status and body it is given,
// whole (with Content-Length) or chunked.
class StorageHost {
public:
    // The handler is registered after the server has started, which the member initialiser does.
    // It reads status, body and mode under the mutex, because the test thread changes them through
    // `answer` between requests.
    StorageHost() {
        m_server->on_prefix("*", "/", [this](RecordedRequest const&) {
            std::lock_guard lock(m_mutex);
            if (m_chunked) {
                auto feed = std::make_shared<support::ChunkFeed>();
                // A body of 100,000 bytes goes out as six chunks of 16,384 and a last one of
                // 1,696. An empty body sends no chunk and just ends the feed.
                for (std::size_t at = 0; at < m_body.size(); at += 16'384)
                    feed->send(m_body.substr(at, 16'384));
                feed->end();
                return Reply::stream(feed, m_status, {{"Content-Type", "application/octet-stream"}});
            }
            return Reply::text(m_status, m_body, {{"Content-Type", "application/octet-stream"}});
        });
    }
    std::string url(std::string_view path) const { return m_server->url(path); }
    std::vector<RecordedRequest> requests() const { return m_server->requests(); }
    // Replaces the whole answer, the mode included: leaving out `chunked` goes back to a body with
    // a length. It stays in force for later requests until the next call.
    void answer(int status, std::string body, bool chunked = false) {
        std::lock_guard lock(m_mutex);
        m_status = status;
        m_body = std::move(body);
        m_chunked = chunked;
    }

private:
    std::mutex m_mutex;
    int m_status = 200;
    std::string m_body;
    bool m_chunked = false;
    // Declared last so that it is destroyed first: the handler uses the mutex and the fields
    // above, which must outlive the server.
    std::unique_ptr<support::StandInServer> m_server = support::StandInServer::start();
};

// The vendor's link route: checks the bearer, answers the link it is given (or a status).
class LinkRoute {
public:
    // The checks run in order: a wrong path or method is 404, a bearer other than the vendor's
    // current one is 401, and only then does a status set by `refuse` apply. A 403 in a test thus
    // means that the request itself was well formed and signed in.
    explicit LinkRoute(ProfileVendorHarness& h) : m_h(h) {
        m_server = support::LargeBodyServer::start([this](RecordedRequest const& request) {
            std::lock_guard lock(m_mutex);
            if (request.path != kLinkPath || request.method != "POST") return Reply::json(404, R"({"error":"no"})");
            if (request.bearer() != m_h.vendor().session().access_token) return Reply::json(401, R"({"error":"x"})");
            if (m_status != 200) return Reply::json(m_status, R"({"error":"refused"})");
            return Reply::json(200, m_reply.dump());
        });
    }
    std::string origin() const { return m_server->origin(); }
    std::vector<RecordedRequest> requests() const { return m_server->requests(); }
    // Takes JSON values rather than strings so that a test can send the wrong type, such as a
    // number for the address. It also sets the status back to 200, which undoes an earlier
    // `refuse`.
    void link(nlohmann::json url, nlohmann::json expires_at) {
        std::lock_guard lock(m_mutex);
        m_reply = {{"data", {{"url", std::move(url)}, {"expires_at", std::move(expires_at)}}}};
        m_status = 200;
    }
    void refuse(int status) {
        std::lock_guard lock(m_mutex);
        m_status = status;
    }

private:
    ProfileVendorHarness& m_h;
    std::mutex m_mutex;
    nlohmann::json m_reply;
    int m_status = 200;
    // Last member, so the server is gone before the mutex and the reply its handler reads.
    std::unique_ptr<support::LargeBodyServer> m_server;
};

class EmployeeFileDownloadTest : public testing::Test {
protected:
    // Passed to the download as its limit; small enough that the tests can send a body of exactly
    // this size and one a byte larger.
    static constexpr std::uint64_t kCap = 100'000;

    void SetUp() override {
        // The vendor's session and the stored sign-in must hold the same access token, because the
        // link route compares the bearer with the vendor's session.
        profile = h.app().create(profiles::test::account("user-1", "org-1"));
        h.vendor().set_session({.access_token = "access-0", .refresh_token = "refresh-0", .session_id = std::nullopt});
        h.sign_in(profile.id, "access-0", "refresh-0");
        // Process id and test name keep parallel runs apart. For a parameterised test GoogleTest's
        // name holds a slash, as in "Test/link_403", so the path gains a level and needs
        // `create_directories`.
        folder =
            std::filesystem::temp_directory_path() / ("tavro-downloads-" + std::to_string(::getpid()) + "-" +
                                                      testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder);
        // The default link is good for a minute on the manual clock, which does not move by
        // itself, so it cannot expire during a slow run.
        link.link(storage.url("/bucket/file-1?sig=abc"), format_rfc3339(UnixTime::from_ms(clock.now_ms() + 60'000)));
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    // A destination the save dialog returned.
    std::string chosen(std::string_view name = "report.bin") {
        auto path = (folder / name).string();
        EXPECT_TRUE(saved_destinations().allow(path));
        return path;
    }
    // An error result means the input was refused; a value can still be a failure, named by its
    // `outcome`. Tests therefore check the result first and the outcome second.
    Result<DownloadOutcome> download(std::string destination, std::string file_id = "file-1") {
        return h.run(download_employee_file(
            h.app().app(), h.client(), link.origin(), clock,
            FileDownload{profile.id, "dep-1", std::move(file_id), std::move(destination)}, kCap));
    }
    static std::string contents(std::string const& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Directory iteration has no defined order, so compare the result only when at most one name
    // is expected, or sort it first.
    std::vector<std::string> left_in_folder() const {
        std::vector<std::string> names;
        for (auto const& entry : std::filesystem::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        return names;
    }

    ProfileVendorHarness h;
    ManualClock clock{1'800'000'000'000};
    StorageHost storage;
    // Keeps a reference to the harness, so it must be declared after it.
    LinkRoute link{h};
    profiles::Profile profile;
    std::filesystem::path folder;
};

TEST_F(EmployeeFileDownloadTest, SavesTheStorageHostsBytesExactlyWithoutCredentials) {
    // Once with a Content-Length and once chunked, where the size is not announced and has to be
    // counted as it arrives. The second round writes over the first round's file.
    for (bool const chunked : {false, true}) {
        auto const bytes = artifact_bytes(kCap);  // exactly the cap passes
        storage.answer(200, bytes, chunked);
        auto const path = chosen();
        auto saved = download(path);
        ASSERT_TRUE(saved) << saved.error().message;
        EXPECT_EQ(saved->outcome, "saved");
        // Compared inside EXPECT_TRUE, so a mismatch does not print 100,000 binary bytes.
        EXPECT_TRUE(contents(path) == bytes) << "chunked " << chunked;
        EXPECT_THAT(left_in_folder(), testing::ElementsAre("report.bin")) << "no part file stays behind";
    }
    auto const fetched = storage.requests();
    ASSERT_EQ(fetched.size(), 2u);
    // The bearer belongs to the link route alone. The storage address carries its own signature in
    // the query, which has to arrive unchanged.
    EXPECT_EQ(fetched[0].header("authorization"), std::nullopt);
    EXPECT_EQ(fetched[0].header("cache-control"), "no-store");
    EXPECT_EQ(fetched[0].target, "/bucket/file-1?sig=abc");
    EXPECT_EQ(link.requests().at(0).bearer(), "access-0");
}

TEST_F(EmployeeFileDownloadTest, ADestinationServesOneDownloadOnly) {
    storage.answer(200, "first");
    auto const path = chosen();
    ASSERT_EQ(download(path)->outcome, "saved");
    // The first download used up the grant, so the same path is refused before the storage host is
    // asked again: its count stays at one.
    auto again = download(path);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "Choose where to save the file in Desktop's save dialog first.");
    EXPECT_EQ(storage.requests().size(), 1u);
}

// One row sets both servers. When the link is refused the storage status is 200, so a wrongly made
// fetch would succeed and show up in the request count.
struct FailureCase {
    std::string_view label;
    int link_status;     // 200: the link is given
    int storage_status;  // what the storage host answers
    std::string_view outcome;
    std::optional<int> status;
    bool fetched;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Failures then print the label instead of raw bytes.
void PrintTo(FailureCase const& c, std::ostream* out) { *out << c.label; }

class EmployeeFileDownloadFailure : public EmployeeFileDownloadTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(EmployeeFileDownloadFailure, AnswersTheStatusAndWritesNothing) {
    auto const& c = GetParam();
    if (c.link_status != 200) link.refuse(c.link_status);
    // The error body is text that must not end up in the chosen file; the empty folder below
    // checks that.
    storage.answer(c.storage_status, "not the file");
    auto const path = chosen();
    auto answered = download(path);
    ASSERT_TRUE(answered) << answered.error().message;
    EXPECT_EQ(answered->outcome, c.outcome);
    EXPECT_EQ(answered->status, c.status);
    EXPECT_EQ(storage.requests().size(), c.fetched ? 1u : 0u);
    EXPECT_TRUE(left_in_folder().empty());
}

// The same five statuses are tried at both steps, and each comes back unchanged as `status`. The
// labels become test names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, EmployeeFileDownloadFailure,
                         testing::Values(FailureCase{"link_403", 403, 200, "failed", 403, false},
                                         FailureCase{"link_404", 404, 200, "failed", 404, false},
                                         FailureCase{"link_409", 409, 200, "failed", 409, false},
                                         FailureCase{"link_410", 410, 200, "failed", 410, false},
                                         FailureCase{"link_429", 429, 200, "failed", 429, false},
                                         FailureCase{"storage_403", 200, 403, "failed", 403, true},
                                         FailureCase{"storage_404", 200, 404, "failed", 404, true},
                                         FailureCase{"storage_409", 200, 409, "failed", 409, true},
                                         FailureCase{"storage_410", 200, 410, "failed", 410, true},
                                         FailureCase{"storage_429", 200, 429, "failed", 429, true}),
                         [](auto const& info) { return std::string(info.param.label); });

TEST_F(EmployeeFileDownloadTest, ABodyOverTheCapIsTooLargeAndLeavesNothing) {
    for (bool const chunked : {false, true}) {
        // One byte over the limit is enough. Without a length up front, the chunked round can
        // notice the excess only after bytes have arrived, so an already started file has to be
        // removed again.
        storage.answer(200, artifact_bytes(kCap + 1), chunked);
        auto answered = download(chosen());
        ASSERT_TRUE(answered) << answered.error().message;
        EXPECT_EQ(answered->outcome, "too_large") << "chunked " << chunked;
        EXPECT_TRUE(left_in_folder().empty()) << "chunked " << chunked;
    }
}

// Null stands for the working default, so a null address or expiry cannot itself be a case here.
struct LinkCase {
    std::string_view label;
    nlohmann::json url;         // null: the storage host's
    nlohmann::json expires_at;  // null: a minute ahead
    std::string_view outcome;
};
void PrintTo(LinkCase const& c, std::ostream* out) { *out << c.label; }

class EmployeeFileDownloadLink : public EmployeeFileDownloadTest, public testing::WithParamInterface<LinkCase> {};

TEST_P(EmployeeFileDownloadLink, IsRefusedBeforeAnythingIsFetched) {
    auto const& c = GetParam();
    // The defaults are filled in here and not in the table, because the storage host's port and
    // the clock exist only once the fixture does.
    link.link(c.url.is_null() ? nlohmann::json(storage.url("/bucket/file-1")) : c.url,
              c.expires_at.is_null() ? nlohmann::json(format_rfc3339(UnixTime::from_ms(clock.now_ms() + 60'000)))
                                     : c.expires_at);
    auto answered = download(chosen());
    ASSERT_TRUE(answered) << answered.error().message;
    EXPECT_EQ(answered->outcome, c.outcome);
    EXPECT_TRUE(storage.requests().empty());
    EXPECT_TRUE(left_in_folder().empty());
}

// An expiry that cannot be read counts as passed: both "soon" and the number 7 give "expired",
// like a time before the clock's. An address that is not a usable http(s) one gives "failed". In
// each row the other field is valid, so only one cause is possible.
INSTANTIATE_TEST_SUITE_P(Cases, EmployeeFileDownloadLink,
                         testing::Values(LinkCase{"expired", nullptr, "2020-01-01T00:00:00Z", "expired"},
                                         LinkCase{"expiry_not_a_time", nullptr, "soon", "expired"},
                                         LinkCase{"expiry_missing", nullptr, 7, "expired"},
                                         LinkCase{"file_scheme", "file:///etc/passwd", nullptr, "failed"},
                                         LinkCase{"ftp_scheme", "ftp://127.0.0.1/x", nullptr, "failed"},
                                         LinkCase{"not_a_string", 42, nullptr, "failed"},
                                         LinkCase{"no_host", "https:///x", nullptr, "failed"}),
                         [](auto const& info) { return std::string(info.param.label); });

// "chosen" and "unchosen" are markers resolved in the test; any other text is used as the
// destination as it stands.
struct BadInputCase {
    std::string_view label;
    std::string destination;  // "chosen": one the dialog returned
    std::string file_id;
    std::string_view message;
};
void PrintTo(BadInputCase const& c, std::ostream* out) { *out << c.label; }

class EmployeeFileDownloadBadInput : public EmployeeFileDownloadTest,
                                     public testing::WithParamInterface<BadInputCase> {};

TEST_P(EmployeeFileDownloadBadInput, IsRefusedAndNothingIsAskedReadOrWritten) {
    auto const& c = GetParam();
    // The folder is known only after SetUp, while the table is built before it, hence the markers.
    // "unchosen" becomes an absolute path in the same folder that was never granted, so only the
    // missing grant tells it from a good one.
    auto const destination = c.destination == "chosen"     ? chosen()
                             : c.destination == "unchosen" ? (folder / "other.bin").string()
                                                           : c.destination;
    auto answered = download(destination, c.file_id);
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error().message, c.message);
    EXPECT_TRUE(link.requests().empty());
    EXPECT_TRUE(storage.requests().empty());
    EXPECT_TRUE(left_in_folder().empty());
}

// The id case uses a granted destination, so the refusal can only come from the id; a single blank
// counts as missing.
INSTANTIATE_TEST_SUITE_P(Cases, EmployeeFileDownloadBadInput,
                         testing::Values(BadInputCase{"not_from_the_dialog", "unchosen", "file-1",
                                                      "Choose where to save the file in Desktop's save dialog first."},
                                         BadInputCase{"relative", "report.bin", "file-1",
                                                      "Choose where to save the file in Desktop's save dialog first."},
                                         BadInputCase{"empty", "", "file-1",
                                                      "Choose where to save the file in Desktop's save dialog first."},
                                         BadInputCase{"missing_file_id", "chosen", " ",
                                                      "The file to download is missing its id."}),
                         [](auto const& info) { return std::string(info.param.label); });

}  // namespace file_download_test
}  // namespace tavro::employees
