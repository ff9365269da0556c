/*
 * Exercises a folder of JSON key-value stores against real files in a temporary directory. Changes
 * such as set, remove and exchange stay in memory until save() writes the whole object, while
 * update() changes and persists in one step. Most tests save through one StoreFiles and read back
 * through the raw file or a second StoreFiles, since the first would answer from memory. Custom
 * writers passed to StoreFiles make a write fail, pause or stall, to show that a reader finds
 * either the old content or the new. The last test does this with a killed child process.
 */
#include "core/store_file.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/failing_writer.hpp"
#include "support/temp_app_data.hpp"

// POSIX leaves it to the program to declare this variable; the kill test copies it into the
// child's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tavro::ErrorKind;
using tavro::StoreFiles;
using tavro::test::TempAppData;

// Binary mode keeps every byte as stored, since tests compare the exact text. A file that cannot
// be opened reads as an empty string.
std::string read_store_text(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The stream is a temporary, so it is flushed and closed before the function returns and the store
// can open the file at once.
void write_text(fs::path const& path, std::string const& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Directory iteration has no fixed order, so the names are sorted to let tests compare the list
// directly. It also lists hidden files, so a leftover temporary file would show up.
std::vector<std::string> folder_entries(fs::path const& folder) {
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class StoreFileTest : public testing::Test {
protected:
    // Must stay above folder, whose initialiser calls home.paths(): members are initialised in the
    // order they are declared.
    TempAppData home;
    fs::path folder = home.paths().data_dir();
};

TEST_F(StoreFileTest, EveryOpenOfANameSharesOneStore) {
    StoreFiles stores(folder);
    auto first = stores.open("settings.json");
    auto second = stores.open("settings.json");
    auto other = stores.open("auth.json");
    ASSERT_TRUE(first && second && other);
    EXPECT_EQ(first->get(), second->get());
    EXPECT_NE(first->get(), other->get());

    (*first)->set("theme", "dark");
    // set() through one handle is seen through the other without a save, because both point to one
    // object in memory. The store for auth.json stays empty.
    EXPECT_EQ((*second)->get("theme"), json("dark"));
    EXPECT_EQ((*other)->get("theme"), std::nullopt);
}

TEST_F(StoreFileTest, SavedValuesAreReadBackByTheNextProcess) {
    json const values = {{"text", "a"},     {"number", 5},    {"flag", true},
                         {"none", nullptr}, {"list", {1, 2}}, {"nested", {{"k", "v"}}}};
    {
        // This scope destroys the first StoreFiles before the second one opens the folder, so the
        // values compared below can come from nowhere but the file.
        StoreFiles stores(folder);
        auto store = *stores.open("settings.json");
        for (auto const& [key, value] : values.items())
            store->set(key, value);
        store->set("dropped", 1);
        EXPECT_TRUE(store->remove("dropped"));
        ASSERT_TRUE(store->save());
    }
    StoreFiles reopened(folder);
    auto store = *reopened.open("settings.json");
    EXPECT_EQ(store->snapshot(), values);
    EXPECT_EQ(store->get("none"), json(nullptr)) << "a stored null is a value, not a missing key";
    EXPECT_EQ(store->get("dropped"), std::nullopt);
}

TEST_F(StoreFileTest, AVisitSeesTheValueInPlaceAndAChangeCountThatMovesWithEveryChange) {
    StoreFiles stores(folder);
    auto store = *stores.open("settings.json");
    // Copies the value and the count out of the callback and checks that visit() returns true
    // exactly when it called back. Nullopt therefore means the key is absent.
    auto const visit = [&](std::string_view key) {
        std::optional<std::pair<json, std::uint64_t>> seen;
        bool const found =
            store->visit(key, [&](json const& value, std::uint64_t changes) { seen.emplace(value, changes); });
        EXPECT_EQ(found, seen.has_value());
        return seen;
    };
    EXPECT_EQ(visit("a"), std::nullopt);
    store->set("a", 1);
    auto const first = visit("a");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->first, json(1));
    // A change of another key moves the count too: it counts the store's changes, not the key's.
    store->set("b", 2);
    EXPECT_GT(visit("a")->second, first->second);
    auto const before_noop = visit("a")->second;
    EXPECT_FALSE(store->remove("missing"));
    EXPECT_EQ(visit("a")->second, before_noop) << "removing nothing is no change";
    // exchange() with nullopt removes the key, so from here on the count has to be read through
    // "b".
    EXPECT_EQ(store->exchange("a", std::nullopt), json(1));
    EXPECT_GT(visit("b")->second, before_noop);
    auto const before_replace = visit("b")->second;
    EXPECT_EQ(store->exchange("b", json(3)), json(2));
    EXPECT_EQ(visit("b")->first, json(3));
    EXPECT_GT(visit("b")->second, before_replace);
}

// The second argument is the new value, or nullopt to remove the key; the result is the old value,
// or nullopt if there was none. A stored null must stay apart from a missing key in both places,
// hence json(nullptr) against std::nullopt.
TEST_F(StoreFileTest, ExchangeHandsBackWhatWasThereAndSavesLikeSetAndRemove) {
    StoreFiles stores(folder);
    auto store = *stores.open("settings.json");
    EXPECT_EQ(store->exchange("kept", json("first")), std::nullopt);
    EXPECT_EQ(store->exchange("kept", json("second")), json("first"));
    EXPECT_EQ(store->exchange("gone", json(nullptr)), std::nullopt);
    EXPECT_EQ(store->exchange("gone", std::nullopt), json(nullptr)) << "a stored null is a value";
    EXPECT_EQ(store->exchange("never", std::nullopt), std::nullopt);
    ASSERT_TRUE(store->save());
    // A replacement after a save is a change the next save writes.
    EXPECT_EQ(store->exchange("kept", json("third")), json("second"));
    ASSERT_TRUE(store->save());
    StoreFiles reopened(folder);
    EXPECT_EQ((*reopened.open("settings.json"))->snapshot(), (json{{"kept", "third"}}));
}

// The callback returns whether it changed the value, while modify() itself returns whether the key
// was there. So a callback that returns false still makes modify() true, and an absent key gives
// false without a call.
TEST_F(StoreFileTest, ModifyChangesAValueInPlaceAndMovesTheCountOnlyWhenItChanged) {
    StoreFiles stores(folder);
    auto store = *stores.open("settings.json");
    bool called = false;
    EXPECT_FALSE(store->modify("absent", [&](json&, std::uint64_t) { return called = true; }));
    EXPECT_FALSE(called);
    store->set("list", json::array({1}));
    std::uint64_t seen = 0;
    // The count seen by visit() is the baseline: modify() must pass the same number to its
    // callback, as nothing has changed in between.
    store->visit("list", [&](json const&, std::uint64_t changes) { seen = changes; });
    EXPECT_TRUE(store->modify("list", [&](json&, std::uint64_t changes) {
        EXPECT_EQ(changes, seen);
        return false;
    }));
    std::uint64_t after_noop = 0;
    store->visit("list", [&](json const&, std::uint64_t changes) { after_noop = changes; });
    EXPECT_EQ(after_noop, seen) << "a change that changed nothing moves no count";
    EXPECT_TRUE(store->modify("list", [](json& value, std::uint64_t) {
        value.push_back(2);
        return true;
    }));
    std::uint64_t after = 0;
    store->visit("list", [&](json const&, std::uint64_t changes) { after = changes; });
    EXPECT_GT(after, seen);
    ASSERT_TRUE(store->save());
    StoreFiles reopened(folder);
    EXPECT_EQ((*reopened.open("settings.json"))->snapshot(), (json{{"list", {1, 2}}}));
}

// The file's text is the JSON library's own two-space form, whatever the values hold.
TEST_F(StoreFileTest, SavesTheSameTextAsTheJsonLibrarysPrettyForm) {
    // The rows cover each kind of text that needs escaping, alone and mixed, then number limits,
    // empty containers and nesting. The largest 64-bit unsigned value would not fit a signed
    // integer, and the NUL is appended as its own string because a literal would end there when
    // converted.
    std::vector<json> const values{
        json::object(),
        json::array(),
        "plain",
        "",
        "quote \" backslash \\ slash /",
        // Each with one kind of byte to escape and nothing else that would.
        "only a \"quote\"",
        "only a back\\slash",
        "only a control \x01 byte",
        "only a delete \x7f byte",
        "only a high \xc3\xa9 byte",
        "tab\t line\n return\r bell\x07 nul" + std::string(1, '\0') + " del\x7f unit\x1f",
        "\u00e9t\u00e9 \u65e5\u672c \U0001F511",
        0,
        -7,
        std::uint64_t{18446744073709551615ULL},
        0.1,
        1e300,
        -0.0,
        1.0,
        true,
        false,
        nullptr,
        json::array({json::object(), json::array(), json::array({1, "a", nullptr}), {{"k", json::array()}}}),
        json{{"z", 1},
             {"a", {{"nested", {{"deeper", json::array({1.5, "x\ny"})}}}}},
             {"\u00e9 key \"q\"", "v"},
             {"key \"q\"", "v"}},
    };
    StoreFiles stores(folder);
    auto store = *stores.open("settings.json");
    // Built with the same keys and values as the store, so dump(2) plus a newline is the exact
    // text the file must hold, key order included.
    json expected = json::object();
    for (std::size_t i = 0; i < values.size(); ++i) {
        store->set("value " + std::to_string(i), values[i]);
        expected["value " + std::to_string(i)] = values[i];
    }
    ASSERT_TRUE(store->save());
    EXPECT_EQ(read_store_text(folder / "settings.json"), expected.dump(2) + "\n");
    // A later, smaller content is written whole, with nothing of the earlier one left.
    ASSERT_TRUE(store->remove("value 18"));
    expected.erase("value 18");
    ASSERT_TRUE(store->save());
    EXPECT_EQ(read_store_text(folder / "settings.json"), expected.dump(2) + "\n");
    store->clear();
    ASSERT_TRUE(store->save());
    EXPECT_EQ(read_store_text(folder / "settings.json"), "{}\n");
}

// Masks off the file type and keeps the nine permission bits. EXPECT is used since ASSERT cannot
// return from a function that gives a value; when stat fails, info stays zeroed and the mode reads
// as 0.
unsigned mode_of(fs::path const& path) {
    struct stat info{};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

// Under the usual umask a file created with the default mode would be 0644.
class StoreFileModeTest : public StoreFileTest {
protected:
    // The umask belongs to the whole process, so the earlier one is kept and put back in
    // TearDown(). With 022 a default mode of 0666 becomes 0644, which makes a store that forgets
    // to ask for 0600 fail here whatever the caller's umask is.
    void SetUp() override { m_umask = ::umask(022); }
    void TearDown() override { ::umask(m_umask); }

private:
    mode_t m_umask = 0;
};

TEST_F(StoreFileModeTest, EveryStoreIsCreatedForItsOwnerOnly) {
    StoreFiles stores(folder);
    for (auto const* name : {"auth.json", "settings.json", "mcp-oauth.json", "appearance.json"}) {
        auto store = *stores.open(name);
        store->set("k", "v");
        ASSERT_TRUE(store->save());
        EXPECT_EQ(mode_of(folder / name), 0600u) << name;
        // A replacement keeps it so.
        store->set("k", "w");
        ASSERT_TRUE(store->save());
        EXPECT_EQ(mode_of(folder / name), 0600u) << name;
    }
}

// Opening clears the bits of group and others and adds none for the owner: 0666 becomes 0600, and
// 0400 stays 0400. A plain chmod to 0600 on open would fail the second half.
TEST_F(StoreFileModeTest, AFileOthersCouldReadIsNarrowedWhenItIsOpened) {
    write_text(folder / "settings.json", R"({"activeProfileId":"p"})");
    write_text(folder / "private.json", "{}");
    // chmod() is not subject to the umask, so the file really is 0666 here.
    ASSERT_EQ(::chmod((folder / "settings.json").c_str(), 0666), 0);
    ASSERT_EQ(::chmod((folder / "private.json").c_str(), 0400), 0);

    StoreFiles stores(folder);
    auto settings = stores.open("settings.json");
    ASSERT_TRUE(settings);
    EXPECT_EQ(mode_of(folder / "settings.json"), 0600u) << "narrowed before anything is saved";
    EXPECT_EQ((*settings)->get("activeProfileId"), json("p"));
    ASSERT_TRUE(stores.open("private.json"));
    EXPECT_EQ(mode_of(folder / "private.json"), 0400u) << "the owner's own bits are left as they are";
}

struct NameCase {
    std::string_view label;
    std::string_view name;
    bool accepted;
};

class StoreFileNameTest : public testing::TestWithParam<NameCase> {};

// The name is checked before the file matters: rejected rows give InvalidInput although no such
// file was written. Accepted rows open even though the file does not exist yet.
TEST_P(StoreFileNameTest, AcceptsOnlyPlainJsonFileNames) {
    auto const& c = GetParam();
    TempAppData home;
    StoreFiles stores(home.paths().data_dir());
    auto store = stores.open(c.name);
    EXPECT_EQ(store.has_value(), c.accepted);
    if (!c.accepted) {
        EXPECT_EQ(store.error().kind, ErrorKind::InvalidInput);
        EXPECT_FALSE(stores.reset(c.name)) << "reset checks the name too";
    }
}

// Separators, a leading dot, blanks and any suffix other than lower-case .json are refused. The
// absolute row ends in .json, so it is the slash that rules it out.
INSTANTIATE_TEST_SUITE_P(
    Cases, StoreFileNameTest,
    testing::Values(NameCase{"settings", "settings.json", true}, NameCase{"dashes", "mcp-oauth.json", true},
                    NameCase{"dots_and_underscores", "agent_accounts.v2.json", true},
                    NameCase{"parent_escape", "../../.bashrc", false},
                    NameCase{"parent_json", "../settings.json", false},
                    NameCase{"sub_folder", "sub/settings.json", false}, NameCase{"absolute", "/etc/passwd.json", false},
                    NameCase{"hidden", ".settings.json", false}, NameCase{"suffix_only", ".json", false},
                    NameCase{"no_suffix", "settings", false}, NameCase{"upper_suffix", "settings.JSON", false},
                    NameCase{"blank_inside", "my settings.json", false}, NameCase{"empty", "", false}),
    [](auto const& info) { return std::string(info.param.label); });

struct CorruptCase {
    std::string_view label;
    std::string_view content;
};

class StoreFileCorruptTest : public testing::TestWithParam<CorruptCase> {};

TEST_P(StoreFileCorruptTest, IsReportedAndLeftUntouchedUntilReset) {
    TempAppData home;
    auto const folder = home.paths().data_dir();
    std::string const content(GetParam().content);
    write_text(folder / "settings.json", content);

    StoreFiles stores(folder);
    // Opened twice because a failed open must not leave an empty store behind for the next call to
    // hand out; the second attempt has to report Corrupt as well.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto store = stores.open("settings.json");
        ASSERT_FALSE(store);
        EXPECT_EQ(store.error().kind, ErrorKind::Corrupt);
        EXPECT_THAT(store.error().message, testing::HasSubstr("settings.json"));
    }
    // Saving another store leaves it alone as well.
    auto other = *stores.open("auth.json");
    other->set("k", "v");
    ASSERT_TRUE(other->save());
    EXPECT_EQ(read_store_text(folder / "settings.json"), content);

    // reset() gives an empty store in memory and leaves the damaged text on disk. The file is
    // replaced at the first save(), and later opens return this same store.
    auto fresh = stores.reset("settings.json");
    ASSERT_TRUE(fresh) << fresh.error().message;
    EXPECT_EQ(read_store_text(folder / "settings.json"), content) << "reset alone writes nothing";
    ASSERT_TRUE((*fresh)->save());
    EXPECT_EQ(json::parse(read_store_text(folder / "settings.json")), json::object());
    EXPECT_EQ(*stores.open("settings.json"), *fresh);
}

// The array and string rows are valid JSON, but a store must be an object. An existing file of
// zero bytes counts as corrupt too, unlike a missing one, which opens as an empty store.
INSTANTIATE_TEST_SUITE_P(Cases, StoreFileCorruptTest,
                         testing::Values(CorruptCase{"truncated", "{\"theme\": \"da"},
                                         CorruptCase{"not_json", "theme=dark"}, CorruptCase{"array", "[1, 2]"},
                                         CorruptCase{"string", "\"settings\""}, CorruptCase{"empty_file", ""}),
                         [](auto const& info) { return std::string(info.param.label); });

TEST_F(StoreFileTest, ConcurrentSetsFromManyThreadsAreAllPersisted) {
    constexpr int kThreads = 8;
    constexpr int kKeysPerThread = 40;
    {
        StoreFiles stores(folder);
        std::vector<std::thread> threads;
        threads.reserve(kThreads);
        for (int t = 0; t < kThreads; ++t) {
            // t is captured by value, since the loop changes it while the threads run. stores is
            // shared by reference and outlives them, as all are joined before the scope ends.
            threads.emplace_back([&stores, t] {
                // Each thread opens for itself, as separate commands do.
                for (int k = 0; k < kKeysPerThread; ++k) {
                    auto store = *stores.open("settings.json");
                    // Keys and values are unique per thread and step: thread 3, step 7 stores 3007
                    // under "t3k7". With 8 threads and 40 keys each, the file must end with 320
                    // entries, so one lost set is noticed.
                    store->set("t" + std::to_string(t) + "k" + std::to_string(k), t * 1000 + k);
                    EXPECT_TRUE(store->save());
                }
            });
        }
        for (auto& thread : threads)
            thread.join();
    }
    auto on_disk = json::parse(read_store_text(folder / "settings.json"));
    ASSERT_EQ(on_disk.size(), std::size_t{kThreads * kKeysPerThread});
    for (int t = 0; t < kThreads; ++t) {
        for (int k = 0; k < kKeysPerThread; ++k) {
            EXPECT_EQ(on_disk["t" + std::to_string(t) + "k" + std::to_string(k)], t * 1000 + k);
        }
    }
    EXPECT_THAT(folder_entries(folder), testing::ElementsAre("settings.json")) << "no temporary files left";
}

// Eight threads each add 1 fifty times, so the count must end at 400. Two callbacks that read the
// same old number would lose an increment. No save() is called: the file is read directly, so
// update() has to persist by itself.
TEST_F(StoreFileTest, UpdateIsAnAtomicReadModifyWrite) {
    constexpr int kThreads = 8;
    constexpr int kIncrements = 50;
    {
        StoreFiles stores(folder);
        auto store = *stores.open("settings.json");
        std::vector<std::thread> threads;
        threads.reserve(kThreads);
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&store] {
                for (int i = 0; i < kIncrements; ++i) {
                    EXPECT_TRUE(store->update([](json& object) -> tavro::Result<void> {
                        // The default of 0 serves the first call, when the key does not exist yet.
                        object["count"] = object.value("count", 0) + 1;
                        return {};
                    }));
                }
            });
        }
        for (auto& thread : threads)
            thread.join();
    }
    EXPECT_EQ(json::parse(read_store_text(folder / "settings.json"))["count"], kThreads * kIncrements);
}

