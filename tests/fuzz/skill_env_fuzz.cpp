// A skill's ".env" file read for the variables of known services, and the vault references it may
// hold instead of values (`skills/skill_env_parse.cpp`, `skills/secrets_reference.cpp`). Every name
// read is an upper-cased variable name and no value read is a reference; the pairs written back as
// plain lines read the same, and so does the text with CRLF line ends or a comment line put first.
// The proposals are the ones worked out from the pairs (a service by its names, then its prefixes;
// one proposal a service, its names sorted, empty values left out), never holding a value. A
// reference made from the input's bytes is taken, with "." segments or capital hex too, and refused
// with a user, a port, a query, a fragment or a third segment; a line assigning it is skipped.
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "fuzz_check.hpp"
#include "skills/secrets_reference.hpp"
#include "skills/skill_env_scan.hpp"

namespace {

namespace sb = tavro::secret_broker;
using Pairs = std::vector<std::pair<std::string, std::string>>;

bool is_upper_env_name(std::string_view name) {
    if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
    for (char c : name) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

bool is_quote(char c) { return c == '"' || c == '\''; }

std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    for (std::size_t at = 0;;) {
        auto const next = text.find(from, at);
        out += text.substr(at, next - at);
        if (next == std::string_view::npos) break;
        out += to;
        at = next + from.size();
    }
    return out;
}

// The service a name belongs to, as the table says: listed names first, then prefixes.
sb::KnownSecretService const* service_of(std::string_view name) {
    for (auto const& service : sb::known_secret_services()) {
        for (auto listed : service.env_names) {
            if (listed == name) return &service;
        }
    }
    for (auto const& service : sb::known_secret_services()) {
        for (auto prefix : service.env_prefixes) {
            if (name.starts_with(prefix)) return &service;
        }
    }
    return nullptr;
}

// A hyphenated RFC 4122 UUID from 16 bytes of the input (zero-padded), its variant bits set.
std::string uuid_from(std::string_view bytes, bool upper) {
    unsigned char b[16] = {};
    for (std::size_t i = 0; i < 16 && i < bytes.size(); ++i)
        b[i] = static_cast<unsigned char>(bytes[i]);
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    std::string out;
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += fmt::format(fmt::runtime(upper ? "{:02X}" : "{:02x}"), b[i]);
    }
    return out;
}

void check_references(std::string_view input) {
    bool const upper = !input.empty() && (input[0] & 1) != 0;
    auto const vault = uuid_from(input, upper);
    auto const item = uuid_from(input.size() > 16 ? input.substr(16) : std::string_view(), false);
    std::string field = "password";
    for (char c : input.substr(0, 12)) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') field += c;
    }
    auto const reference = fmt::format("tavro-secrets://{}/{}/{}", vault, item, field);
    FUZZ_CHECK(sb::is_tavro_secrets_reference(reference), reference);
    FUZZ_CHECK(sb::is_tavro_secrets_reference("  " + reference + "\t"), reference);
    FUZZ_CHECK(sb::is_tavro_secrets_reference(fmt::format("TAVRO-SECRETS://{}/./{}/{}", vault, item, field)),
               reference);
    FUZZ_CHECK(sb::is_tavro_secrets_reference(fmt::format("tavro-secrets://{}/x/../{}/{}", vault, item, field)),
               reference);
    for (auto const& bad :
         {reference + "?", reference + "#", reference + "/more",
          fmt::format("tavro-secrets://me@{}/{}/{}", vault, item, field),
          fmt::format("tavro-secrets://{}:443/{}/{}", vault, item, field),
          fmt::format("tavro-secrets://{}/{}/", vault, item), fmt::format("tavro-secrets:{}/{}/{}", vault, item, field),
          fmt::format("tavro-secrets://{{{}}}/{}/{}", vault, item, field)}) {
        FUZZ_CHECK(!sb::is_tavro_secrets_reference(bad), bad);
    }
    // An assignment of the reference is not a value to move, quoted or not.
    auto const lines = fmt::format("KRAKEN_API_KEY={}\nPOLY_SECRET=\"{}\"\n", reference, reference);
    FUZZ_CHECK(sb::parse_env_variable_assignments(lines).empty(), lines);
    FUZZ_CHECK(sb::build_env_migration_proposals_for_file("s", "/s/.env", lines).empty(), lines);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const text = tavro::fuzz::bytes(data, size);
    auto const pairs = sb::parse_env_variable_assignments(text);
    std::size_t lines = 1;
    for (char c : text)
        lines += c == '\n';
    FUZZ_CHECK(pairs.size() <= lines, text);

    std::string written;
    Pairs plain;
    for (auto const& [name, value] : pairs) {
        FUZZ_CHECK(is_upper_env_name(name), name);
        FUZZ_CHECK(value.find('\n') == std::string::npos, value);
        FUZZ_CHECK(!sb::is_tavro_secrets_reference(value), value);
        if (!value.empty() && (is_quote(value.front()) || is_quote(value.back()))) continue;
        plain.emplace_back(name, value);
        written += name + "=" + value + "\n";
    }
    FUZZ_CHECK(sb::parse_env_variable_assignments(written) == plain, written);
    FUZZ_CHECK(sb::parse_env_variable_assignments(replaced(text, "\n", "\r\n")) == pairs, text);
    FUZZ_CHECK(sb::parse_env_variable_assignments("# KRAKEN_API_KEY=x\n\n" + std::string(text)) == pairs, text);

    // The proposals, worked out from the pairs.
    std::map<std::string_view, std::set<std::string>> expected;
    for (auto const& [name, value] : pairs) {
        if (value.empty()) continue;
        if (auto const* service = service_of(name)) expected[service->id].insert(name);
    }
    auto const proposals = sb::build_env_migration_proposals_for_file("bot", "/s/bot/.env", text);
    FUZZ_CHECK(proposals.size() == expected.size(), text);
    auto want = expected.begin();
    for (auto const& proposal : proposals) {
        FUZZ_CHECK(proposal.service_id == want->first, proposal.service_id);
        FUZZ_CHECK(proposal.id == proposal.service_id + "::bot", proposal.id);
        FUZZ_CHECK(proposal.source_path == "/s/bot/.env" && proposal.migrated_path == "/s/bot/.env.migrated",
                   proposal.source_path);
        FUZZ_CHECK(std::vector<std::string>(want->second.begin(), want->second.end()) == proposal.variable_names, text);
        auto const reply = sb::proposal_reply(proposal);
        FUZZ_CHECK(reply.size() == 9 && reply["variableNames"].size() == proposal.variable_names.size(), reply.dump());
        ++want;
    }

    check_references(text);
    return 0;
}
