#include "reports/redaction.hpp"

#include <sodium.h>

#include <array>
#include <memory>
#include <mutex>

#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/encoding.hpp"
#include "core/hash.hpp"
#include "core/store_file.hpp"

namespace tavro::reports {

namespace {

// JavaScript's \s (the page's side of the table); RE2's own \s is ASCII only and lacks \v.
#define TAVRO_JS_SPACE R"(\t\n\v\f\r \x{a0}\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}\x{202f}\x{205f}\x{3000}\x{feff})"

struct Pattern {
    char const* expression;
    char const* replacement;
};

constexpr std::array kPatterns{
    Pattern{R"((/Users|/home)/[^/)" TAVRO_JS_SPACE R"()]+)", "$HOME"},
    Pattern{R"((?i)[A-Z]:\\Users\\[^\\)" TAVRO_JS_SPACE R"()]+)", "$HOME"},
    Pattern{R"((?i)Bearer[)" TAVRO_JS_SPACE R"(]+[A-Za-z0-9._-]+)", "Bearer [REDACTED]"},
    Pattern{R"(tavro_[A-Za-z0-9_-]{8,})", "[REDACTED_TAVRO_KEY]"},
    Pattern{R"(sk_(?:live|test)_[A-Za-z0-9]+)", "[REDACTED_KEY]"},
    Pattern{R"(pk_(?:live|test)_[A-Za-z0-9]+)", "[REDACTED_KEY]"},
    Pattern{R"(whsec_[A-Za-z0-9]+)", "[REDACTED_KEY]"},
    Pattern{R"(gh[pousr]_[A-Za-z0-9]{20,})", "[REDACTED_GITHUB_TOKEN]"},
    Pattern{R"(AKIA[A-Z0-9]{16})", "[REDACTED_AWS_KEY]"},
    Pattern{R"(AIza[A-Za-z0-9_-]{20,})", "[REDACTED_GOOGLE_KEY]"},
    Pattern{R"(xox[abprs]-[A-Za-z0-9-]{8,})", "[REDACTED_SLACK_TOKEN]"},
    Pattern{R"(0x[a-fA-F0-9]{40,})", "[REDACTED_WALLET]"},
    Pattern{R"(eyJ[A-Za-z0-9_-]*\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+)", "[REDACTED_JWT]"},
    Pattern{R"([a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,})", "[REDACTED_EMAIL]"},
    Pattern{R"((?i)[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})", "[REDACTED_UUID]"},
};

#undef TAVRO_JS_SPACE

struct Compiled {
    std::unique_ptr<RE2> regex;
    std::string replacement;  // escaped for RE2's rewrite syntax
};

std::vector<Compiled> const& compiled_patterns() {
    static std::vector<Compiled> const table = [] {
        std::vector<Compiled> out;
        out.reserve(kPatterns.size());
        RE2::Options options;
        options.set_log_errors(false);
        // Reports can be 5 MiB; the default budget is too small for the larger DFAs on such input.
        options.set_max_mem(64 << 20);
        for (auto const& pattern : kPatterns) {
            out.push_back(Compiled{std::make_unique<RE2>(pattern.expression, options), pattern.replacement});
        }
        return out;
    }();
    return table;
}

std::mutex g_salt_creation;

std::optional<std::vector<std::uint8_t>> stored_salt(StoreFile const& store) {
    auto const value = store.get(kSaltKey);
    if (!value || !value->is_string()) return std::nullopt;
    auto decoded = hex_decode(value->get<std::string>());
    if (!decoded || decoded->size() != 32) return std::nullopt;
    return std::vector<std::uint8_t>(decoded->begin(), decoded->end());
}

}  // namespace

std::string redact_string(std::string_view text) {
    std::string out(text);
    for (auto const& pattern : compiled_patterns()) {
        if (pattern.regex->ok()) RE2::GlobalReplace(&out, *pattern.regex, pattern.replacement);
    }
    return out;
}

Result<std::vector<std::uint8_t>> support_salt(AppHandle& app) {
    auto store = TRY(app.stores().open(kAuthStore));
    if (auto salt = stored_salt(*store)) return *salt;
    std::lock_guard lock(g_salt_creation);
    // Another caller may have stored one while this one waited.
    if (auto salt = stored_salt(*store)) return *salt;
    std::vector<std::uint8_t> salt(32);
    randombytes_buf(salt.data(), salt.size());
    store->set(std::string(kSaltKey), hex_encode(salt));
    TRY(store->save());
    return salt;
}

std::string hmac_hex_prefix(std::vector<std::uint8_t> const& key, std::string_view message) {
    auto const digest = hmac_sha256(
        std::span<std::uint8_t const>(key),
        std::span<std::uint8_t const>(reinterpret_cast<std::uint8_t const*>(message.data()), message.size()));
    return hex_encode(digest).substr(0, 16);
}

}  // namespace tavro::reports
