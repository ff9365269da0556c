// The library and the crash-marker sweep on temporary folders: which folders count as recordings,
// the order they list in, what delete and reveal refuse, and what a marker left behind makes the
// next start remove.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "recording/active_recorder.hpp"
#include "recording/avi_writer.hpp"
#include "recording/recording_library.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::recording {
namespace {

namespace fs = std::filesystem;

// Makes the parent folders, so a test can name a file several levels down, and replaces a file
// that is already there, which the marker tests rely on when they loop. The stream is a temporary,
// closed at the end of the statement, so the file is complete before the next line looks at it.
void write_text(fs::path const& path, std::string const& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// `started` goes in as raw JSON text, not as a number, so a test can also pass a form such as
// `1.7e12` that does not read as a start time.
std::string metadata_with_start(std::string const& started) {
    return R"({"session": {"startedAtMs": )" + started + R"(, "targetKind": "screen", "targetLabel": "Full screen"},
              "capture": {"keyframeCount": 3, "stats": {"backend": "b", "framesEncoded": 5}}})";
}

class RecordingLibrary : public testing::Test {
protected:
    tavro::test::TempAppData home;
    // The folder itself is not created here; a test that needs it gets it through `write_text` or
    // makes it. The test of a missing folder depends on its absence.
    fs::path root = home.root() / "recordings";
};

TEST(RecordingIds, TheAcceptedForm) {
    struct Case {
        char const* id;
        bool valid;
    };
    // The accepted form is `recording-` in lower case, then at least one ASCII letter, digit or
    // hyphen; one further hyphen is enough. Dots and slashes are refused, which keeps an id that
    // is joined to a root from naming a place outside it.
    for (auto const& c : std::vector<Case>{{"recording-X9", true},
                                           {"recording-0b6f3c2e-4a55-4c1e-9d3b-6f3f0b7a1c2d", true},
                                           {"recording--", true},
                                           {"recording-", false},
                                           {"Recording-1", false},
                                           {"recording-a_b", false},
                                           {"recording-a.b", false},
                                           {"recording-a/b", false},
                                           {"recording-..", false},
                                           {"recording-é", false},
                                           {" recording-a", false},
                                           {"", false}}) {
        auto checked = validate_local_recording_id(c.id);
        EXPECT_EQ(checked.has_value(), c.valid) << c.id;
        if (!c.valid) EXPECT_EQ(checked.error().message, std::string("Invalid recording id: ") + c.id);
    }
}

TEST(RecordingPaths, DirectChildIsComparedComponentWise) {
    EXPECT_TRUE(path_is_direct_child_of("/a/recordings", "/a/recordings/recording-1"));
    EXPECT_TRUE(path_is_direct_child_of("/a//recordings/", "/a/recordings//recording-1/"));
    EXPECT_FALSE(path_is_direct_child_of("/a/recordings", "/a/recordings/x/recording-1"));
    EXPECT_FALSE(path_is_direct_child_of("/a/recordings", "/a/other/recording-1"));
    EXPECT_FALSE(path_is_direct_child_of("/a/recordings", "/a/recordings"));
    // In std::filesystem the root is its own parent and an empty path has an empty parent, so a
    // check that merely compared parents would accept these two.
    EXPECT_FALSE(path_is_direct_child_of("/", "/"));
    EXPECT_FALSE(path_is_direct_child_of("", ""));
    EXPECT_TRUE(path_is_direct_child_of("/", "/recording-1"));
}

TEST_F(RecordingLibrary, NoFolderListsNothing) { EXPECT_TRUE(list_local_recordings_in(root).empty()); }

