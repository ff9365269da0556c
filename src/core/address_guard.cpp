/*
 * Sorts a socket address or a numeric address text into a named refused range, or nullopt when it
 * may be contacted. Both refused_range forms reduce their input to an IPv4 number in host byte
 * order or to sixteen IPv6 bytes, then pass it to refused4 or refused6. IPv6 forms that carry an
 * IPv4 address mostly go back through the IPv4 table. Input that cannot be understood is refused,
 * not let through.
 */
#include "core/address_guard.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>

namespace tavro::net {

namespace {

// `base` must have zeros in all bits past the first `bits`, or the masked comparison in refused4
// can never match it.
struct Range4 {
    std::uint32_t base;
    int bits;
    std::string_view name;
};

constexpr std::uint32_t ip4(unsigned a, unsigned b, unsigned c, unsigned d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
}

// Special-purpose IPv4 ranges (RFC 6890 and its updates); the broadcast address before 240/4.
constexpr std::array<Range4, 16> kRefused4 = {{
    {ip4(0, 0, 0, 0), 8, "unspecified"},
    {ip4(10, 0, 0, 0), 8, "private"},
    {ip4(100, 64, 0, 0), 10, "shared address space"},
    {ip4(127, 0, 0, 0), 8, "loopback"},
    {ip4(169, 254, 0, 0), 16, "link-local"},
    {ip4(172, 16, 0, 0), 12, "private"},
    {ip4(192, 0, 0, 0), 24, "reserved"},
    {ip4(192, 0, 2, 0), 24, "documentation"},
    {ip4(192, 88, 99, 0), 24, "reserved"},
    {ip4(192, 168, 0, 0), 16, "private"},
    {ip4(198, 18, 0, 0), 15, "benchmarking"},
    {ip4(198, 51, 100, 0), 24, "documentation"},
    {ip4(203, 0, 113, 0), 24, "documentation"},
    {ip4(224, 0, 0, 0), 4, "multicast"},
    {ip4(255, 255, 255, 255), 32, "broadcast"},
    {ip4(240, 0, 0, 0), 4, "reserved"},
}};

// The first match in table order gives the name, so a narrower range must stand before a wider one
// that contains it.
std::optional<std::string_view> refused4(std::uint32_t address) {
    for (auto const& range : kRefused4) {
        std::uint32_t const mask = range.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - range.bits);
        if ((address & mask) == range.base) return range.name;
    }
    return std::nullopt;
}

// Each byte is widened before the shift, since a plain byte would become a signed int and 0xff <<
// 24 would not fit.
std::uint32_t v4_at(std::uint8_t const* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
           bytes[3];
}

bool zeros(std::uint8_t const* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

// The order matters. The forms carrying an IPv4 address must be judged before the final 2000::/3
// test, which would refuse the mapped and NAT64 ones whatever address they hold.
std::optional<std::string_view> refused6(std::uint8_t const* b) {
    if (zeros(b, 15) && b[15] == 0) return "unspecified";
    if (zeros(b, 15) && b[15] == 1) return "loopback";
    // ::ffff:a.b.c.d, mapped
    if (zeros(b, 10) && b[10] == 0xff && b[11] == 0xff) return refused4(v4_at(b + 12));
    // ::a.b.c.d, compatible (deprecated, but a stack may still route it to IPv4)
    if (zeros(b, 12)) return refused4(v4_at(b + 12));
    // 64:ff9b::/96, NAT64 to a.b.c.d
    if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && zeros(b + 4, 8)) return refused4(v4_at(b + 12));
    // 64:ff9b:1::/48, local-use NAT64
    if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && b[4] == 0x00 && b[5] == 0x01) return "private";
    // 2002:a.b.c.d::/48, 6to4
    if (b[0] == 0x20 && b[1] == 0x02) return refused4(v4_at(b + 2));
    // The mask ignores the lowest bit, so both fc and fd as first byte match: fc00::/7.
    if ((b[0] & 0xfe) == 0xfc) return "unique local";
    // Only the top two bits of the second byte count: fe80 to febf are link-local, fec0 to feff
    // fall to the next line.
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return "link-local";
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return "reserved";  // site-local, deprecated
    if (b[0] == 0xff) return "multicast";
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return "documentation";
    // 3fff::/20, documentation
    if (b[0] == 0x3f && b[1] == 0xff && (b[2] & 0xf0) == 0x00) return "documentation";
    // Third byte 0 or 1, that is 2001::/23.
    if (b[0] == 0x20 && b[1] == 0x01 && (b[2] & 0xfe) == 0x00) {
        // 2001::/32, Teredo: the client's IPv4 address rides inverted in the last 32 bits, so a
        // relay may deliver it anywhere, loopback included.
        if (b[2] == 0x00 && b[3] == 0x00) return "Teredo";
        // The blocks of 2001::/23 not globally reachable; AMT, AS112, ORCHIDv2 and the rest stay.
        if (b[2] == 0x00 && b[3] == 0x02 && b[4] == 0x00 && b[5] == 0x00) return "benchmarking";  // 2001:2::/48
        if (b[2] == 0x00 && (b[3] & 0xf0) == 0x10) return "ORCHID";                               // 2001:10::/28
    }
    if (b[0] == 0x01 && zeros(b + 1, 7)) return "reserved";  // 100::/64, discard
    // Everything outside 2000::/3 is not assigned for global unicast.
    if ((b[0] & 0xe0) != 0x20) return "reserved";
    return std::nullopt;
}

}  // namespace

// Copies into a local struct of the right type instead of casting the pointer, which avoids
// alignment and aliasing trouble. The memory behind `address` must be as large as its family's
// struct. ntohl is needed because the table is in host order.
std::optional<std::string_view> refused_range(sockaddr const* address) {
    if (address == nullptr) return "reserved";
    if (address->sa_family == AF_INET) {
        sockaddr_in v4{};
        std::memcpy(&v4, address, sizeof v4);
        return refused4(ntohl(v4.sin_addr.s_addr));
    }
    if (address->sa_family == AF_INET6) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, address, sizeof v6);
        return refused6(v6.sin6_addr.s6_addr);
    }
    return "reserved";
}

std::optional<std::string_view> refused_range(std::string_view numeric_address) {
    // inet_pton needs a terminated string, which a string_view does not promise. Names are not
    // resolved: "localhost" parses as neither family and ends as "reserved".
    std::string const text(numeric_address);
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return refused4(ntohl(v4.s_addr));
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return refused6(v6.s6_addr);
    return "reserved";
}

std::string address_text(sockaddr const* address) {
    // Large enough for the longest text of either family. The zero fill is what makes an unknown
    // family return an empty string. `address` must not be null here, unlike in refused_range.
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET) {
        sockaddr_in v4{};
        std::memcpy(&v4, address, sizeof v4);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    } else if (address->sa_family == AF_INET6) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, address, sizeof v6);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    }
    return text;
}

// Returns the port in host order, and 0 for a family other than IPv4 or IPv6. `address` must not
// be null.
std::uint16_t address_port(sockaddr const* address) {
    if (address->sa_family == AF_INET) {
        sockaddr_in v4{};
        std::memcpy(&v4, address, sizeof v4);
        return ntohs(v4.sin_port);
    }
    if (address->sa_family == AF_INET6) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, address, sizeof v6);
        return ntohs(v6.sin6_port);
    }
    return 0;
}

}  // namespace tavro::net
