#pragma once
// Reading a publisher tool call's path as sent, and as a forgiving router may read it. Pure; any
// thread. See publisher_dispatch.hpp for why a near miss is refused.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::gateway_http {

struct PublisherTarget {
    std::string publisher_slug;  // percent-decoded
    std::string tool_name;       // percent-decoded
    bool operator==(PublisherTarget const&) const = default;
};

enum class PublisherPathKind {
    NotPublisherTool,  // sent without any handle check
    Tool,              // exactly /publishers/{slug}/_mcp/tools/{tool}
    NearMiss,          // refused: would reach a tool unchecked on a router that normalises paths
                       // (escapes decoded, letter case, empty segments, "." and "..")
};
struct PublisherPath {
    PublisherPathKind kind = PublisherPathKind::NotPublisherTool;
    std::optional<PublisherTarget> target;  // Tool only
};
// `path` as sent: percent-encoded, without query.
PublisherPath classify_publisher_path(std::string_view path);

// The way a forgiving router may read the path: valid escapes decoded, letters lower-cased,
// empty segments gone, and "." and ".." resolved as a normalising router would.
std::vector<std::string> router_segments(std::string_view path);

}  // namespace tavro::gateway_http