TEST_F(RecordingLibrary, ListsNewestFirstThenByIdAndSkipsWhatIsNotARecording) {
    write_text(root / "recording-b" / "workflow-metadata.json", metadata_with_start("5"));
    write_text(root / "recording-c" / "workflow-metadata.json", metadata_with_start("9"));
    write_text(root / "recording-a" / "workflow-metadata.json", "not json");
    fs::create_directories(root / "recording-z");
    fs::create_directories(root / "Recording-1");
    fs::create_directories(root / "recording-a_b");
    fs::create_directories(root / ".previews");
    write_text(root / "recording-file", "x");
    write_text(root / ".active-recorder.json", "{}");
    fs::create_directory_symlink(root / "recording-c", root / "recording-link");

    auto const listed = list_local_recordings_in(root);
    std::vector<std::string> ids;
    for (auto const& summary : listed)
        ids.push_back(summary.id);
    // c started at 9 and b at 5, so c leads. z has no metadata and a has text that is not JSON, so
    // neither has a start time; those two go last, with ids running downwards. The link is left
    // out although it points at a real recording, so c is not listed twice.
    EXPECT_EQ(ids, (std::vector<std::string>{"recording-c", "recording-b", "recording-z", "recording-a"}));
    auto const& newest = listed[0];
    EXPECT_EQ(newest.started_at_ms, 9);
    EXPECT_EQ(newest.target_kind, "screen");
    EXPECT_EQ(newest.target_label, "Full screen");
    EXPECT_EQ(newest.keyframe_count, 3u);
    ASSERT_TRUE(newest.capture_stats);
    EXPECT_EQ(newest.capture_stats->frames_encoded, 5u);
    EXPECT_TRUE(newest.has_metadata);
    EXPECT_EQ(newest.output_dir, (root / "recording-c").string());
    EXPECT_FALSE(listed[3].has_metadata) << "not JSON";
    EXPECT_FALSE(listed[2].video_url) << "listed without a video";
    // A recording without metadata still gets these keys in this order, with null for what is
    // unknown.
    EXPECT_EQ(to_ordered_json(listed[2]).dump(),
              R"({"id":"recording-z","outputDir":")" + (root / "recording-z").string() +
                  R"(","videoUrl":null,"sizeBytes":null,"startedAtMs":null,"targetKind":null,"targetLabel":null,)"
                  R"("keyframeCount":null,"captureStats":null,"hasMetadata":false})");
}

TEST_F(RecordingLibrary, MetadataMembersOfTheWrongFormReadAsNull) {
    // `1.7e12` is a whole number, but JSON reads it as floating point, and that form is not taken
    // as a start time.
    write_text(root / "recording-f" / "workflow-metadata.json", metadata_with_start("1.7e12"));
    // This start time has twenty digits, beyond the largest unsigned 64-bit integer, which is
    // about 1.8e19. The kind is a number and the keyframe count is negative. Bad members are
    // dropped one by one: the metadata as a whole still counts as read.
    write_text(root / "recording-g" / "workflow-metadata.json",
               R"({"session": {"startedAtMs": 99999999999999999999, "targetKind": 3},
                   "capture": {"keyframeCount": -1, "stats": {"framesEncoded": 5}}})");
    auto const listed = list_local_recordings_in(root);
    ASSERT_EQ(listed.size(), 2u);
    for (auto const& summary : listed) {
        EXPECT_TRUE(summary.has_metadata) << summary.id;
        EXPECT_FALSE(summary.started_at_ms) << summary.id;
    }
    // Neither recording has a start time, so the lookup goes by id and does not lean on how ties
    // are ordered.
    auto const& g = listed[0].id == "recording-g" ? listed[0] : listed[1];
    EXPECT_FALSE(g.target_kind);
    EXPECT_FALSE(g.keyframe_count);
    EXPECT_FALSE(g.capture_stats) << "stats without a backend do not read";
}

TEST_F(RecordingLibrary, TheM4vComesBeforeTheAvi) {
    write_text(root / "recording-v" / "workflow-recording.avi", std::string(10, 'a'));
    write_text(root / "recording-v" / "workflow-recording-720p.m4v", std::string(3, 'm'));
    write_text(root / "recording-w" / "workflow-recording.avi", std::string(10, 'a'));
    auto const listed = list_local_recordings_in(root);
    ASSERT_EQ(listed.size(), 2u);
    // The sizes tell the files apart: 3 bytes for the m4v, 10 for the avi. Neither folder has
    // metadata, so the ids decide the order, downwards, and `recording-w` comes first.
    EXPECT_EQ(listed[1].size_bytes, 3u);
    EXPECT_EQ(listed[1].video_url, "file://" + (root / "recording-v" / "workflow-recording-720p.m4v").string());
    EXPECT_EQ(listed[0].size_bytes, 10u);
}

