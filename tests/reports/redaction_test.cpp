/*
 * Checks that text is redacted as a shared JSON table says, that the rule rows match that table,
 * and that the install salt is made once, kept, and replaced when damaged. The table drives the
 * first two parts: its cases become parameterised tests, and its row list is compared with the
 * rows the reports code supplies. The salt tests also read the auth store directly, so they
 * compare the stored hex text with the bytes that support_salt returns.
 */
#include "reports/redaction.hpp"

#include <algorithm>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "core/source_checkout.hpp"
#include "core/store_file.hpp"
#include "support/app_services.hpp"

namespace {

namespace reports = tavro::reports;

// `row` ties a case to a redaction rule by name, and `miss` marks text that comes close to that
// rule without being a hit. GoogleTest finds PrintTo by argument-dependent lookup and prints the
// label instead of the raw fields.
struct RedactionCase {
    std::string label, row, input, expected;
    bool miss = false;
    friend void PrintTo(RedactionCase const& c, std::ostream* out) { *out << c.label; }
};

// The table holds a text as a list of pieces: ["ab", "cd"] gives "abcd". A piece that is not a
// string throws.
std::string joined(nlohmann::json const& parts) {
    std::string out;
    for (auto const& part : parts)
        out += part.get<std::string>();
    return out;
}

// The table the page's test reads too.
nlohmann::json fixture() {
    std::ifstream in(tavro::source_checkout_dir() / "tests" / "fixtures" / "redaction_cases.json");
    return nlohmann::json::parse(in);
}

std::vector<RedactionCase> fixture_cases() {
    std::vector<RedactionCase> cases;
    for (auto const& c : fixture().at("cases")) {
        // Label, input and expected are required, since at() throws without them; a missing row or
        // miss falls back to its default.
        cases.push_back({.label = c.at("label").get<std::string>(),
                         .row = c.value("row", std::string()),
                         .input = joined(c.at("input")),
                         .expected = joined(c.at("expected")),
                         .miss = c.value("miss", false)});
    }
    return cases;
}

class RedactionTest : public testing::TestWithParam<RedactionCase> {};

TEST_P(RedactionTest, MatchesTheSharedTable) {
    EXPECT_EQ(reports::redact_string(GetParam().input), GetParam().expected);
}

// Labels become part of the test names, so they must be unique and hold just letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Fixture, RedactionTest, testing::ValuesIn(fixture_cases()),
                         [](auto const& info) { return info.param.label; });

TEST(RedactionTable, RunsTheFixturesRowsInOrderAndEachCompiles) {
    std::vector<std::pair<std::string, std::string>> listed;
    for (auto const& row : fixture().at("rows"))
        listed.emplace_back(row.at(0).get<std::string>(), row.at(1).get<std::string>());
    std::vector<std::pair<std::string, std::string>> built;
    for (auto const& row : reports::redaction_rows()) {
        built.emplace_back(std::string(row.name), std::string(row.replacement));
        EXPECT_EQ(row.error, "") << row.name;
    }
    // Vector equality covers order too, so a row added, dropped, renamed or moved on one side
    // fails here.
    EXPECT_EQ(built, listed);
}

TEST(RedactionTable, EveryRowHasAHitAndANearMiss) {
    auto const cases = fixture_cases();
    for (auto const& row : reports::redaction_rows()) {
        auto const of_row = [&](bool miss) {
            return std::ranges::any_of(cases, [&](auto const& c) { return c.row == row.name && c.miss == miss; });
        };
        EXPECT_TRUE(of_row(false)) << row.name << " has no case that hits it";
        EXPECT_TRUE(of_row(true)) << row.name << " has no near miss";
    }
}

std::vector<std::uint8_t> bytes(std::size_t count, std::uint8_t value) {
    return std::vector<std::uint8_t>(count, value);
}

TEST(HmacHexPrefix, FollowsRfc4231) {
    // Test case 1, and 6 (a key longer than the block, hashed first).
    EXPECT_EQ(reports::hmac_hex_prefix(bytes(20, 0x0b), "Hi There"), "b0344c61d8db3853");
    EXPECT_EQ(reports::hmac_hex_prefix(bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First"),
              "60e431591ee0b67f");
}

class SaltTest : public testing::Test {
protected:
    // Answers nullopt for a missing or non-text value, which compares unequal to any string a test
    // expects.
    std::optional<std::string> stored() {
        auto store = services.stores.open(tavro::kAuthStore);
        auto value = (*store)->get(reports::kSaltKey);
        return value && value->is_string() ? std::optional(value->get<std::string>()) : std::nullopt;
    }
    tavro::test::AppServices services{tavro::test::kSmallRuntime};
};

TEST_F(SaltTest, IsMadeOnceAndKept) {
    auto first = reports::support_salt(services.app);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->size(), 32u);
    EXPECT_EQ(stored(), tavro::hex_encode(*first));
    auto second = reports::support_salt(services.app);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(reports::hmac_hex_prefix(*first, "install"), reports::hmac_hex_prefix(*second, "install"));
}

TEST_F(SaltTest, ADamagedSaltIsReplacedAndChangesTheInstallId) {
    auto original = reports::support_salt(services.app);
    ASSERT_TRUE(original);
    auto const old_id = reports::hmac_hex_prefix(*original, "install");
    // Cutting the 64 hex digits to 62 leaves 31 bytes, one short of a full salt: still valid hex,
    // but the wrong length.
    auto store = services.stores.open(tavro::kAuthStore);
    (*store)->set(std::string(reports::kSaltKey), stored()->substr(0, 62));
    auto replaced = reports::support_salt(services.app);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(stored()->size(), 64u);
    EXPECT_NE(reports::hmac_hex_prefix(*replaced, "install"), old_id);
}

TEST_F(SaltTest, RacingCreatorsEndWithOneStoredValue) {
    std::vector<std::future<std::string>> racers;
    for (int i = 0; i < 8; ++i) {
        // launch::async starts the calls at once on their own threads; deferred calls would run
        // one after another inside get() and never race.
        racers.push_back(std::async(std::launch::async, [this] {
            auto salt = reports::support_salt(services.app);
            return salt ? tavro::hex_encode(*salt) : std::string();
        }));
    }
    std::set<std::string> seen;
    for (auto& racer : racers)
        seen.insert(racer.get());
    // One distinct value means the racers agree. Comparing it with the store then rules out the
    // case where they all failed and returned "".
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(*seen.begin(), stored());
}

}  // namespace
