#pragma once
// Where the sandbox launcher is: the small executable "tavro-launcher", installed beside the
// desktop's own. Every confined start (agents, the browser-automation server's browser, the PDF
// converter) goes through it, so none pays for loading the desktop's window libraries.
#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace tavro::sandbox {

inline constexpr std::string_view kLauncherFileName = "tavro-launcher";

// The launcher beside `executable`. NotFound, with a sentence saying what to do, when no
// executable regular file is there.
Result<std::filesystem::path> launcher_beside(std::filesystem::path const& executable);

// The launcher beside the running executable.
Result<std::filesystem::path> launcher_executable();

}  // namespace tavro::sandbox
