// Recent coding-agent sessions from real transcript files in a temporary projects folder, with
// set modification times: age limits, the count limit, names, nesting, titles, line limits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "phone_bridge/recent_sessions.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::phone_bridge {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Milliseconds, the unit of the ages and of `m_now`: 59 * kMinute is 3,540,000.
constexpr std::int64_t kMinute = 60'000;

// Pads `n` to eight hex digits before a fixed tail, so the name always has 36 characters for the
// small numbers used here: 10 gives 0000000a-0000-4000-8000-000000000000.
std::string session_id(int n) { return fmt::format("{:08x}-0000-4000-8000-000000000000", n); }

// googletest builds a new fixture for each test, so every test starts with a projects folder of
// its own and one reading of the clock.
class RecentSessions : public testing::Test {
protected:
    fs::path projects() const { return home.root() / "projects"; }
    std::int64_t now() const { return m_now; }

    // A transcript `age` ms old with the given lines.
    fs::path transcript(std::string const& project, std::string const& name, std::int64_t age,
                        std::vector<std::string> const& lines) {
        // `project` may hold a slash, as "p/nested" does, so the whole chain of parent folders is
        // made. A second call with the same project and name overwrites the first transcript.
        auto const path = projects() / project / name;
        fs::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary);
        for (auto const& line : lines)
            out << line << "\n";
        // The stream is closed before the time is set: text flushed later would move the
        // modification time to the present and undo the age.
        out.close();
        auto const when = std::chrono::system_clock::time_point(std::chrono::milliseconds(m_now - age));
        fs::last_write_time(path, fs::file_time_type::clock::from_sys(when));
        return path;
    }
    // Two lines are enough for a listed session: one with the folder, one with the user's text.
    // The number picks one of three project folders, so 1, 2 and 3 land in p1, p2 and p0 and a
    // scan has to merge them.
    fs::path session(int n, std::int64_t age, std::string const& cwd, std::string const& title = "hello") {
        return transcript(
            "p" + std::to_string(n % 3), session_id(n) + ".jsonl", age,
            {json{{"cwd", cwd}}.dump(), json{{"type", "user"}, {"message", {{"content", title}}}}.dump()});
    }

    test::TempAppData home;
    // Read once per fixture and passed to the scans as well, so an age is the same for the file
    // and the scan, however long the test takes.
    std::int64_t m_now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
};

// 59 minutes is inside the hour of the session list. 61 minutes is outside it but inside the week
// of the folder list, and eight days is outside both.
TEST_F(RecentSessions, AnHourForThePhoneAndAWeekForTheFolders) {
    session(1, 59 * kMinute, "/w/recent");
    session(2, 61 * kMinute, "/w/older");
    session(3, 8 * 24 * 60 * kMinute, "/w/ancient");
    auto const sessions = scan_recent_sessions(projects(), now(), {});
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].session_id, session_id(1));
    EXPECT_EQ(sessions[0].cwd, "/w/recent");
    EXPECT_EQ(sessions[0].title, "hello");
    EXPECT_EQ(project_roots(projects(), now()), (std::vector<std::string>{"/w/recent", "/w/older"}));
    // The last argument names sessions to leave out. Session 1 is the only one young enough, so
    // without it nothing remains.
    EXPECT_TRUE(scan_recent_sessions(projects(), now(), {session_id(1)}).empty());
}

// Ages run from 0 to 29 minutes, all within the hour, so only the count limit can drop sessions
// here.
TEST_F(RecentSessions, OnlyTheTwentyFiveNewestAreReadAndThoseWithoutCwdDropOut) {
    for (int n = 0; n < 30; ++n)
        session(n, n * kMinute, "/w/" + std::to_string(n));
    // Same folder, name and age as `session` gave them, so these three are replaced by transcripts
    // without a cwd and keep their rank by time.
    for (int n : {0, 5, 9})
        transcript("p" + std::to_string(n % 3), session_id(n) + ".jsonl", n * kMinute, {R"({"type":"user"})"});
    auto const sessions = scan_recent_sessions(projects(), now(), {});
    // The limit applies before the reading: numbers 0 to 24 are taken, then 0, 5 and 9 drop out,
    // which leaves 22. Were the gaps filled from older files, there would be 25, ending at number
    // 27.
    EXPECT_EQ(sessions.size(), 22u);
    EXPECT_EQ(sessions.front().session_id, session_id(1));
    EXPECT_EQ(sessions.back().session_id, session_id(24));
}

// The cases change one thing at a time: upper-case hex passes, 35 characters, another extension or
// a "g" do not. The row of hyphens passes because their positions are not checked.
TEST_F(RecentSessions, NamesAreThirtySixHexOrHyphensAndNeverNested) {
    struct Case {
        std::string name;
        bool taken;
    };
    std::vector<Case> const cases{
        {"ABCDEF01-0000-4000-8000-000000000000.jsonl", true}, {"abcdef01-0000-4000-8000-00000000000.jsonl", false},
        {"abcdef01-0000-4000-8000-000000000000.json", false}, {"abcdeg01-0000-4000-8000-000000000000.jsonl", false},
        {"------------------------------------.jsonl", true},
    };
    for (auto const& c : cases)
        EXPECT_EQ(is_transcript_name(c.name), c.taken) << c.name;
    // Both files have valid names, ages and folders. Only the depth of the first, one folder too
    // far down, keeps it out of the result.
    transcript("p/nested", session_id(7) + ".jsonl", kMinute, {R"({"cwd":"/w/nested"})"});
    transcript("p", "ABCDEF01-0000-4000-8000-000000000000.jsonl", kMinute, {R"({"cwd":"/w/upper"})"});
    EXPECT_EQ(project_roots(projects(), now()), (std::vector<std::string>{"/w/upper"}));
}

