// The skill key access audit's lines (`skills/secret_audit_log.cpp`). Every line feed ends one
// line, which is an event or is skipped; text after the last one is never an event; an event read
// writes back to a line that reads as the same event; events written out read back whole and in
// order, whatever the input put before them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "skills/secret_audit_log.hpp"

namespace {

namespace sb = tavro::secret_broker;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const input = tavro::fuzz::bytes(data, size);
    std::size_t skipped = 0;
    auto const events = sb::parse_audit_lines(input, skipped);
    auto const lines = static_cast<std::size_t>(std::count(input.begin(), input.end(), '\n'));
    FUZZ_CHECK(events.size() + skipped == lines, input);

    std::string again;
    for (auto const& event : events) {
        auto const line = sb::audit_line(event);
        FUZZ_CHECK(line.find('\n') == line.size() - 1, line);
        again += line;
    }
    std::size_t skipped_again = 0;
    auto const read_again = sb::parse_audit_lines(again, skipped_again);
    FUZZ_CHECK(skipped_again == 0 && read_again == events, again);

    // A torn tail after the input's last whole line hides none of the events before it.
    auto const last = input.rfind('\n');
    std::string torn(input.substr(0, last == std::string_view::npos ? 0 : last + 1));
    torn += again;
    torn += R"({"id":"torn")";
    std::size_t skipped_torn = 0;
    auto const read_torn = sb::parse_audit_lines(torn, skipped_torn);
    FUZZ_CHECK(read_torn.size() == events.size() * 2 && skipped_torn == skipped, torn);
    FUZZ_CHECK(std::equal(events.begin(), events.end(), read_torn.end() - static_cast<std::ptrdiff_t>(events.size())),
               torn);
    return 0;
}
