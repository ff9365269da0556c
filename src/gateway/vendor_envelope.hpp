#pragma once
// The wrapper shapes of the vendor's replies, read in one place by every backend caller before it
// looks at any field. Each reader returns a view into the value it was given (never a copy) or an
// absent result, and never fails: deciding that a reply is unusable is the caller's business.
//
//   data envelope    {"data": X} or {"data": X, "pagination": ...}      -> X
//   publisher reply  after that, an object with both "status" and "body" -> "body"
//   anything else    the payload itself
//
// A caller of a publisher reads publisher_status first (400 or more: the publisher failed), then takes
// unwrap_publisher_body as its payload. Thread-safe; no allocation.
#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace tavro::gateway_envelope {

// "data" is unwrapped only when every other member is "pagination": {"data", "meta"} stays whole.
nlohmann::json const& unwrap_data_response(nlohmann::json const& value);

// After data unwrapping: "body" of a publisher reply, else the data-unwrapped value.
nlohmann::json const& unwrap_publisher_body(nlohmann::json const& value);

// After data unwrapping: the publisher's "status" beside "body" when it is a JSON integer that is zero
// or more (200.0, "200", -1 and null are absent).
std::optional<std::uint64_t> publisher_status(nlohmann::json const& value);

// After data unwrapping: "cost" as a JSON number of any kind, or a string holding a decimal number
// with no surrounding blanks ("inf" and "nan" in any case included).
std::optional<double> publisher_cost(nlohmann::json const& value);

}  // namespace tavro::gateway_envelope