TEST_F(StoreFileTest, FailedUpdateChangesNothing) {
    StoreFiles stores(folder);
    auto store = *stores.open("settings.json");
    store->set("kept", 1);
    // The callback edits the object before it fails, so update() has to discard that edit:
    // "half_done" must not appear in the snapshot. The second callback succeeds but turns the
    // object into an array, which update() refuses as well.
    auto refused = store->update([](json& object) -> tavro::Result<void> {
        object["half_done"] = true;
        return tavro::fail(ErrorKind::InvalidInput, "refused");
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "refused");
    auto not_object = store->update([](json& object) -> tavro::Result<void> {
        object = json::array();
        return {};
    });
    ASSERT_FALSE(not_object);
    EXPECT_EQ(store->snapshot(), json({{"kept", 1}}));
}

TEST_F(StoreFileTest, FailedWriteKeepsThePreviousFileAndTheValueInMemory) {
    // Fails the first save after 10 bytes, then writes normally.
    tavro::test::FailingWriter writer(10, 1);
    {
        // Uses the default writer, so the file being protected is complete and the single failure
        // of the other writer is not spent on it.
        StoreFiles plain(folder);
        auto store = *plain.open("settings.json");
        store->set("theme", "light");
        ASSERT_TRUE(store->save());
    }
    std::string const before = read_store_text(folder / "settings.json");

    StoreFiles stores(folder, writer);
    auto store = *stores.open("settings.json");
    store->set("theme", "dark");
    auto saved = store->save();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, ErrorKind::Io);
    EXPECT_THAT(saved.error().message, testing::HasSubstr("settings.json"));
    EXPECT_THAT(saved.error().message, testing::HasSubstr("No space left on device"));
    EXPECT_EQ(read_store_text(folder / "settings.json"), before);
    EXPECT_THAT(folder_entries(folder), testing::ElementsAre("settings.json")) << "the partial temp file is removed";
    EXPECT_EQ(store->get("theme"), json("dark"));

    // The failed save must leave the store marked as changed. If it were taken as saved, this call
    // could skip the write and the file would still say "light".
    ASSERT_TRUE(store->save()) << "the next save carries the change";
    EXPECT_EQ(json::parse(read_store_text(folder / "settings.json"))["theme"], "dark");
}

