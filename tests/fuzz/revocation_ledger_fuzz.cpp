// The ledger of revocations still owed, on arbitrary stored text: a ledger is read whole exactly
// when every entry is an object of a known kind with its members, each value as the text holds it;
// what is read writes back and reads the same (and writing is a fixed point); a refusal is one of
// the reader's texts.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "fuzz_check.hpp"
#include "profiles/revocation_ledger.hpp"

namespace {

namespace queue = tavro::revocation_queue;

std::optional<std::string> text_member(nlohmann::json const& object, char const* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// The entries the value holds, judged here from the value alone.
std::optional<std::vector<queue::PendingRevocation>> judged_entries(nlohmann::json const& root) {
    if (!root.is_object()) return std::nullopt;
    auto pending = root.find("pending");
    if (pending == root.end()) return std::vector<queue::PendingRevocation>{};
    if (!pending->is_array()) return std::nullopt;
    std::vector<queue::PendingRevocation> entries;
    for (auto const& element : *pending) {
        if (!element.is_object()) return std::nullopt;
        auto const profile = text_member(element, "profile_id");
        auto const kind = text_member(element, "target");
        auto const created = element.find("created_at");
        if (!profile || !kind || created == element.end()) return std::nullopt;
        std::int64_t created_at = 0;
        if (created->is_number_unsigned()) {
            auto const value = created->get<std::uint64_t>();
            if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
            created_at = static_cast<std::int64_t>(value);
        } else if (created->is_number_integer()) {
            created_at = created->get<std::int64_t>();
        } else {
            return std::nullopt;
        }
        queue::PendingRevocation entry{
            .profile_id = *profile, .target = queue::AccountSessionsTarget{}, .created_at = created_at};
        if (*kind == "api_key") {
            auto const org = text_member(element, "org_id");
            auto const key = text_member(element, "key_id");
            if (!org || !key) return std::nullopt;
            entry.target = queue::ApiKeyTarget{.org_id = *org, .key_id = *key};
        } else if (*kind == "device_session") {
            auto const session = text_member(element, "session_id");
            if (!session) return std::nullopt;
            entry.target = queue::DeviceSessionTarget{.session_id = *session};
        } else if (*kind != "account_sessions") {
            return std::nullopt;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// The reader's texts: serde's wordings of a wrong type, a missing member, an unknown kind.
bool reader_text(std::string_view message) {
    return message.starts_with("invalid type: ") || message.starts_with("missing field `") ||
           (message.starts_with("unknown variant `") &&
            message.ends_with(", expected one of `api_key`, `device_session`, `account_sessions`")) ||
           message.starts_with("invalid value: ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto document = tavro::parse_strict(tavro::fuzz::bytes(data, size));
    if (!document) return 0;
    // The settings store has parsed the file already: a repeated key is gone by now.
    nlohmann::json const root = std::move(*document).take_root();
    std::string const shown = root.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

    auto const ledger = queue::parse_ledger(root);
    auto const judged = judged_entries(root);
    if (!ledger) {
        FUZZ_CHECK(reader_text(ledger.error().message), ledger.error().message);
        FUZZ_CHECK(!judged, shown);
        return 0;
    }
    FUZZ_CHECK(judged && *judged == ledger->pending, shown);

    nlohmann::json const written = queue::ledger_json(*ledger);
    auto const again = queue::parse_ledger(written);
    FUZZ_CHECK(again && *again == *ledger, written.dump());
    FUZZ_CHECK(queue::ledger_json(*again) == written, written.dump());
    for (auto const& entry : ledger->pending)
        FUZZ_CHECK(!queue::target_label(entry.target).empty(), written.dump());
    return 0;
}
