// The vault service's records and an item's metadata plaintext: each is taken only when the strict
// reader takes the text as an object naming no member twice, a refusal is one reading error naming its position, a
// sync's vaults are every entry of its list, and metadata written back reads the same.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "fuzz_check.hpp"
#include "vault/passwords_records.hpp"

namespace {

using namespace tavro;
using namespace tavro::vault;

// Whether the top object names one of `members` twice (unknown members are ignored, repeated or not).
struct TopRepeat : nlohmann::json_sax<nlohmann::json> {
    // The finder keeps a reference to the set and no copy, so the set must outlive it. The tables
    // passed in are constants at namespace scope.
    explicit TopRepeat(std::set<std::string_view> const& members) : members(members) {}
    std::set<std::string_view> const& members;
    // Holds the listed names met so far at the top level, as strings of its own because the parser
    // only lends each key.
    std::set<std::string> names;
    // Counts the objects and arrays now open, so it is 1 for keys that belong directly to the top
    // object.
    std::size_t depth = 0;
    bool repeated = false;

    // Returning true keeps the parser going. Scalar values cannot repeat a name, so these
    // callbacks do nothing else.
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, string_t const&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    // Arrays count as well as objects; otherwise an object inside a top-level array would have its
    // keys taken for top-level ones.
    bool start_object(std::size_t) override { return ++depth, true; }
    bool key(string_t& name) override {
        // insert reports false when the name was there already. In {"vaults": [], "x": {"vaults":
        // 1}, "vaults": []} the inner "vaults" is at depth 2 and is passed over, and the last one
        // sets repeated.
        if (depth == 1 && members.contains(name) && !names.insert(name).second) repeated = true;
        return true;
    }
    bool end_object() override { return --depth, true; }
    bool start_array(std::size_t) override { return ++depth, true; }
    bool end_array() override { return --depth, true; }
    // False ends the parse; repeated then tells only of the part read so far.
    bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const&) override { return false; }
};

// The parse result is dropped, so the answer covers the whole text only if it is valid JSON. Both
// callers establish that with parse_strict first.
bool repeats_a_member(std::string_view input, std::set<std::string_view> const& members) {
    TopRepeat finder(members);
    (void)nlohmann::json::sax_parse(input, &finder);
    return finder.repeated;
}

// The members each record reads.
std::set<std::string_view> const kAccountSetup{"personal_vault_id"};
std::set<std::string_view> const kIdentity{"identity_id", "owner_user_id", "kem_public_key", "signing_public_key"};
// A name left out of one of these sets would let a repeat of that member go unnoticed, so a member
// added to a record has to be added here.
std::set<std::string_view> const kVault{"vault_id", "owner_user_id", "name_ciphertext", "wrapped_vault_key",
                                        "vault_key_version"};
std::set<std::string_view> const kMembership{"vault_id", "identity_id", "access_level"};
std::set<std::string_view> const kSummary{
    "item_id", "vault_id", "title_ciphertext", "tags_ciphertext", "metadata_ciphertext", "updated_at"};
// The summary's six members and the two that carry the content.
std::set<std::string_view> const kItem{
    "item_id",    "vault_id",           "title_ciphertext", "tags_ciphertext", "metadata_ciphertext",
    "updated_at", "content_ciphertext", "content_key_wrap"};
std::set<std::string_view> const kSecrets{"kdf_params",
                                          "recovery_kdf_params",
                                          "account_key_wrap",
                                          "account_kem_private_wrap",
                                          "account_signing_private_wrap",
                                          "recovery_key_wrap"};
std::set<std::string_view> const kSync{"vaults", "memberships"};
std::set<std::string_view> const kMetadata{"item_kind", "favorite", "reprompt", "sensitive"};

// The check runs one way: a text that is taken must be an object without repeats, but a refusal is
// tested only for its message, since an object can still lack members the record needs.
template <class Record>
Result<Record> check_record(std::string_view input, std::set<std::string_view> const& members) {
    auto read = read_text<Record>(input);
    if (!read) {
        FUZZ_CHECK(read.error().message.find(" at line ") != std::string::npos, read.error().message);
        return read;
    }
    auto const parsed = parse_strict(input);
    // This comes before the search for repeats, which relies on a text that parses to the end.
    FUZZ_CHECK(parsed && parsed->root().is_object(), input);
    FUZZ_CHECK(!repeats_a_member(input, members), input);
    return read;
}

}  // namespace

// Every input goes through all the record types and then the metadata reader. A refusal by one
// does not stop the next.
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const input = fuzz::bytes(data, size);
    (void)check_record<AccountSetupResponse>(input, kAccountSetup);
    (void)check_record<IdentityRecord>(input, kIdentity);
    (void)check_record<VaultRecord>(input, kVault);
    (void)check_record<MembershipRecord>(input, kMembership);
    (void)check_record<ItemSummaryRecord>(input, kSummary);
    (void)check_record<ItemRecord>(input, kItem);
    (void)check_record<AccountSecretsRecord>(input, kSecrets);
    if (auto const sync = check_record<SyncResponse>(input, kSync)) {
        auto const parsed = parse_strict(input);
        // The list is counted in a separate parse of the same text, so an entry the record reader
        // dropped or added would show. at throws if "vaults" is absent, so a sync taken without it
        // does not pass unnoticed.
        FUZZ_CHECK(sync->vaults.size() == parsed->root().at("vaults").size(), input);
    }

    auto const metadata = read_item_list_metadata(input);
    if (!metadata) {
        FUZZ_CHECK(metadata.error().message.find(" at line ") != std::string::npos, metadata.error().message);
        return 0;
    }
    // The order matters here too: a text that does not parse fails before it is searched for
    // repeats.
    FUZZ_CHECK(parse_strict(input).has_value() && !repeats_a_member(input, kMetadata), input);
    // The text is rebuilt from the four parsed values alone. Unknown members and the original
    // spacing are lost, which is why the second reading is compared value by value and not as
    // text.
    auto const written = nlohmann::json{{"item_kind", metadata->item_kind},
                                        {"favorite", metadata->favorite},
                                        {"reprompt", metadata->reprompt},
                                        {"sensitive", metadata->sensitive}}
                             .dump();
    auto const again = read_item_list_metadata(written);
    FUZZ_CHECK(again && again->item_kind == metadata->item_kind && again->favorite == metadata->favorite &&
                   again->reprompt == metadata->reprompt && again->sensitive == metadata->sensitive,
               written);
    return 0;
}