// Only regular files count, each found with one look: a video name taken by a folder falls through
// to the next, and metadata that is a FIFO or past the limit is not read (a FIFO must not block).
TEST_F(RecordingLibrary, OnlyRegularFilesAreReadAsVideoOrMetadata) {
    fs::create_directories(root / "recording-d" / "workflow-recording-720p.m4v");
    write_text(root / "recording-d" / "workflow-recording.avi", std::string(7, 'a'));
    fs::create_directories(root / "recording-m" / "workflow-recording.mov");
    write_text(root / "recording-o" / "workflow-recording.mov", std::string(4, 'o'));
    fs::create_directories(root / "recording-p");
    // Nothing opens the other end of this FIFO, so a plain blocking open for reading would hang
    // the test rather than fail it.
    ASSERT_EQ(::mkfifo((root / "recording-p" / "workflow-metadata.json").c_str(), 0600), 0);
    // Padded with spaces, which JSON allows after the object: one byte past the limit, and at it.
    auto const padded = [](std::string text, std::uintmax_t size) {
        text.resize(static_cast<std::size_t>(size), ' ');
        return text;
    };
    write_text(root / "recording-q" / "workflow-metadata.json",
               padded(metadata_with_start("3"), kMetadataReadLimit + 1));
    write_text(root / "recording-r" / "workflow-metadata.json", padded(metadata_with_start("4"), kMetadataReadLimit));

    std::map<std::string, LocalRecordingSummary> by_id;
    // The key is copied before the summary is moved from: `emplace` passes references on, and the
    // pair builds its first member before its second.
    for (auto& summary : list_local_recordings_in(root))
        by_id.emplace(summary.id, std::move(summary));
    // Checked before the lookups because `operator[]` on a map adds an empty entry for a missing
    // id, and that would satisfy the checks that expect nothing.
    ASSERT_EQ(by_id.size(), 6u);
    EXPECT_EQ(by_id["recording-d"].size_bytes, 7u);
    EXPECT_EQ(by_id["recording-d"].video_url, "file://" + (root / "recording-d" / "workflow-recording.avi").string());
    EXPECT_FALSE(by_id["recording-m"].size_bytes);
    EXPECT_FALSE(by_id["recording-m"].video_url);
    EXPECT_EQ(by_id["recording-o"].size_bytes, 4u);
    EXPECT_FALSE(by_id["recording-p"].has_metadata) << "a FIFO";
    EXPECT_FALSE(by_id["recording-q"].has_metadata) << "a byte past the limit";
    EXPECT_EQ(by_id["recording-r"].started_at_ms, 4) << "at the limit";
}

TEST_F(RecordingLibrary, DeleteAndRevealRefuseLinksAndMissingFolders) {
    write_text(root / "recording-real" / "workflow-recording.avi", "x");
    write_text(home.root() / "outside" / "keep.txt", "x");
    fs::create_directory_symlink(home.root() / "outside", root / "recording-link");

    // A link is answered as if there were no such recording. Both the link and the file behind it
    // have to survive, since following it would delete a folder outside the root.
    auto linked = delete_local_recording_in(root, "recording-link");
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().message, "Recording not found: recording-link");
    EXPECT_TRUE(fs::exists(home.root() / "outside" / "keep.txt"));
    EXPECT_TRUE(fs::is_symlink(root / "recording-link"));
    EXPECT_EQ(delete_local_recording_in(root, "recording-none").error().message, "Recording not found: recording-none");
    EXPECT_EQ(reveal_local_recording_in(root, "recording-none").error().message, "Recording not found: recording-none");
    // Reveal refuses in stages: first the form of the id, then a missing folder, and last the
    // platform. So only the folder that exists gets the platform's answer.
    EXPECT_EQ(reveal_local_recording_in(root, "recording-a/b").error().message, "Invalid recording id: recording-a/b");
    EXPECT_EQ(reveal_local_recording_in(root, "recording-real").error().message,
              "Revealing recordings in the file manager is only supported on macOS.");
    ASSERT_TRUE(delete_local_recording_in(root, "recording-real"));
    EXPECT_FALSE(fs::exists(root / "recording-real"));
}

