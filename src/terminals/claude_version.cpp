#include "terminals/claude_version.hpp"

#include "core/process.hpp"
#include "core/unicode.hpp"

namespace tavro::terminals {

std::optional<std::string> claude_version(std::string const& path, std::chrono::milliseconds limit) {
    SpawnOptions options;
    options.program = "claude";
    options.args = {"--version"};
    options.environment = Environment::current();
    options.environment.set("PATH", path);
    CaptureOptions capture;
    capture.time_limit = limit;
    auto output = run_and_capture(std::move(options), std::move(capture));
    if (!output || output->timed_out == TimedOut::Yes || !output->status.success()) return std::nullopt;
    return claude_version_from_output(output->stdout_text);
}

std::optional<std::string> claude_version_from_output(std::string_view output) {
    if (!unicode::is_valid_utf8(output)) return std::nullopt;
    std::string_view const word = unicode::first_word(output);
    if (word.empty()) return std::nullopt;
    return std::string(word);
}

}  // namespace tavro::terminals
