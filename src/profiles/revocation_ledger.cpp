#include "profiles/revocation_ledger.hpp"

#include <array>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace tavro::revocation_queue {

namespace {

constexpr std::array<std::string_view, 3> kTargetTags{"api_key", "device_session", "account_sessions"};

Result<PendingRevocation> read_entry(nlohmann::json const& value, ReadContext& context) {
    // A flattened record has no sequence form.
    if (!value.is_object()) return fail(invalid_type_error(value, "struct PendingRevocation"));
    ObjectReader object(value, context, "struct PendingRevocation");
    PendingRevocation entry;
    entry.profile_id = object.required<std::string>("profile_id");
    entry.created_at = object.required<std::int64_t>("created_at");
    auto const tag = object.required<std::string>("target");
    if (object.failed()) {
        TRY(object.finish());
    }
    if (tag == "api_key") {
        ApiKeyTarget target{.org_id = object.required<std::string>("org_id"),
                            .key_id = object.required<std::string>("key_id")};
        entry.target = std::move(target);
    } else if (tag == "device_session") {
        entry.target = DeviceSessionTarget{.session_id = object.required<std::string>("session_id")};
    } else if (tag == "account_sessions") {
        entry.target = AccountSessionsTarget{};
    } else {
        return fail(unknown_variant_error(tag, kTargetTags));
    }
    return object.finish(std::move(entry));
}

nlohmann::json entry_json(PendingRevocation const& entry) {
    nlohmann::json object{{"profile_id", entry.profile_id}, {"created_at", entry.created_at}};
    std::visit(
        [&](auto const& target) {
            using T = std::decay_t<decltype(target)>;
            if constexpr (std::is_same_v<T, ApiKeyTarget>) {
                object["target"] = "api_key";
                object["org_id"] = target.org_id;
                object["key_id"] = target.key_id;
            } else if constexpr (std::is_same_v<T, DeviceSessionTarget>) {
                object["target"] = "device_session";
                object["session_id"] = target.session_id;
            } else {
                object["target"] = "account_sessions";
            }
        },
        entry.target);
    return object;
}

}  // namespace

std::string_view target_label(RevocationTarget const& target) {
    switch (target.index()) {
        case 0:
            return "workspace API key";
        case 1:
            return "device session";
        default:
            return "account-wide sessions";
    }
}

Result<RevocationLedger> parse_ledger(nlohmann::json const& value) {
    if (!value.is_object()) return fail(invalid_type_error(value, "struct RevocationLedger"));
    ReadContext context;
    RevocationLedger ledger;
    auto const pending = value.find("pending");
    if (pending == value.end()) return ledger;
    if (!pending->is_array()) return fail(invalid_type_error(*pending, "a sequence"));
    ledger.pending.reserve(pending->size());
    for (auto const& element : *pending) {
        auto entry = TRY(read_entry(element, context));
        ledger.pending.push_back(std::move(entry));
    }
    return ledger;
}

nlohmann::json ledger_json(RevocationLedger const& ledger) {
    auto pending = nlohmann::json::array();
    for (auto const& entry : ledger.pending)
        pending.push_back(entry_json(entry));
    return nlohmann::json{{"pending", std::move(pending)}};
}

}  // namespace tavro::revocation_queue