// Holds the first write until released; counts writes that began.
class PausingWriter final : public tavro::FileWriter {
public:
    ~PausingWriter() override = default;
    // write_all() is const in the interface, so the state it touches is mutable. The wait gives up
    // the mutex while it sleeps, which lets wait_entered() and release() in and lets another write
    // be counted. The real write happens outside the lock.
    tavro::Result<void> write_all(int fd, std::string_view bytes) const override {
        {
            std::unique_lock lock(m_mutex);
            bool const first = ++m_entered == 1;
            m_changed.notify_all();
            if (first) m_changed.wait(lock, [&] { return m_released; });
        }
        return tavro::posix_file_writer().write_all(fd, bytes);
    }
    // Returns when count writes have begun or the time is up, and does not say which.
    void wait_entered(int count, std::chrono::milliseconds timeout) const {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, timeout, [&] { return m_entered >= count; });
    }
    void release() {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    mutable int m_entered = 0;
    bool m_released = false;
};

TEST_F(StoreFileTest, ALaterSaveNeverLosesToAnEarlierSlowOne) {
    PausingWriter writer;
    StoreFiles stores(folder, writer);
    auto store = *stores.open("settings.json");
    store->set("first", 1);
    std::thread earlier([&] { EXPECT_TRUE(store->save()); });
    writer.wait_entered(1, std::chrono::seconds(10));  // its snapshot is taken, its write held

    // set() must work while another thread's save is held in its write. If it waited for that
    // save, this thread would never reach release() and the test would hang.
    store->set("second", 2);
    std::thread later([&] { EXPECT_TRUE(store->save()); });
    // Saves are serialised, so the later one cannot begin its write yet. The wait only gives
    // an implementation without that order the chance to overtake and be caught.
    writer.wait_entered(2, std::chrono::milliseconds(200));
    // Has to come before the joins, as the earlier thread cannot finish until it is released.
    writer.release();
    earlier.join();
    later.join();

    EXPECT_EQ(json::parse(read_store_text(folder / "settings.json")), json({{"first", 1}, {"second", 2}}));
}

