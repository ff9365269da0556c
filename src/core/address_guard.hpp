#pragma once
// Which connected addresses a request to "the outside" may reach: public unicast only. The HTTP
// client checks the address of every connection it opens (each redirect hop and reconnect, after
// name resolution), so a name that resolves to this machine or the local network, a redirect to
// one, or a rebinding between check and connect are all refused with nothing sent.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::net {

// The refused range an address lies in ("loopback", "private", "link-local", "unique local",
// "unspecified", "multicast", "broadcast", "reserved", "shared address space", "documentation",
// "benchmarking"), or nullopt for a public address. IPv4-mapped (::ffff:a.b.c.d), IPv4-compatible
// (::a.b.c.d), NAT64 (64:ff9b::/96) and 6to4 (2002::/16) forms are judged by the IPv4 address
// they carry.
std::optional<std::string_view> refused_range(sockaddr const* address);
std::optional<std::string_view> refused_range(std::string_view numeric_address);

// "127.0.0.1" or "::1"; empty for another family.
std::string address_text(sockaddr const* address);
std::uint16_t address_port(sockaddr const* address);

}  // namespace tavro::net
