/*
 * Exercises the SQLite wrapper against a real database: typed column reads, bound parameters, the
 * statement cache, transactions, savepoints, incremental blob reads and error texts. SqliteTest
 * gives its tests a connection and a table with a single row, so row counts in the assertions
 * start from 1. The rollback tests put their guards in inner blocks, because the destructors do
 * the work that the following lines check.
 */
#include "database/sqlite.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "support/database_fixtures.hpp"

namespace tavro::database {
namespace {

using test::must;

class SqliteTest : public test::DatabaseTest {
protected:
    // The row has one column per storage class, NULL included. 1099511627776 is 2 to the power of
    // 40: too wide for a 32-bit integer, yet exact as a double. The blob begins with a zero byte,
    // so a read that stopped there would lose 0xff.
    void SetUp() override {
        must(
            db.execute_batch("CREATE TABLE sample (i INTEGER, r REAL, t TEXT, b BLOB, n INTEGER);"
                             "INSERT INTO sample VALUES (1099511627776, 1.5, 'text', x'00ff', NULL);"));
    }
    Db db = open_raw();
};

// Column reads follow the stored type; the texts are the ones several pages show as they are.
struct ReadCase {
    std::string_view label;
    // Type-erased, so that reads into different C++ types fit in one parameter list.
    std::function<Result<void>(Statement&)> read;
    std::string_view error;  // empty: the read succeeds
};

class SqliteReadTest : public SqliteTest, public testing::WithParamInterface<ReadCase> {};

TEST_P(SqliteReadTest, ReadsColumnsOnlyAsTheirStoredType) {
    // The select list fixes the column indexes used by the cases: i is 0, r 1, t 2, b 3 and n 4.
    // Columns have values only after step has delivered a row.
    auto statement = must(db.prepare("SELECT i, r, t, b, n FROM sample"));
    ASSERT_EQ(must(statement.step()), StepResult::Row);
    auto const outcome = GetParam().read(statement);
    if (GetParam().error.empty()) {
        EXPECT_TRUE(outcome) << outcome.error().message;
    } else {
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().message, GetParam().error);
    }
}

// Builds a reader for type T. TRY passes the error of get out of the lambda, and the failing cases
// compare its text. Without an expected value, success of the read is enough. In the null case T
// is itself optional: the outer optional says that a value is expected, and the empty inner one is
// that value. The captures are copies because the lambda outlives this call.
template <typename T>
std::function<Result<void>(Statement&)> read_as(int column, std::optional<T> expected = std::nullopt) {
    return [column, expected](Statement& statement) -> Result<void> {
        auto value = TRY(statement.get<T>(column));
        if (expected && value != *expected) return fail("read a different value");
        return {};
    };
}

// An integer may be read as a double, but text is not turned into a number nor a number into text.
// In the last case the stored type fits and the range does not: 1099511627776 is above 2147483647.
INSTANTIATE_TEST_SUITE_P(
    Cases, SqliteReadTest,
    testing::Values(
        ReadCase{"integer_as_int64", read_as<std::int64_t>(0, std::int64_t{1099511627776}), ""},
        ReadCase{"integer_as_double", read_as<double>(0), ""}, ReadCase{"real_as_double", read_as<double>(1, 1.5), ""},
        ReadCase{"text_as_string", read_as<std::string>(2, std::string("text")), ""},
        ReadCase{"null_as_optional", read_as<std::optional<std::int64_t>>(4, std::optional<std::int64_t>{}), ""},
        ReadCase{"text_as_integer", read_as<std::int64_t>(2), "Invalid column type Text at index: 2, name: t"},
        ReadCase{"integer_as_text", read_as<std::string>(0), "Invalid column type Integer at index: 0, name: i"},
        ReadCase{"blob_as_text", read_as<std::string>(3), "Invalid column type Blob at index: 3, name: b"},
        ReadCase{"null_as_integer", read_as<std::int64_t>(4), "Invalid column type Null at index: 4, name: n"},
        ReadCase{"wide_integer_as_int32", read_as<int>(0), "Integer 1099511627776 out of range at index 0"}),
    [](auto const& info) { return std::string(info.param.label); });

// The same empty result is an error of kind NotFound for query_one and a successful empty optional
// for query_optional. Callers choose by whether a missing row is normal.
TEST_F(SqliteTest, SingleRowQueryWithoutRowsSaysQueryReturnedNoRows) {
    auto const missing = db.query_one<std::int64_t>("SELECT i FROM sample WHERE i = ?1", std::int64_t{7});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Query returned no rows");
    EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
    auto const optional = must(db.query_optional<std::int64_t>("SELECT i FROM sample WHERE i = ?1", std::int64_t{7}));
    EXPECT_FALSE(optional);
}

TEST_F(SqliteTest, TupleRowsReadEveryColumn) {
    auto const rows = must(db.query_all<std::tuple<std::string, std::optional<std::int64_t>, std::vector<std::byte>>>(
        "SELECT t, n, b FROM sample"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(std::get<0>(rows[0]), "text");
    EXPECT_FALSE(std::get<1>(rows[0]));
    EXPECT_EQ(std::get<2>(rows[0]), (std::vector<std::byte>{std::byte{0x00}, std::byte{0xff}}));
}

TEST_F(SqliteTest, TextParametersAreValuesNeverSql) {
    std::string const hostile = "x'); DROP TABLE sample; --";
    must(db.execute("INSERT INTO sample (t) VALUES (?1)", hostile));
    EXPECT_EQ(must(db.query_one<std::string>("SELECT t FROM sample WHERE t = ?1", hostile)), hostile);
    // The row from SetUp plus the one just added: the table is still there.
    EXPECT_EQ(must(db.query_one<std::int64_t>("SELECT COUNT(*) FROM sample")), 2);
}

TEST_F(SqliteTest, ACachedStatementCanBeUsedAgainWhileItIsStillOpen) {
    // An outer iteration over a cached statement while the same text runs inside it: the cache
    // must hand out a second statement, not reset the first under the iteration.
    must(db.execute_batch("INSERT INTO sample (i) VALUES (2), (3);"));
    constexpr std::string_view kSql = "SELECT i FROM sample WHERE i IS NOT NULL ORDER BY i";
    auto outer = must(db.prepare_cached(kSql));
    std::vector<std::int64_t> seen;
    must(outer.bind_all());
    // Each outer row runs the same text to its end. If that reset the outer statement, its next
    // step would start over at 2 and the loop would not end.
    while (must(outer.step()) == StepResult::Row) {
        seen.push_back(must(outer.get<std::int64_t>(0)));
        EXPECT_EQ(must(db.query_all<std::int64_t>(kSql)).size(), 3u);
    }
    EXPECT_EQ(seen, (std::vector<std::int64_t>{2, 3, 1099511627776}));
}

TEST_F(SqliteTest, MultipleStatementsInOnePreparedTextAreRefused) {
    EXPECT_FALSE(db.prepare("SELECT 1; DELETE FROM sample"));
    EXPECT_EQ(must(db.query_one<std::int64_t>("SELECT COUNT(*) FROM sample")), 1);
}

TEST_F(SqliteTest, DroppedTransactionRollsBack) {
    {
        auto transaction = must(Transaction::begin(db));
        must(db.execute("DELETE FROM sample"));
    }
    // Nothing was committed, so leaving the block rolled the deletion back and returned the
    // connection to autocommit.
    EXPECT_TRUE(db.is_autocommit());
    EXPECT_EQ(must(db.query_one<std::int64_t>("SELECT COUNT(*) FROM sample")), 1);
}

// Traces three inserts: 10 belongs to the transaction, 11 to a savepoint dropped without commit,
// 12 to a committed one. Inside the transaction 10 and 12 are visible; after it is dropped,
// neither is. Committing a savepoint here only hands its changes to the enclosing transaction.
TEST_F(SqliteTest, SavepointInsideATransactionIsUndoneAloneOrWithTheTransaction) {
    {
        auto outer = must(Transaction::begin(db));
        must(db.execute("INSERT INTO sample (i) VALUES (10)"));
        {
            auto inner = must(Savepoint::begin(db, "inner_step"));
            must(db.execute("INSERT INTO sample (i) VALUES (11)"));
        }  // undone alone
        EXPECT_FALSE(db.is_autocommit());
        {
            auto inner = must(Savepoint::begin(db, "inner_step"));
            must(db.execute("INSERT INTO sample (i) VALUES (12)"));
            must(inner.commit());
        }
        EXPECT_EQ(must(db.query_all<std::int64_t>("SELECT i FROM sample WHERE i BETWEEN 10 AND 20 ORDER BY i")),
                  (std::vector<std::int64_t>{10, 12}));
    }  // the caller's rollback takes the committed savepoint with it
    EXPECT_EQ(must(db.query_one<std::int64_t>("SELECT COUNT(*) FROM sample WHERE i BETWEEN 10 AND 20")), 0);
}

TEST_F(SqliteTest, SavepointWithoutATransactionHoldsTheWriteLockFromTheStart) {
    auto other = open_raw();
    // With no waiting time the blocked insert reports Busy at once.
    must(other.set_busy_timeout(std::chrono::milliseconds(0)));
    // db writes nothing after this line, so the block can only come from begin itself. A plain
    // SAVEPOINT outside a transaction would take the write lock only at the first write.
    auto savepoint = must(Savepoint::begin(db, "own_transaction"));
    auto const blocked = other.execute("INSERT INTO sample (i) VALUES (5)");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind, ErrorKind::Busy);
    must(savepoint.commit());
    EXPECT_TRUE(other.execute("INSERT INTO sample (i) VALUES (5)"));
}

TEST_F(SqliteTest, BlobReaderReadsARangeOfAValue) {
    std::string payload(10'000, 'a');
    payload.replace(5'000, 3, "xyz");
    must(db.execute("CREATE TABLE blobs (payload BLOB)"));
    must(db.execute("INSERT INTO blobs VALUES (?1)", as_blob(payload)));
    auto reader = must(db.open_blob("blobs", "payload", db.last_insert_rowid()));
    EXPECT_EQ(reader.size(), 10'000);
    std::string range(5, '\0');
    // Five bytes from offset 4,999 are the a before the replaced part, then xyz, then the a after
    // it. The same length from 9,998 would end at 10,003, past the 10,000 stored, and is refused.
    must(reader.read(4'999, std::as_writable_bytes(std::span<char>(range))));
    EXPECT_EQ(range, "axyza");
    EXPECT_FALSE(reader.read(9'998, std::as_writable_bytes(std::span<char>(range))));
}

TEST_F(SqliteTest, BlobReaderMovesToAnotherRowOfItsColumn) {
    must(db.execute("CREATE TABLE blobs (payload BLOB)"));
    must(db.execute("INSERT INTO blobs VALUES (?1)", as_blob("first row")));
    auto const first = db.last_insert_rowid();
    must(db.execute("INSERT INTO blobs VALUES (?1)", as_blob("second")));
    auto reader = must(db.open_blob("blobs", "payload", first));
    // Moves the open reader to another row, after which size() reports the new value: 6 bytes for
    // second, where offset 3 gives ond. A rowid without a row is an error.
    must(reader.reopen(db.last_insert_rowid()));
    EXPECT_EQ(reader.size(), 6);
    std::string range(3, '\0');
    must(reader.read(3, std::as_writable_bytes(std::span<char>(range))));
    EXPECT_EQ(range, "ond");
    EXPECT_FALSE(reader.reopen(first + 100));
}

TEST_F(SqliteTest, ConstraintFailuresCarryTheLibraryText) {
    must(
        db.execute_batch("PRAGMA foreign_keys=ON;"
                         "CREATE TABLE parent (id TEXT PRIMARY KEY);"
                         "CREATE TABLE child (parent_id TEXT REFERENCES parent(id));"));
    auto const orphan = db.execute("INSERT INTO child VALUES ('missing')");
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error().message, "FOREIGN KEY constraint failed");
}

// Creating a virtual table fails when its module is not compiled in, so this tests the library
// build rather than the wrapper. An in-memory database is enough for that.
TEST(SqliteBuild, HasFullTextSearchAndRTree) {
    auto db = must(Db::open(":memory:"));
    EXPECT_TRUE(db.execute_batch("CREATE VIRTUAL TABLE words USING fts5(text)"));
    EXPECT_TRUE(db.execute_batch("CREATE VIRTUAL TABLE boxes USING rtree(id, min_x, max_x)"));
    EXPECT_TRUE(sqlite_compile_option_used("ENABLE_FTS5"));
}

}  // namespace
}  // namespace tavro::database
