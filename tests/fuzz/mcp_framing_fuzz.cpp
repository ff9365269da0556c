// The stdio line reader and response reader on arbitrary server output. The reader's lines are the
// input split at LF, an over-long line reported once and dropped; the response reader ends on every
// input, returns only non-null results and never reads past the stream.
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "mcp/framing.hpp"

namespace {

constexpr std::size_t kFuzzMaxLine = 64;

std::unique_ptr<tavro::mcp::LineReader> fuzz_reader_over(std::string_view bytes,
                                                         std::shared_ptr<tavro::WakeFd const> wake) {
    std::array<int, 2> fds{};
    if (::pipe(fds.data()) != 0) std::abort();
    // Inputs stay below the pipe's buffer (libFuzzer's default length is 4096).
    if (::write(fds[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    ::close(fds[1]);
    return std::make_unique<tavro::mcp::LineReader>(tavro::UniqueFd(fds[0]), std::move(wake), kFuzzMaxLine);
}

// "L:<line>" per line, "E" per over-long line.
std::vector<std::string> expected_lines(std::string_view bytes) {
    std::vector<std::string> out;
    while (!bytes.empty()) {
        auto feed = bytes.find('\n');
        auto line = bytes.substr(0, feed);
        out.push_back(line.size() > kFuzzMaxLine ? std::string("E") : "L:" + std::string(line));
        if (feed == std::string_view::npos) break;
        bytes.remove_prefix(feed + 1);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size > 16384) return 0;
    auto bytes = tavro::fuzz::bytes(data, size);
    auto wake = std::make_shared<tavro::WakeFd>(std::move(tavro::WakeFd::create().value()));

    auto lines = fuzz_reader_over(bytes, wake);
    std::vector<std::string> got;
    for (;;) {
        auto line = lines->read_line();
        if (!line) {
            got.emplace_back("E");
            continue;
        }
        if (!*line) break;
        got.push_back("L:" + **line);
        FUZZ_CHECK(got.size() <= size + 1, "more lines than bytes");
    }
    // A final over-long line without a line feed is reported, then the stream ends.
    FUZZ_CHECK(got == expected_lines(bytes), bytes);

    auto responses = fuzz_reader_over(bytes, wake);
    std::size_t calls = 0;
    for (;;) {
        auto response = tavro::mcp::read_response(*responses, 1, "fuzz");
        ++calls;
        FUZZ_CHECK(calls <= size + 2, "the response reader did not reach the end");
        if (response) {
            FUZZ_CHECK(!response->is_null(), "a null result was returned");
            continue;
        }
        if (response.error().message == "MCP process closed unexpectedly") break;
    }
    return 0;
}
