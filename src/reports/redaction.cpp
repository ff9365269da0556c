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
#include "core/logging.hpp"
#include "core/store_file.hpp"

namespace tavro::reports {

namespace {

// JavaScript's \s (the page's side of the table); RE2's own \s is ASCII only and lacks \v.
#define TAVRO_JS_SPACE R"(\t\n\v\f\r \x{a0}\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}\x{202f}\x{205f}\x{3000}\x{feff})"

struct Pattern {
    char const* name;
    char const* expression;
    char const* replacement;
};

// The secret scanner's shapes run after the JSON Web Token row and before the e-mail row, so a
// URL's password is gone before its "@host" looks like an address. Each keeps its vendor's
// published prefix, alphabet and length.
constexpr std::array kPatterns{
    Pattern{"unix_home", R"((/Users|/home)/[^/)" TAVRO_JS_SPACE R"()]+)", "$HOME"},
    Pattern{"windows_home", R"((?i)[A-Z]:\\Users\\[^\\)" TAVRO_JS_SPACE R"()]+)", "$HOME"},
    Pattern{"bearer", R"((?i)Bearer[)" TAVRO_JS_SPACE R"(]+[A-Za-z0-9._-]+)", "Bearer [REDACTED]"},
    Pattern{"vendor_key", R"(tavro_[A-Za-z0-9_-]{8,})", "[REDACTED_TAVRO_KEY]"},
    Pattern{"stripe_secret", R"(sk_(?:live|test)_[A-Za-z0-9]+)", "[REDACTED_KEY]"},
    Pattern{"stripe_publishable", R"(pk_(?:live|test)_[A-Za-z0-9]+)", "[REDACTED_KEY]"},
    Pattern{"stripe_webhook", R"(whsec_[A-Za-z0-9]+)", "[REDACTED_KEY]"},
    Pattern{"github_token", R"(gh[pousr]_[A-Za-z0-9]{20,})", "[REDACTED_GITHUB_TOKEN]"},
    Pattern{"aws_access_key", R"(AKIA[A-Z0-9]{16})", "[REDACTED_AWS_KEY]"},
    Pattern{"google_key", R"(AIza[A-Za-z0-9_-]{20,})", "[REDACTED_GOOGLE_KEY]"},
    Pattern{"slack_token", R"(xox[abprs]-[A-Za-z0-9-]{8,})", "[REDACTED_SLACK_TOKEN]"},
    Pattern{"wallet", R"(0x[a-fA-F0-9]{40,})", "[REDACTED_WALLET]"},
    Pattern{"jwt", R"(eyJ[A-Za-z0-9_-]*\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+)", "[REDACTED_JWT]"},
    Pattern{
        "private_key_block",
        R"(-----BEGIN[A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----(?:(?s:.)*?-----END[A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----|[A-Za-z0-9+/=\\:\-\t\n\r ]*))",
        "[REDACTED_PRIVATE_KEY]"},
    // The user-info ends at the last "@" before the path or query, so an address in either keeps
    // the host; "#" is no stop, since unescaped it is far likelier in a password than a fragment.
    Pattern{"url_password", R"(://[^/?:"'<>`)" TAVRO_JS_SPACE R"(]*:[^/?"'<>`)" TAVRO_JS_SPACE R"(]*@)",
            "://[REDACTED_CREDENTIALS]@"},
    Pattern{"basic_authorization", R"((?i)Authorization["']?[\t ]*[:=][\t ]*["']?Basic[\t ]+[A-Za-z0-9+/=._~-]+)",
            "Authorization: Basic [REDACTED]"},
    Pattern{"aws_secret_assignment", R"(AWS_SECRET_ACCESS_KEY[\t ]*[=:][\t ]*["']?[A-Za-z0-9/+]{40})",
            "AWS_SECRET_ACCESS_KEY=[REDACTED]"},
    Pattern{"npm_auth_token", R"(_authToken[\t ]*=[\t ]*["']?[A-Za-z0-9._~+/=-]+)", "_authToken=[REDACTED]"},
    Pattern{"aws_session_key", R"(ASIA[A-Z0-9]{16})", "[REDACTED_AWS_KEY]"},
    Pattern{"anthropic_key", R"(sk-ant-(?:api|admin)[0-9]{2}-[A-Za-z0-9_-]{80,})", "[REDACTED_API_KEY]"},
    Pattern{"openai_project_key", R"(sk-(?:proj|svcacct|admin)-[A-Za-z0-9_-]{40,})", "[REDACTED_API_KEY]"},
    Pattern{"openai_key", R"(sk-[A-Za-z0-9]{32,})", "[REDACTED_API_KEY]"},
    Pattern{"github_fine_grained_token", R"(github_pat_[A-Za-z0-9_]{82})", "[REDACTED_GITHUB_TOKEN]"},
    Pattern{"gitlab_token", R"(glpat-[A-Za-z0-9_-]{20,})", "[REDACTED_API_KEY]"},
    Pattern{"grafana_token", R"(glsa_[A-Za-z0-9]{32}_[A-Fa-f0-9]{8})", "[REDACTED_API_KEY]"},
    Pattern{"npm_token", R"(npm_[A-Za-z0-9]{36})", "[REDACTED_API_KEY]"},
    Pattern{"huggingface_token", R"(hf_[A-Za-z]{34})", "[REDACTED_API_KEY]"},
    Pattern{"groq_key", R"(gsk_[A-Za-z0-9]{52})", "[REDACTED_API_KEY]"},
    Pattern{"vault_token", R"(hvs\.[A-Za-z0-9_-]{90,})", "[REDACTED_API_KEY]"},
    Pattern{"docker_token", R"(dckr_pat_[A-Za-z0-9_-]{27})", "[REDACTED_API_KEY]"},
    Pattern{"shopify_token", R"(shp(?:at|ca|pa|ss)_[a-fA-F0-9]{32})", "[REDACTED_API_KEY]"},
    Pattern{"sendgrid_key", R"(SG\.[A-Za-z0-9_-]{22}\.[A-Za-z0-9_-]{43})", "[REDACTED_API_KEY]"},
    Pattern{"figma_token", R"(figd_[A-Za-z0-9_-]{40})", "[REDACTED_API_KEY]"},
    Pattern{"linear_key", R"(lin_api_[A-Za-z0-9]{40})", "[REDACTED_API_KEY]"},
    Pattern{"notion_token", R"(ntn_[0-9]{11}[A-Za-z0-9]{35})", "[REDACTED_API_KEY]"},
    Pattern{"vercel_token", R"(vcp_[A-Za-z0-9]{24,})", "[REDACTED_API_KEY]"},
    Pattern{"databricks_token", R"(dapi[a-f0-9]{32})", "[REDACTED_API_KEY]"},
    Pattern{"onepassword_token", R"(ops_eyJ[A-Za-z0-9+/]{250,}={0,3})", "[REDACTED_API_KEY]"},
    Pattern{"slack_app_token", R"(xapp-[0-9]-[A-Z0-9]+-[0-9]+-[a-z0-9]+)", "[REDACTED_SLACK_TOKEN]"},
    Pattern{"telegram_bot_token", R"([0-9]{8,10}:AA[A-Za-z0-9_-]{33})", "[REDACTED_BOT_TOKEN]"},
    Pattern{"slack_webhook", R"(hooks\.slack\.com/(?:services|workflows|triggers)/[A-Za-z0-9+/_-]{20,})",
            "[REDACTED_WEBHOOK]"},
    Pattern{"discord_webhook", R"(discord(?:app)?\.com/api/webhooks/[0-9]+/[A-Za-z0-9_-]+)", "[REDACTED_WEBHOOK]"},
    Pattern{"email", R"([a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,})", "[REDACTED_EMAIL]"},
    Pattern{"uuid", R"((?i)[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})", "[REDACTED_UUID]"},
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
            auto regex = std::make_unique<RE2>(pattern.expression, options);
            // A row that does not compile leaves its secrets in clear: say so where it shows.
            if (!regex->ok()) {
                log::get("support").error("[SupportReport] redaction row {} does not compile: {}", pattern.name,
                                          regex->error());
            }
            out.push_back(Compiled{std::move(regex), pattern.replacement});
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

std::vector<RedactionRow> redaction_rows() {
    auto const& compiled = compiled_patterns();
    std::vector<RedactionRow> rows;
    rows.reserve(kPatterns.size());
    for (std::size_t i = 0; i < kPatterns.size(); ++i) {
        rows.push_back(RedactionRow{.name = kPatterns[i].name,
                                    .replacement = kPatterns[i].replacement,
                                    .error = compiled[i].regex->ok() ? std::string() : compiled[i].regex->error()});
    }
    return rows;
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