// The kill test re-runs this binary as a child that saves generations 1, 2 and 3 of a store
// and then, in generation 4, stops inside the write (at a point the row names) and reports
// "stalled"; the parent kills it there, with the file as a crash would leave it.
constexpr char kCrashDirVariable[] = "TAVRO_STORE_CRASH_DIR";
constexpr char kCrashStallVariable[] = "TAVRO_STORE_CRASH_STALL";
constexpr int kLastCompleteGeneration = 3;
// Large enough that a half-written file is plainly different from a whole one: the stalled write
// stops after more than 128 KiB.
constexpr std::size_t kBlobBytes = 256 * 1024;

// One letter per generation, so content from different saves cannot be mistaken: generation 3 is
// all "d" and generation 4 all "e".
std::string blob_of(int generation) { return std::string(kBlobBytes, static_cast<char>('a' + generation % 26)); }

enum class Stall { BeforeAnyByte, HalfWritten, AllWrittenNotRenamed };

class StallingWriter final : public tavro::FileWriter {
public:
    explicit StallingWriter(Stall stall) : m_stall(stall) {}
    ~StallingWriter() override = default;
    void arm() { m_armed = true; }
    tavro::Result<void> write_all(int fd, std::string_view bytes) const override {
        if (!m_armed) return tavro::posix_file_writer().write_all(fd, bytes);
        // Chooses how much of the text reaches the file before the stall: nothing, half or all of
        // it. In the last case the bytes are complete, but write_all() never returns, so the save
        // cannot go on to its next step.
        std::size_t const head = m_stall == Stall::BeforeAnyByte ? 0
                                 : m_stall == Stall::HalfWritten ? bytes.size() / 2
                                                                 : bytes.size();
        TRY(tavro::posix_file_writer().write_all(fd, bytes.substr(0, head)));
        std::printf("stalled\n");
        // Output to a pipe is buffered and the process is about to be killed, so without the flush
        // the parent would wait for the marker for ever.
        std::fflush(stdout);
        // pause() returns after a handled signal, so it is called again to keep the process
        // stalled.
        for (;;)
            ::pause();
    }

private:
    Stall m_stall;
    bool m_armed = false;
};

