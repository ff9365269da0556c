// A video cut short is finished into the very file the writer would have made from its whole frames.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "recording/avi_repair.hpp"
#include "recording/avi_writer.hpp"
#include "recording_test_support.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::recording {
namespace {

class AviRepair : public testing::Test {
protected:
    // The frames written and the file left unfinished, as a killed recorder leaves it.
    std::filesystem::path unfinished(char const* name, std::vector<std::size_t> const& sizes) {
        auto const path = home.root() / name;
        auto writer = MjpegAviWriter::create(path, 320, 200);
        EXPECT_TRUE(writer);
        for (auto size : sizes)
            EXPECT_TRUE(writer->write_frame(std::vector<std::uint8_t>(size, static_cast<std::uint8_t>(size))));
        return path;
    }
    std::vector<std::uint8_t> finished(std::vector<std::size_t> const& sizes) {
        auto const path = home.root() / "expected.avi";
        auto writer = MjpegAviWriter::create(path, 320, 200);
        for (auto size : sizes)
            EXPECT_TRUE(writer->write_frame(std::vector<std::uint8_t>(size, static_cast<std::uint8_t>(size))));
        EXPECT_TRUE(writer->finish(static_cast<std::uint32_t>(sizes.size())));
        return test::read_bytes(path);
    }
    void append(std::filesystem::path const& path, std::string const& bytes) {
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
    EXPECT_EQ(finish_partial_avi(path).value(), PartialAviOutcome::AlreadyFinished);
}

TEST_F(AviRepair, ATornLastChunkIsCutAndAMissingPadWritten) {
    auto const torn = unfinished("torn.avi", {10, 7});
    append(torn, std::string("00dc\xf4\x01\x00\x00", 8) + std::string(20, 'j'));
    ASSERT_TRUE(finish_partial_avi(torn));
    EXPECT_EQ(test::read_bytes(torn), finished({10, 7}));

    auto const unpadded = unfinished("unpadded.avi", {10, 7});
    std::filesystem::resize_file(unpadded, std::filesystem::file_size(unpadded) - 1);
    ASSERT_TRUE(finish_partial_avi(unpadded));
    EXPECT_EQ(test::read_bytes(unpadded), finished({10, 7}));

    auto const half_header = unfinished("half.avi", {10});
    append(half_header, "00d");
    ASSERT_TRUE(finish_partial_avi(half_header));
    EXPECT_EQ(test::read_bytes(half_header), finished({10}));
}

TEST_F(AviRepair, LeavesAFileWithoutFramesAndRefusesOtherFiles) {
    auto const empty = unfinished("empty.avi", {});
    EXPECT_EQ(finish_partial_avi(empty).value(), PartialAviOutcome::NoFrames);
    EXPECT_EQ(std::filesystem::file_size(empty), 224u);
    auto const other = home.root() / "other.avi";
    std::ofstream(other, std::ios::binary) << std::string(300, 'x');
    EXPECT_EQ(finish_partial_avi(other).error().message, "Not a recording's video: the header is not this writer's");
    std::ofstream(other, std::ios::binary) << "RIFF";
    EXPECT_EQ(finish_partial_avi(other).error().message, "Not a recording's video: shorter than its header");
    std::filesystem::create_symlink(empty, home.root() / "link.avi");
    EXPECT_FALSE(finish_partial_avi(home.root() / "link.avi")) << "a link is not followed";
}

}  // namespace
}  // namespace tavro::recording
