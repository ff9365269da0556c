#pragma once
// The bytes and request headers of a command call the page sent with a raw body (a file upload)
// instead of JSON arguments. A command handler takes it as a parameter of this type; for a JSON
// call it comes empty, so the handler refuses it in its own words.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tavro {

using RawHeaders = std::vector<std::pair<std::string, std::string>>;

struct RawBody {
    bool present = false;
    std::shared_ptr<std::vector<std::uint8_t> const> bytes;  // never null when present
    RawHeaders headers;                                      // as sent, in order
};

}  // namespace tavro