// ---- The crash marker and the sweep ----

std::string marker_text(std::uint32_t pid, std::string const& id, fs::path const& output_dir, fs::path const& video,
                        std::optional<std::uint64_t> process_start = std::nullopt) {
    nlohmann::ordered_json marker;
    marker["pid"] = pid;
    marker["recordingId"] = id;
    marker["outputDir"] = output_dir.string();
    marker["videoPath"] = video.string();
    marker["startedAtMs"] = 5;
    // An absent start time leaves the key out altogether instead of writing null, which gives the
    // kind of marker that is judged by its pid alone.
    if (process_start) marker["processStart"] = *process_start;
    return marker.dump(2);
}

// Has to differ from the test's own pid: that difference is what makes the sweep take a marker as
// left behind.
constexpr std::uint32_t kDeadPid = 999'999;

class RecordingSweep : public RecordingLibrary {
protected:
    fs::path marker() const { return root / ".active-recorder.json"; }
    fs::path folder(std::string const& id) const { return root / id; }
    // Writes a marker without a start time and does not make the recording's folder; a test that
    // wants something to be swept makes the folder itself.
    void mark(std::string const& id, std::uint32_t pid = kDeadPid) {
        write_text(marker(), marker_text(pid, id, folder(id), folder(id) / "workflow-recording.avi"));
    }
    void sweep() { reap_orphaned_recordings_in(root, ::getpid()); }
};

TEST_F(RecordingSweep, TheMarkerAStartWritesListsItsFiveKeysInOrder) {
    fs::create_directories(root);
    ASSERT_TRUE(
        write_active_recorder_marker(root, ActiveRecorderMarker{.pid = 7,
                                                                .recording_id = "recording-a",
                                                                .output_dir = "/r/recording-a",
                                                                .video_path = "/r/recording-a/workflow-recording.avi",
                                                                .started_at_ms = 12,
                                                                .process_start = std::nullopt}));
    std::ifstream in(marker());
    std::string const text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, R"({
  "pid": 7,
  "recordingId": "recording-a",
  "outputDir": "/r/recording-a",
  "videoPath": "/r/recording-a/workflow-recording.avi",
  "startedAtMs": 12
})");
    // The root is not created for the marker's sake: a missing one is an error.
    EXPECT_THAT(write_active_recorder_marker(home.root() / "none", {}).error().message,
                testing::StartsWith("Failed to write active recorder marker: "));
}

// A marker is this process's only when both its pid and its start time are: a pid reused after a reboot
// is not enough. A marker without a start time is judged by its pid alone.
TEST_F(RecordingSweep, AMarkerIsKeptOnlyWhenItsPidAndStartTimeAreThisProcesss) {
    auto const self = static_cast<std::uint32_t>(::getpid());
    auto const own = own_process_start_time();
    ASSERT_TRUE(own);
    struct Case {
        char const* name;
        std::uint32_t pid;
        std::optional<std::uint64_t> start;
        bool kept;
    };
    // `*own + 1` plays the part of a reused pid: the same number, but a process that started at
    // another time.
    for (auto const& c :
         {Case{"this pid, another start time", self, *own + 1, false},
          Case{"this pid and start time", self, *own, true}, Case{"this pid, no start time", self, std::nullopt, true},
          Case{"another pid, this start time", kDeadPid, *own, false},
          Case{"another pid, no start time", kDeadPid, std::nullopt, false}}) {
        SCOPED_TRACE(c.name);
        // Made anew each round, because a sweep that drops the marker drops the folder too. The
        // video is empty so that the marker alone decides: a video with frames would be kept even
        // when its marker goes.
        write_text(folder("recording-s") / "workflow-recording.avi", "");
        write_text(marker(), marker_text(c.pid, "recording-s", folder("recording-s"),
                                         folder("recording-s") / "workflow-recording.avi", c.start));
        sweep();
        EXPECT_EQ(fs::exists(marker()), c.kept);
        EXPECT_EQ(fs::exists(folder("recording-s")), c.kept);
        std::error_code ignored;
        fs::remove(marker(), ignored);
    }
    // The rounds above read markers written by the test's own helper. This one goes through the
    // real writer, so writer and reader are checked against each other on the start time.
    ASSERT_TRUE(write_active_recorder_marker(root, ActiveRecorderMarker{.pid = self,
                                                                        .recording_id = "recording-s",
                                                                        .output_dir = "/r/recording-s",
                                                                        .video_path = "/r/recording-s/v.avi",
                                                                        .started_at_ms = 1,
                                                                        .process_start = own}));
    EXPECT_EQ(read_active_recorder_marker(root).value().process_start, own) << "written and read back";
}