// Content may be a plain string or a list of parts. In a list, the tool result is passed over
// although it comes first and has a text.
TEST_F(RecentSessions, TitlesAreTheFirstUserTextCollapsedAndCut) {
    auto path = transcript(
        "p", session_id(1) + ".jsonl", kMinute,
        {R"({"cwd":"/w"})",
         R"({"type":"user","message":{"content":[{"type":"tool_result","text":"no"},{"type":"text","text":"  three \n\n words   here "}]}})"});
    EXPECT_EQ(read_cwd_and_title(path)->second, "three words here");
    path = transcript(
        "p", session_id(2) + ".jsonl", kMinute,
        {R"({"cwd":"/w"})", json{{"type", "user"}, {"message", {{"content", std::string(200, 'a')}}}}.dump()});
    // The cut keeps 120 characters and adds the ellipsis after them, so a cut title is longer than
    // 120.
    EXPECT_EQ(read_cwd_and_title(path)->second, std::string(120, 'a') + "\u2026");
    std::vector<std::string> lines{R"({"cwd":"/w"})"};
    for (int n = 0; n < 70; ++n)
        lines.push_back(R"({"type":"assistant"})");
    lines.push_back(R"({"type":"user","message":{"content":"late"}})");
    path = transcript("p", session_id(3) + ".jsonl", kMinute, lines);
    // A title that was not found is an empty string and the cwd still counts; only a transcript
    // without a cwd gives no pair at all.
    EXPECT_EQ(*read_cwd_and_title(path), (std::pair<std::string, std::string>{"/w", ""}));
}

// Reading stops at the long line instead of skipping it, so a cwd after it is never found, while
// one before it is kept.
TEST_F(RecentSessions, ALineOverOneMebibyteEndsTheTranscriptsReading) {
    auto const path = transcript("p", session_id(1) + ".jsonl", kMinute,
                                 {std::string(2 * 1024 * 1024, ' '), R"({"cwd":"/w/after"})"});
    EXPECT_EQ(read_cwd_and_title(path), std::nullopt);
    auto const before = transcript("p", session_id(2) + ".jsonl", kMinute,
                                   {R"({"cwd":"/w/before"})", std::string(2 * 1024 * 1024, ' ')});
    EXPECT_EQ(read_cwd_and_title(before)->first, "/w/before");
}

// Entries with a transcript's name that are not regular files, each newer than the real transcript:
// a pipe (which an open without O_NONBLOCK waits on for ever), a link to it, a folder and a device.
TEST_F(RecentSessions, OnlyRegularFilesAreReadAndNothingWaitsOnAPipe) {
    // Number 1 belongs to p1, so this also creates the folder that the entries below are put in.
    session(1, 5 * kMinute, "/w/real");
    auto const folder = projects() / "p1";
    auto const fifo = folder / (session_id(2) + ".jsonl");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink(fifo, folder / (session_id(3) + ".jsonl"));
    fs::create_directory(folder / (session_id(4) + ".jsonl"));
    // On Linux, making this device node needs the CAP_MKNOD capability; without it the assertion
    // ends the test here.
    ASSERT_EQ(::mknod((folder / (session_id(5) + ".jsonl")).c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    // A writer that opens the pipe releases a reader stuck on it, so a failing run still ends.
    auto const within_time = [&](auto work) {
        // `std::launch::async` gives the work a thread of its own. A deferred call would not run
        // until `get`, and the wait could never report it ready.
        auto future = std::async(std::launch::async, work);
        bool const in_time = future.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        if (!in_time) {
            // With O_NONBLOCK this open fails at once if no reader is there, so the rescue cannot
            // hang itself. Closing the writer then gives a stuck reader its end of file.
            int const writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) ::close(writer);
        }
        EXPECT_TRUE(in_time) << "the reading waited on the pipe";
        // Comes after the release, because `get` waits for the work without any limit.
        return future.get();
    };
    auto const listed = within_time([&] { return recent_transcript_paths(projects(), now(), 60 * kMinute, 25); });
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].session_id, session_id(1));
    auto const sessions = within_time([&] { return scan_recent_sessions(projects(), now(), {}); });
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].cwd, "/w/real");
    EXPECT_EQ(within_time([&] { return project_roots(projects(), now()); }), (std::vector<std::string>{"/w/real"}));
    // An entry swapped for a pipe or a link after the listing is refused at the open.
    EXPECT_EQ(within_time([&] { return read_cwd_and_title(fifo); }), std::nullopt);
    EXPECT_EQ(within_time([&] { return read_cwd_and_title(folder / (session_id(3) + ".jsonl")); }), std::nullopt);
}

// Folders are ordered by their newest session: /w/a counts as one minute old and precedes /w/b at
// two. Taken at its older session, three minutes old, it would come second.
TEST_F(RecentSessions, AFolderUsedByManySessionsIsListedOnceAtItsNewest) {
    session(1, 3 * kMinute, "/w/a");
    session(2, 2 * kMinute, "/w/b");
    session(3, 1 * kMinute, "/w/a");
    EXPECT_EQ(project_roots(projects(), now()), (std::vector<std::string>{"/w/a", "/w/b"}));
}

}  // namespace
}  // namespace tavro::phone_bridge
