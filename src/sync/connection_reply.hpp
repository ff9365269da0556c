#pragma once
// The vendor's reply to a connection-string request, read without the client or the cache: the
// one reader of that outside text, small enough for a fuzz target to link alone.
#include <string_view>

#include "core/result.hpp"
#include "core/secret.hpp"

namespace tavro::sync {

// The vendor's reply, read strictly: "data"."connection_string" (a text), other members ignored.
// Errors: "connection string response parse failed: {}".
Result<Secret> parse_connection_string_reply(std::string_view body);

}  // namespace tavro::sync
