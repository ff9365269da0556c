// A video cut short is finished into the very file the writer would have made from its whole frames.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "recording/active_recorder.hpp"
#include "recording/avi_repair.hpp"
#include "recording/avi_writer.hpp"
#include "recording/image_codec.hpp"
#include "recording_test_support.hpp"
#include "support/child_action.hpp"
#include "support/kill_and_resume.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::recording {
namespace {

// Builds AVI files that stop short of a finish, runs finish_partial_avi on them and compares the
// result byte for byte with what MjpegAviWriter writes for the same frames. The fixture supplies
// both sides: one helper drops the writer before its finish, the other finishes it, and both use
// the same picture size and frame bytes, so a difference can only come from the repair. Other
// tests zero single header fields or damage the header. The last one kills a child process inside
// the finish and lets the orphan sweep repair the file.
class AviRepair : public testing::Test {
protected:
    // The frames written and the file left unfinished, as a killed recorder leaves it.
    std::filesystem::path unfinished(char const* name, std::vector<std::size_t> const& sizes) {
        auto const path = home.root() / name;
        auto writer = MjpegAviWriter::create(path, 320, 200);
        EXPECT_TRUE(writer);
        // The fill byte is the size itself, so sizes 10, 7 and 12 give frames of 0x0a, 0x07 and
        // 0x0c bytes, and swapped frames would show in the comparison. A size of 256 would wrap to
        // a fill of 0.
        for (auto size : sizes)
            EXPECT_TRUE(writer->write_frame(std::vector<std::uint8_t>(size, static_cast<std::uint8_t>(size))));
        // The writer is destroyed here without a finish call, which leaves the size at offset 4
        // still 0.
        return path;
    }
    // Must use the same 320 by 200 and the same fill as unfinished, because the header and frames
    // are compared too. The bytes are returned by value, so a later call may overwrite
    // expected.avi without changing an earlier result.
    std::vector<std::uint8_t> finished(std::vector<std::size_t> const& sizes) {
        auto const path = home.root() / "expected.avi";
        auto writer = MjpegAviWriter::create(path, 320, 200);
        for (auto size : sizes)
            EXPECT_TRUE(writer->write_frame(std::vector<std::uint8_t>(size, static_cast<std::uint8_t>(size))));
        EXPECT_TRUE(writer->finish(static_cast<std::uint32_t>(sizes.size())));
        return test::read_bytes(path);
    }
    void append(std::filesystem::path const& path, std::string const& bytes) {
        // The temporary stream closes at the end of this statement, so the bytes are in the file
        // before the repair opens it.
        std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
    }

