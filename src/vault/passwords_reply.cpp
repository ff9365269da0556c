/*
 * Turns the text of a service reply into a typed record or one error. parse_data_body parses
 * strictly, checks the data-unwrapped value for an upstream failure, and otherwise takes the
 * publisher body through parse_publisher_payload and reads its "data" member as the record.
 * vault_account_of uses the same path to sort the account check's answer into three cases. Nothing
 * is kept between calls, so they may come in any order.
 */
#include "vault/passwords_reply.hpp"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/unicode.hpp"
#include "gateway/vendor_envelope.hpp"
#include "vault/passwords_records.hpp"

namespace tavro::vault {

namespace {

// Counted in Unicode scalars, not bytes, so a cut never splits a character's UTF-8 sequence.
constexpr std::size_t kErrorBodyScalars = 240;

// A "status" counts only as a JSON integer that is zero or more: 404.5, -1 and "500" do not.
std::optional<std::uint64_t> upstream_status(nlohmann::json const& value) {
    if (!value.is_object()) return std::nullopt;
    auto const found = value.find("status");
    if (found == value.end()) return std::nullopt;
    // Tested before the signed branch: the parser stores a non-negative integer as unsigned, and
    // one above the signed 64-bit maximum would not survive the read as int64.
    if (found->is_number_unsigned()) return found->get<std::uint64_t>();
    if (found->is_number_integer() && found->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(found->get<std::int64_t>());
    return std::nullopt;
}

}  // namespace

std::string truncate_error_body(std::string_view body) {
    // Exactly 240 scalars pass unchanged; 241 become the first 240 plus the 14-character marker.
    if (unicode::count_scalars(body) <= kErrorBodyScalars) return std::string(body);
    return unicode::cut_to_scalars(body, kErrorBodyScalars) + "...[truncated]";
}

Result<nlohmann::json> parse_publisher_payload(nlohmann::json const& value) {
    if (!value.is_string()) return value;
    auto parsed = parse_strict(value.get_ref<std::string const&>());
    if (!parsed) return fail(std::move(parsed).error());
    return std::move(*parsed).take_root();
}

VaultAccount vault_account_of(int status, std::string_view body) {
    // The status alone is not enough: a 200 whose body has no readable "data" gives Unknown.
    if (status >= 200 && status < 300)
        return parse_data_body<nlohmann::json>(body) ? VaultAccount::Exists : VaultAccount::Unknown;
    if (status != 404) return VaultAccount::Unknown;
    auto parsed = parse_strict(body);
    if (!parsed || !parsed->root().is_object()) return VaultAccount::Unknown;
    auto const& root = parsed->root();
    auto const error = root.find("error");
    if (error == root.end() || !error->is_string()) return VaultAccount::Unknown;
    // An exact, case-sensitive match, so a 404 with other wording stays Unknown.
    return error->get_ref<std::string const&>() == "no vault account" ? VaultAccount::None : VaultAccount::Unknown;
}

template <class T>
Result<T> parse_data_body(std::string_view text) {
    auto parsed = parse_strict(text);
    if (!parsed) return fail(std::move(parsed).error());
    nlohmann::json const& whole = parsed->root();
    // Checked before the payload, so an upstream 500 is reported as such and not as a bad record.
    // A status of 399 or less, or none, lets the read go on.
    if (auto status = upstream_status(gateway_envelope::unwrap_data_response(whole)); status && *status >= 400) {
        std::string const body = gateway_envelope::unwrap_publisher_body(whole).dump();
        return fail(ErrorKind::Network, fmt::format("Tavro Passwords request failed with upstream HTTP {}: {}", *status,
                                                    truncate_error_body(body)));
    }
    auto payload = parse_publisher_payload(gateway_envelope::unwrap_publisher_body(whole));
    if (!payload) return fail(std::move(payload).error());
    ReadContext context;
    ObjectReader object(*payload, context, "struct DataResponse");
    T data = object.template required<T>("data");
    return object.finish(std::move(data));
}

// The template is defined only in this file, so a record type used elsewhere needs its own line
// here to link.
template Result<IdentityRecord> parse_data_body<IdentityRecord>(std::string_view);
template Result<SyncResponse> parse_data_body<SyncResponse>(std::string_view);
template Result<std::vector<ItemSummaryRecord>> parse_data_body<std::vector<ItemSummaryRecord>>(std::string_view);
template Result<ItemRecord> parse_data_body<ItemRecord>(std::string_view);
template Result<VaultRecord> parse_data_body<VaultRecord>(std::string_view);
template Result<AccountSetupResponse> parse_data_body<AccountSetupResponse>(std::string_view);
template Result<nlohmann::json> parse_data_body<nlohmann::json>(std::string_view);

}  // namespace tavro::vault