// An ordinary run has neither variable set and skips this test. As a child it completes saves 1 to
// 3, arms the writer and stays inside save 4, so the loop needs no end condition.
TEST(StoreFileCrashChild, StallsInsideAWrite) {
    char const* dir = std::getenv(kCrashDirVariable);
    char const* stall = std::getenv(kCrashStallVariable);
    if (dir == nullptr || stall == nullptr) GTEST_SKIP() << "runs only as the child of StoreFileKillTest";
    // The number is the enum value the parent wrote with to_string, so both sides must use the
    // same Stall order. They do, being one binary.
    StallingWriter writer(static_cast<Stall>(std::atoi(stall)));
    StoreFiles stores(dir, writer);
    auto store = *stores.open("settings.json");
    for (int generation = 1;; ++generation) {
        if (generation > kLastCompleteGeneration) writer.arm();
        store->set("generation", generation);
        store->set("blob", blob_of(generation));
        ASSERT_TRUE(store->save());
    }
}

struct KillCase {
    std::string_view label;
    Stall stall;
    // Makes the test framework print the label for a row, where it would otherwise dump the bytes
    // of the struct.
    friend void PrintTo(KillCase const& c, std::ostream* out) { *out << c.label; }
};

class StoreFileKillTest : public testing::TestWithParam<KillCase> {};