TEST_F(RecordingSweep, AnEmptyOrMissingVideoLosesItsFolderAndTheMarkerGoes) {
    write_text(folder("recording-e") / "workflow-recording.avi", "");
    // A still does not save a recording: the empty video decides, and the whole folder goes with
    // what is in it.
    write_text(folder("recording-e") / "workflow-keyframe-01-start.png", "png");
    mark("recording-e");
    write_text(root / ".previews" / "window-preview-1-2.png", "x");
    sweep();
    EXPECT_FALSE(fs::exists(folder("recording-e")));
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_FALSE(fs::exists(root / ".previews" / "window-preview-1-2.png"));

    // Here the folder has no video at all, and that is treated like an empty one.
    fs::create_directories(folder("recording-m"));
    mark("recording-m");
    sweep();
    EXPECT_FALSE(fs::exists(folder("recording-m")));
}

TEST_F(RecordingSweep, AVideoWithFramesIsKeptAndFinished) {
    auto const video = folder("recording-k") / "workflow-recording.avi";
    fs::create_directories(video.parent_path());
    {
        auto writer = MjpegAviWriter::create(video, 16, 16);
        ASSERT_TRUE(writer);
        // The bytes are filler, not a picture, and the writer takes them. The odd length of 101 is
        // worth keeping: RIFF chunks are padded to an even size, so finishing the file has to
        // allow for a pad byte after each frame.
        std::vector<std::uint8_t> const jpeg(101, 0x11);
        ASSERT_TRUE(writer->write_frame(jpeg));
        ASSERT_TRUE(writer->write_frame(jpeg));
        // Never finished: what a kill leaves.
    }
    auto const torn = fs::file_size(video);
    mark("recording-k");
    sweep();
    ASSERT_TRUE(fs::exists(video));
    EXPECT_GT(fs::file_size(video), torn) << "the index was written";
    EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(RecordingSweep, AMarkerNamingAnythingElseDeletesOnlyItself) {
    write_text(home.root() / "outside" / "recording-o" / "keep.txt", "x");
    // The video is empty, so this folder would be removed if a row below were accepted.
    write_text(folder("recording-v") / "workflow-recording.avi", "");
    struct Case {
        char const* name;
        std::string text;
    };
    auto const outside = home.root() / "outside" / "recording-o";
    // Before a folder is removed the marker has to fit together: a valid id, a folder directly
    // under the root and named by that id, and `workflow-recording.avi` inside it. Each row breaks
    // at least one of these. The marker itself is dropped all the same, since it can be read and
    // is not this process's.
    std::vector<Case> cases{
        {"outside the root", marker_text(kDeadPid, "recording-o", outside, outside / "workflow-recording.avi")},
        {"a bad id",
         marker_text(kDeadPid, "Recording-v", folder("recording-v"), folder("recording-v") / "workflow-recording.avi")},
        {"id and folder differ",
         marker_text(kDeadPid, "recording-o", folder("recording-v"), folder("recording-v") / "workflow-recording.avi")},
        {"another video file",
         marker_text(kDeadPid, "recording-v", folder("recording-v"), folder("recording-v") / "other.avi")},
        {"a climbing id", marker_text(kDeadPid, "recording-..", root / "recording-..",
                                      root / "recording-.." / "workflow-recording.avi")},
    };
    for (auto const& c : cases) {
        write_text(marker(), c.text);
        sweep();
        EXPECT_FALSE(fs::exists(marker())) << c.name;
        EXPECT_TRUE(fs::exists(outside / "keep.txt")) << c.name;
        EXPECT_TRUE(fs::exists(folder("recording-v") / "workflow-recording.avi")) << c.name;
    }
    // Doubled separators name the same folder.
    write_text(marker(), marker_text(kDeadPid, "recording-v", root.string() + "//recording-v/",
                                     root.string() + "/recording-v//workflow-recording.avi"));
    sweep();
    // The same folder does go once its marker is accepted, so it was the mismatches that kept it
    // above.
    EXPECT_FALSE(fs::exists(folder("recording-v")));
}

TEST_F(RecordingSweep, ABrokenMarkerStaysAndTouchesNothing) {
    write_text(folder("recording-b") / "workflow-recording.avi", "");
    // The first text is not JSON; the second is, but lacks `startedAtMs`. Unlike a readable marker
    // with the wrong contents, one that cannot be read stays on disk. The video is empty, so the
    // folder would be lost if the marker were acted on.
    for (std::string const& text :
         {std::string("{ broken"),
          std::string(R"({"pid": 1, "recordingId": "recording-b", "outputDir": ")" + folder("recording-b").string() +
                      R"(", "videoPath": ")" + (folder("recording-b") / "workflow-recording.avi").string() +
                      R"("})")}) {
        write_text(marker(), text);
        sweep();
        EXPECT_TRUE(fs::exists(marker())) << text;
        EXPECT_TRUE(fs::exists(folder("recording-b"))) << text;
    }
}