    tavro::test::TempAppData home;
};

TEST_F(AviRepair, WholeFramesAreFinishedAsTheWriterWould) {
    auto const path = unfinished("cut.avi", {10, 7, 12});
    EXPECT_EQ(test::u32_at(test::read_bytes(path), 4), 0u) << "unfinished";
    auto const outcome = finish_partial_avi(path);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(*outcome, PartialAviOutcome::Finished);
    EXPECT_EQ(test::read_bytes(path), finished({10, 7, 12}));
    // A second call must recognise its own result as complete rather than repair it again.
    EXPECT_EQ(finish_partial_avi(path).value(), PartialAviOutcome::AlreadyFinished);
}

TEST_F(AviRepair, ATornLastChunkIsCutAndAMissingPadWritten) {
    auto const torn = unfinished("torn.avi", {10, 7});
    // The chunk header announces 500 bytes (0x01f4, little endian) but only 20 follow, so the
    // chunk has to go. The explicit length 8 is needed because the literal holds zero bytes, at
    // which a plain conversion to string would stop.
    append(torn, std::string("00dc\xf4\x01\x00\x00", 8) + std::string(20, 'j'));
    ASSERT_TRUE(finish_partial_avi(torn));
    EXPECT_EQ(test::read_bytes(torn), finished({10, 7}));

    auto const unpadded = unfinished("unpadded.avi", {10, 7});
    // The last frame has 7 bytes, so the byte removed here is its padding. The frame itself is
    // whole and must be kept, with the pad put back.
    std::filesystem::resize_file(unpadded, std::filesystem::file_size(unpadded) - 1);
    ASSERT_TRUE(finish_partial_avi(unpadded));
    EXPECT_EQ(test::read_bytes(unpadded), finished({10, 7}));

    auto const half_header = unfinished("half.avi", {10});
    // Three bytes are less than the 8 of a chunk header, so there is not even a size to read.
    append(half_header, "00d");
    ASSERT_TRUE(finish_partial_avi(half_header));
    EXPECT_EQ(test::read_bytes(half_header), finished({10}));
}

TEST_F(AviRepair, LeavesAFileWithoutFramesAndRefusesOtherFiles) {
    auto const empty = unfinished("empty.avi", {});
    EXPECT_EQ(finish_partial_avi(empty).value(), PartialAviOutcome::NoFrames);
    // 224 bytes is the bare header, so the repair added no index to a file without frames.
    EXPECT_EQ(std::filesystem::file_size(empty), 224u);
    auto const other = home.root() / "other.avi";
    // 300 bytes are more than the 224 of a header, so the length check passes and the content of
    // the header is what gets refused.
    std::ofstream(other, std::ios::binary) << std::string(300, 'x');
    EXPECT_EQ(finish_partial_avi(other).error().message, "Not a recording's video: the header is not this writer's");
    // Opening without the append flag truncates, so the file is now 4 bytes long and the length
    // message is expected instead.
    std::ofstream(other, std::ios::binary) << "RIFF";
    EXPECT_EQ(finish_partial_avi(other).error().message, "Not a recording's video: shorter than its header");
    // The link points at a file that by itself gives NoFrames, so a failure here can only come
    // from the link.
    std::filesystem::create_symlink(empty, home.root() / "link.avi");
    EXPECT_FALSE(finish_partial_avi(home.root() / "link.avi")) << "a link is not followed";
}

// A finish that stopped after some of its patches: each of the four fields left at 0 makes the file
// unfinished, and finishing it again cuts the old index off and gives the writer's file.
TEST_F(AviRepair, AFileWithAnyOfTheFourPatchedFieldsStillZeroIsFinishedAgain) {
    auto const expected = finished({10, 7, 12});
    struct Case {
        char const* field;
        std::size_t at;
    };
    for (auto const c :
         {Case{"RIFF size", 4}, Case{"movi size", 216}, Case{"total frames", 48}, Case{"stream length", 140}}) {
        SCOPED_TRACE(c.field);
        // If the finished file held 0 here anyway, clearing the field would change nothing and the
        // case would prove nothing.
        ASSERT_NE(test::u32_at(expected, c.at), 0u);
        // Starts from the complete bytes again, so one field is cleared per case while the other
        // three and the index stay in place.
        auto bytes = expected;
        std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(c.at), 4, std::uint8_t{0});
        auto const path = home.root() / "patched.avi";
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        EXPECT_EQ(finish_partial_avi(path).value(), PartialAviOutcome::Finished);
        EXPECT_EQ(test::read_bytes(path), expected);
    }
}

// Files that are not a cut-short recording of this writer keep every byte.
TEST_F(AviRepair, AForeignOrTruncatedFileIsLeftByteForByte) {
    auto const whole = finished({10, 7});
    auto foreign = whole;
    // Bytes 8 to 11 hold the form type "AVI ", so only its last character changes. The rest is a
    // complete recording.
    std::copy_n("AVIX", 4, foreign.begin() + 8);
    std::vector<std::uint8_t> const truncated(whole.begin(), whole.begin() + 200);
    std::vector<std::uint8_t> header_only(whole.begin(), whole.begin() + 224);
    // Clearing the RIFF size makes the header count as unfinished. Its frame count still says 2,
    // so the NoFrames answer has to come from what follows the header.
    std::fill_n(header_only.begin() + 4, 4, std::uint8_t{0});
    struct Case {
        char const* name;
        std::vector<std::uint8_t> bytes;
        bool refused;
    };
    for (auto const& c :
         {Case{"another writer's header", foreign, true}, Case{"cut inside the header", truncated, true},
          Case{"a header and no frame", header_only, false}}) {
        SCOPED_TRACE(c.name);
        auto const path = home.root() / "input.avi";
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<char const*>(c.bytes.data()), static_cast<std::streamsize>(c.bytes.size()));
        auto const outcome = finish_partial_avi(path);
        // An error is expected just for the refused cases. The bare header is a success with the
        // outcome NoFrames.
        EXPECT_EQ(!outcome, c.refused);
        if (outcome) EXPECT_EQ(*outcome, PartialAviOutcome::NoFrames);
        EXPECT_EQ(test::read_bytes(path), c.bytes);
    }
}