TEST_P(StoreFileKillTest, KilledWriterLeavesThePreviousFileWhole) {
    TempAppData home;
    auto const folder = home.paths().data_dir();
    fs::create_directories(folder);

    std::vector<std::string> env_strings{
        std::string(kCrashDirVariable) + "=" + folder.string(),
        std::string(kCrashStallVariable) + "=" + std::to_string(static_cast<int>(GetParam().stall))};
    for (char** e = environ; *e != nullptr; ++e)
        env_strings.emplace_back(*e);
    // These pointers lead into env_strings, which must not grow or change from here until the
    // spawn. The list ends with a null pointer, as the spawn call requires.
    std::vector<char*> envp;
    envp.reserve(env_strings.size() + 1);
    for (auto& text : env_strings)
        envp.push_back(text.data());
    envp.push_back(nullptr);
    // On Linux this path leads to the running executable, so the child is the same build as the
    // parent. The filter limits it to the one test that stalls.
    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=StoreFileCrashChild.StallsInsideAWrite";
    char* argv[] = {self.data(), filter.data(), nullptr};

    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the write end of the pipe. The parent closes its own
    // copy after the spawn; otherwise read() could never report end of file if the child ended
    // early.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    pid_t child = 0;
    int const spawned = posix_spawn(&child, self.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    ASSERT_EQ(spawned, 0);
    // The child never ends by itself: kill it whatever assertion ends the test.
    struct Reaper {
        pid_t pid;
        int fd;
        ~Reaper() {
            if (pid > 0) {  // never -1: kill(-1) would signal every process
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
            ::close(fd);
        }
    } reaper{child, pipe_fds[0]};

    std::string output;
    char buffer[4096];
    // Text is collected until the marker appears, because the test framework prints its own lines
    // first and one read may return part of the marker.
    while (output.find("stalled\n") == std::string::npos) {
        ssize_t count = ::read(pipe_fds[0], buffer, sizeof buffer);
        ASSERT_GT(count, 0) << "child ended before stalling:\n" << output;
        output.append(buffer, static_cast<std::size_t>(count));
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The child has been waited for, so its number may be given to another process. With -1 the
    // destructor skips the kill and just closes the pipe.
    reaper.pid = -1;

    // Opened after the child is gone, so this reads what the kill left behind. The store must open
    // without an error and hold generation 3 in both keys; a 4 in either would mean the unfinished
    // save had reached the file.
    StoreFiles stores(folder);
    auto store = stores.open("settings.json");
    ASSERT_TRUE(store) << store.error().message;
    EXPECT_EQ((*store)->get("generation"), json(kLastCompleteGeneration));
    // Compared as a flag: a quarter megabyte of failure output helps nobody.
    EXPECT_TRUE((*store)->get("blob") == json(blob_of(kLastCompleteGeneration))) << "blob is not generation 3's";
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreFileKillTest,
                         testing::Values(KillCase{"before_any_byte", Stall::BeforeAnyByte},
                                         KillCase{"half_written", Stall::HalfWritten},
                                         KillCase{"all_written_not_renamed", Stall::AllWrittenNotRenamed}),
                         [](auto const& info) { return std::string(info.param.label); });

}  // namespace