// The array form holds the five keys by position and nothing else: the start time is an object's
// member only, so a sixth element is refused rather than read as one.
TEST_F(RecordingSweep, AMarkersArrayFormIsExactlyFiveLong) {
    fs::create_directories(root);
    struct Case {
        char const* text;
        bool read;
    };
    // The last row is one element short, so the length is checked in both directions. The `null`
    // row shows that an empty start time in sixth place is not let through either.
    for (auto const& c : std::vector<Case>{
             {R"([7, "recording-a", "/r/recording-a", "/r/recording-a/workflow-recording.avi", 12])", true},
             {R"([7, "recording-a", "/r/recording-a", "/r/recording-a/workflow-recording.avi", 12, 12])", false},
             {R"([7, "recording-a", "/r/recording-a", "/r/recording-a/workflow-recording.avi", 12, null])", false},
             {R"([7, "recording-a", "/r/recording-a", "/r/recording-a/workflow-recording.avi"])", false},
         }) {
        write_text(marker(), c.text);
        auto const read = read_active_recorder_marker(root);
        ASSERT_EQ(read.has_value(), c.read) << c.text;
        if (read) {
            EXPECT_EQ(read->pid, 7U);
            EXPECT_EQ(read->started_at_ms, 12);
            EXPECT_EQ(read->process_start, std::nullopt);
        } else {
            EXPECT_THAT(read.error().message, testing::HasSubstr("invalid length")) << c.text;
        }
    }
}

TEST_F(RecordingSweep, AMarkerOfThisProcessIsALiveRecordingAndStays) {
    write_text(folder("recording-l") / "workflow-recording.avi", "");
    // This marker has no start time, so the matching pid settles it. With another pid the empty
    // video would cost the folder its life.
    mark("recording-l", static_cast<std::uint32_t>(::getpid()));
    sweep();
    EXPECT_TRUE(fs::exists(marker()));
    EXPECT_TRUE(fs::exists(folder("recording-l")));
}

TEST_F(RecordingSweep, ALateStopKeepsTheNextRecordingsMarker) {
    // Clearing compares the marker with the recording that has stopped. A stop that arrives after
    // the next start names the old folder and id, so the new marker has to stay; otherwise a crash
    // during the new recording would leave the sweep nothing to find.
    mark("recording-new");
    clear_active_recorder_marker_for_output_dir(folder("recording-old").string(), "recording-old");
    EXPECT_TRUE(fs::exists(marker()));
    clear_active_recorder_marker_for_output_dir(folder("recording-new").string(), "recording-new");
    EXPECT_FALSE(fs::exists(marker()));
    // By now there is no marker, and no output folder is given; the call just has to return.
    clear_active_recorder_marker_for_output_dir(std::nullopt, "recording-new");
}

}  // namespace
}  // namespace tavro::recording