// Environment variable through which the parent test tells the child where to write.
constexpr char kFinishFolder[] = "TAVRO_TEST_FINISH_FOLDER";
constexpr std::uint32_t kKilledFinishPid = 999'999;

// Five real frames, then the writer's finish (a crash test kills it between its patches).
TAVRO_CHILD_ACTION(AviFinishChild, WritesAndFinishes) {
    char const* folder = std::getenv(kFinishFolder);
    // In an ordinary run of the test binary the variable is unset, and the child has no folder to
    // work in.
    if (folder == nullptr) GTEST_SKIP() << "runs only as the child of AviFinishKilled";
    auto writer = MjpegAviWriter::create(std::filesystem::path(folder) / "workflow-recording.avi", 32, 32);
    ASSERT_TRUE(writer);
    for (std::uint8_t i = 0; i < 5; ++i) {
        // The colour argument runs through 0, 40, 80, 120 and 160, so the five frames differ.
        auto const jpeg = encode_mjpeg_frame(test::solid_frame(32, 32, static_cast<std::uint8_t>(i * 40), 0, 0));
        ASSERT_TRUE(jpeg);
        ASSERT_TRUE(writer->write_frame(*jpeg));
    }
    ASSERT_TRUE(writer->finish(5));
}

TEST(AviFinishKilled, AKillAtEachPointOfTheFinishLeavesAFileTheNextSweepMakesWhole) {
    tavro::test::TempAppData home;
    auto const root = home.root() / "recordings";
    auto const folder = root / "recording-kill";
    std::filesystem::create_directories(folder);
    auto const video = folder / "workflow-recording.avi";
    tavro::test::ChildVariables const where{{kFinishFolder, folder.string()}};
    auto points = tavro::test::trace_fault_points("AviFinishChild.WritesAndFinishes", where);
    // The trace also covers points outside the finish, so the list is narrowed to those with the
    // finish prefix.
    std::erase_if(points, [](std::string const& point) { return !point.starts_with("recording.finish_"); });
    // Pins the order: the index is written before the size fields are patched. It also reports an
    // empty list, with which the loop below would pass without a single kill.
    EXPECT_EQ(points, (std::vector<std::string>{"recording.finish_index_written", "recording.finish_riff_patched",
                                                "recording.finish_movi_patched", "recording.finish_frames_patched"}));
    // An undisturbed run gives the reference bytes. Later runs write to the same path, so they
    // must be read before the loop.
    ASSERT_TRUE(tavro::test::run_child("AviFinishChild.WritesAndFinishes", where).passed());
    auto const whole = test::read_bytes(video);
    for (auto const& point : points) {
        SCOPED_TRACE(point);
        // A fresh copy per point, so faults of earlier rounds do not pile up.
        auto variables = where;
        variables.emplace_back("TAVRO_TEST_FAULTS", point + "=crash");
        ASSERT_TRUE(tavro::test::run_child("AviFinishChild.WritesAndFinishes", variables).killed());
        // The child uses the writer directly, so the test itself writes the marker that names this
        // folder and video for the sweep.
        ASSERT_TRUE(write_active_recorder_marker(root, ActiveRecorderMarker{.pid = kKilledFinishPid,
                                                                            .recording_id = "recording-kill",
                                                                            .output_dir = folder.string(),
                                                                            .video_path = video.string(),
                                                                            .started_at_ms = 1,
                                                                            .process_start = std::nullopt}));
        reap_orphaned_recordings_in(root, ::getpid());
        // Checks with an independent reader that the width is 32 and all five frames can be read,
        // before the exact comparison.
        EXPECT_EQ(test::ffprobe_width_and_frames(video), "32,5\n");
        EXPECT_EQ(test::read_bytes(video), whole) << "the file the finish would have made";
    }
}

}  // namespace
}  // namespace tavro::recording
