// A child's output decoded as it arrives, and git's output read for the project context. The
// decoded capture is the same wherever the reads were cut and equals decoding and capping the whole
// stream at once; a capped answer is valid UTF-8 and says how long the output was. The filter
// drivers of a listing, listed again, read the same, and each is switched off by settings whose key
// (up to the first "=", as git reads it) names that driver. Status lines add up over a line break.
// The first byte chooses the cut pattern and whether the body is repeated past the cap.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/git_guard.hpp"
#include "core/unicode.hpp"
#include "fuzz_check.hpp"
#include "shell_exec/command_result.hpp"
#include "workers/git_output.hpp"

namespace {

std::string capture(std::string_view body, unsigned seed) {
    tavro::shell_exec::LossyCapture lossy;
    std::size_t step = 1;
    while (!body.empty()) {
        auto const length = std::min(body.size(), step);
        lossy.feed(body.substr(0, length));
        body.remove_prefix(length);
        step = step % (seed + 1) + 1;
    }
    lossy.end();
    return lossy.text().finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    using namespace tavro;
    if (size == 0) return 0;
    unsigned seed = data[0] % 64;
    auto const input = fuzz::bytes(data + 1, size - 1);
    std::string body(input);
    // Past the cap, in longer reads: a child's output arrives in pipe-sized pieces.
    if ((data[0] & 0xC0) == 0xC0 && !input.empty()) {
        while (body.size() <= shell_exec::kOutputCapBytes)
            body += input;
        seed += 4096;
    }

    tavro::shell_exec::LossyCapture at_once;
    at_once.feed(body);
    at_once.end();
    auto const whole = at_once.text().finish();
    FUZZ_CHECK(capture(body, seed) == whole, input);
    auto const decoded = unicode::to_valid_utf8(body);
    FUZZ_CHECK(whole == shell_exec::truncate_output(decoded), input);
    FUZZ_CHECK(unicode::is_valid_utf8(whole), input);
    if (decoded.size() > shell_exec::kOutputCapBytes) {
        FUZZ_CHECK(whole.ends_with(fmt::format("\n\n[Truncated: output was {} bytes]", decoded.size())), input);
        FUZZ_CHECK(decoded.starts_with(whole.substr(0, whole.rfind("\n\n[Truncated: "))), input);
    }

    auto const drivers = git_guard::filter_driver_names(input);
    std::string listed;
    for (auto const& driver : drivers) {
        FUZZ_CHECK(!driver.empty() && driver.find('\0') == std::string::npos, driver);
        listed += "filter." + driver + ".clean";
        listed += '\0';
    }
    FUZZ_CHECK(git_guard::filter_driver_names(listed) == drivers, input);
    {
        auto const settings = git_guard::filter_blanking_settings(input);
        FUZZ_CHECK(settings.size() == 4 * drivers.size(), input);
        std::size_t index = 0;
        for (auto const& driver : drivers) {
            for (std::string_view key : {"clean", "smudge", "process", "required"}) {
                auto const& setting = settings[index++];
                FUZZ_CHECK(setting.first == "filter." + driver + "." + std::string(key), setting.first);
            }
        }
    }

    auto const newline = input.find('\n');
    if (newline != std::string_view::npos) {
        auto const before = input.substr(0, newline);
        auto const after = input.substr(newline + 1);
        if (!before.ends_with('\r')) {
            FUZZ_CHECK(chat_model_worker::count_status_lines(input) ==
                           chat_model_worker::count_status_lines(before) + chat_model_worker::count_status_lines(after),
                       input);
        }
    }
    return 0;
}
