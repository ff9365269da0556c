/*
 * Checks how the text of a remote debugging port is parsed, through one table of inputs with the
 * port expected from each, or no value where the text is refused.
 */
#include "shell/automation.hpp"

#include <optional>
#include <ostream>
#include <string_view>

#include <gtest/gtest.h>

namespace {

struct PortCase {
    std::string_view label;
    std::string_view text;
    // Empty when the text must be refused. That differs from 0, which is accepted as a port.
    std::optional<std::uint16_t> port;
};
void PrintTo(PortCase const& c, std::ostream* out) { *out << c.label; }

class RemoteDebugPort : public testing::TestWithParam<PortCase> {};

TEST_P(RemoteDebugPort, IsAnUnsignedSixteenBitNumber) {
    EXPECT_EQ(tavro::shell::parse_remote_debug_port(GetParam().text), GetParam().port);
}

// Surrounding spaces and a leading plus are tolerated, but a space or letter between digits is
// not. The bound is on the value, not the number of digits: 65536 is one past sixteen bits and
// fails, while 9222 behind a long run of zeros passes.
INSTANTIATE_TEST_SUITE_P(Texts, RemoteDebugPort,
                         testing::Values(PortCase{"plain", "9222", 9222}, PortCase{"spaces_around", " 9222 ", 9222},
                                         PortCase{"leading_plus", "+9222", 9222}, PortCase{"largest", "65535", 65535},
                                         PortCase{"zero", "0", 0}, PortCase{"too_large", "65536", std::nullopt},
                                         PortCase{"negative", "-1", std::nullopt}, PortCase{"empty", "", std::nullopt},
                                         PortCase{"sign_alone", "+", std::nullopt},
                                         PortCase{"letter_inside", "92a2", std::nullopt},
                                         PortCase{"inner_space", "92 22", std::nullopt},
                                         PortCase{"many_digits", "00000000000000000009222", 9222}),
                         [](auto const& info) { return std::string(info.param.label); });

}  // namespace
