#include "core/resource_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace tavro {
namespace {

TEST(ResourceDir, ExecutableIsTheRunningTestProgram) {
    auto exe = current_executable_path();
    ASSERT_TRUE(exe.has_value()) << exe.error().message;
    EXPECT_TRUE(exe->is_absolute());
    EXPECT_TRUE(std::filesystem::is_regular_file(*exe));
}

}  // namespace
}  // namespace tavro
