// Which addresses the outside-only fetch may connect to. Classification only: no traffic.
#include "core/address_guard.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavro::net {
namespace {

TEST(AddressGuard, RefusesEveryLocalAndSpecialRangeInEveryForm) {
    struct Case {
        // Plain text as a caller would pass it. The last row does not parse as an address and is
        // refused as "reserved", so unreadable input is not let through.
        char const* address;
        // The name of the range that refuses the address, or nullopt when a connection is allowed.
        // The exact name matters, since a refusal for the wrong reason fails too.
        std::optional<std::string_view> range;
    } const cases[] = {
        {"8.8.8.8", std::nullopt},
        {"93.184.216.34", std::nullopt},
        {"127.0.0.1", "loopback"},
        {"127.255.0.9", "loopback"},
        {"10.1.2.3", "private"},
        {"172.16.0.1", "private"},
        {"172.31.255.255", "private"},
        {"172.32.0.1", std::nullopt},
        {"192.168.1.1", "private"},
        {"100.64.0.1", "shared address space"},
        {"100.127.255.255", "shared address space"},
        {"100.128.0.1", std::nullopt},
        {"169.254.169.254", "link-local"},
        {"0.0.0.0", "unspecified"},
        {"0.1.2.3", "unspecified"},
        {"224.0.0.251", "multicast"},
        {"239.255.255.250", "multicast"},
        {"255.255.255.255", "broadcast"},
        {"240.0.0.1", "reserved"},
        {"192.0.0.8", "reserved"},
        {"192.0.2.1", "documentation"},
        {"198.18.0.1", "benchmarking"},
        {"2606:4700::1111", std::nullopt},
        {"::", "unspecified"},
        {"::1", "loopback"},
        {"::ffff:127.0.0.1", "loopback"},
        {"::ffff:10.0.0.1", "private"},
        {"::ffff:8.8.8.8", std::nullopt},
        {"::127.0.0.1", "loopback"},
        {"::192.168.0.1", "private"},
        {"64:ff9b::7f00:1", "loopback"},
        {"64:ff9b::a9fe:a9fe", "link-local"},
        {"64:ff9b::808:808", std::nullopt},
        {"64:ff9b:1::1", "private"},
        {"2002:7f00:1::1", "loopback"},
        {"2002:0808:0808::1", std::nullopt},
        {"fc00::1", "unique local"},
        {"fd12:3456::1", "unique local"},
        {"fe80::1", "link-local"},
        {"febf::1", "link-local"},
        {"fec0::1", "reserved"},
        {"ff02::1", "multicast"},
        {"2001:db8::1", "documentation"},
        {"3fff::", "documentation"},
        {"3fff:fff:ffff:ffff:ffff:ffff:ffff:ffff", "documentation"},
        {"3fff:1000::1", std::nullopt},
        {"3ffe:ffff::1", std::nullopt},
        // Teredo, with the inverted client 127.0.0.1 and with a public client
        {"2001:0:4136:e378:8000:63bf:80ff:fffe", "Teredo"},
        {"2001:0000:4136:e378:8000:63bf:f7f7:f7f7", "Teredo"},
        {"2001::", "Teredo"},
        {"2001:0:ffff:ffff:ffff:ffff:ffff:ffff", "Teredo"},
        {"2001:2::", "benchmarking"},
        {"2001:2:0:ffff:ffff:ffff:ffff:ffff", "benchmarking"},
        {"2001:2:1::1", std::nullopt},
        {"2001:10::", "ORCHID"},
        {"2001:1f:ffff:ffff:ffff:ffff:ffff:ffff", "ORCHID"},
        {"2001:20::1", std::nullopt},     // ORCHIDv2
        {"2001:1::1", std::nullopt},      // PCP anycast
        {"2001:3::1", std::nullopt},      // AMT
        {"2001:4:112::1", std::nullopt},  // AS112
        {"2001:200::1", std::nullopt},
        {"100::1", "reserved"},
        {"4000::1", "reserved"},
        {"not an address", "reserved"},
    };
    // EXPECT_EQ does not stop the loop, so one run reports every wrong row. The address is added
    // to the message because many rows share a range name.
    for (auto const& c : cases)
        EXPECT_EQ(refused_range(c.address), c.range) << c.address;
}

}  // namespace
}  // namespace tavro::net
