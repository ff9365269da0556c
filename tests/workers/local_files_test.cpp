// The local file tools on a temporary folder, run the way the gate runs them.
#include "files/local_files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "core/process.hpp"
#include "core/runtime.hpp"
#include "sandbox/sandbox_test_support.hpp"
#include "support/fake_pdf_converters.hpp"
#include "support/must.hpp"
#include "support/temp_app_data.hpp"
#include "workers/file_tools.hpp"

namespace tavro::chat_model_worker {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::must;

// Calls execute_local_tool directly, with no policy and no approval in between, so result texts
// repeat the path exactly as the caller gave it.
class LocalToolTest : public testing::Test {
protected:
    // Only the blocking executor and the PDF launcher are set, as no events or timers are needed
    // here. The services live in this frame, which get() keeps alive until the coroutine has
    // finished.
    ToolExecutionResult run(std::string name, std::string arguments) {
        FileToolServices services;
        services.blocking = runtime->blocking_executor();
        services.pdf_launcher = test::launcher_executable();
        return boost::asio::co_spawn(runtime->executor(),
                                     execute_local_tool(services, std::move(name), std::move(arguments)),
                                     boost::asio::use_future)
            .get();
    }
    // Serializes the arguments for the overload above. A bare string literal would fit both
    // overloads equally well, so raw text has to be passed as a std::string.
    ToolExecutionResult run(std::string name, json const& arguments) { return run(std::move(name), arguments.dump()); }
    std::string at(std::string_view name) const { return (dir / std::string(name)).string(); }

    test::TempAppData home;
    // Only named here, not created: a test makes the folder itself, either directly or through
    // create_directory.
    fs::path const dir = home.root() / "work";
    std::unique_ptr<Runtime> runtime = must(Runtime::start(RuntimeOptions{1, 1}));
};

TEST_F(LocalToolTest, WriteReadListAndCheck) {
    // Also creates the work folder on the way to sub/deeper; the writes that follow depend on it,
    // since write_file makes no parent folders.
    EXPECT_EQ(run("create_directory", json{{"path", at("sub/deeper")}}),
              (ToolExecutionResult{"Successfully created directory: " + at("sub/deeper"), false}));
    EXPECT_EQ(run("write_file", json{{"path", at("b.txt")}, {"content", "héllo"}}),
              (ToolExecutionResult{"Successfully wrote file: " + at("b.txt"), false}));
    EXPECT_EQ(run("write_file", json{{"path", at("a.txt")}}).is_error, false) << "no content writes an empty file";
    EXPECT_EQ(fs::file_size(at("a.txt")), 0u);
    fs::create_directories(at("Z"));
    EXPECT_EQ(run("read_file", json{{"path", at("b.txt")}}), (ToolExecutionResult{"héllo", false}));
    // The text is 6 bytes long, as é takes two in UTF-8, and so encodes to 8 characters without
    // padding.
    EXPECT_EQ(run("read_file_base64", json{{"path", at("b.txt")}}).content, "aMOpbGxv");
    EXPECT_EQ(run("path_exists", json{{"path", at("b.txt")}}), (ToolExecutionResult{"true", false}));
    EXPECT_EQ(run("path_exists", json{{"path", at("none")}}), (ToolExecutionResult{"false", false}));
    auto const listing = run("list_directory", json{{"path", dir.string()}});
    ASSERT_FALSE(listing.is_error) << listing.content;
    auto const entries = json::parse(listing.content);
    std::vector<std::string> names;
    for (auto const& entry : entries)
        names.push_back(entry["name"]);
    // Folders come before files, and case is ignored within each group: in byte order Z would
    // stand before sub.
    EXPECT_EQ(names, (std::vector<std::string>{"sub", "Z", "a.txt", "b.txt"}));
    EXPECT_EQ(listing.content.substr(0, 4), "[\n  ");
    // Searches the raw text because parsing would lose the member order. An alphabetical object
    // would put is_directory first.
    EXPECT_NE(
        listing.content.find("\"name\": \"sub\",\n    \"path\": \"" + at("sub") + "\",\n    \"is_directory\": true"),
        std::string::npos)
        << listing.content;
}

// A tilde is expanded only when it stands alone or is followed by a slash at the start; ~other and
// a tilde further in stay as they are. The write reports the path as typed, although the file
// lands in the temporary home.
TEST_F(LocalToolTest, TildeFormsUseTheTestHome) {
    EXPECT_EQ(must(path_util::expand_tilde("~")), home.home());
    EXPECT_EQ(must(path_util::expand_tilde("~/notes.txt")), home.home() / "notes.txt");
    EXPECT_EQ(must(path_util::expand_tilde("~other/x")), fs::path("~other/x"));
    EXPECT_EQ(must(path_util::expand_tilde("a/~/b")), fs::path("a/~/b"));
    EXPECT_EQ(path_util::expand_tilde("").error().message, "Path is empty");
    EXPECT_EQ(run("write_file", json{{"path", "~/t.txt"}, {"content", "t"}}).content,
              "Successfully wrote file: ~/t.txt");
    EXPECT_TRUE(fs::exists(home.home() / "t.txt"));
}

TEST_F(LocalToolTest, FailuresCarryTheirTexts) {
    fs::create_directories(dir);
    // These two bytes are not valid UTF-8, so read_file refuses them, while the base64 tool
    // returns them as //4=, with one padding character for two bytes.
    std::ofstream(at("bad.bin")) << "\xff\xfe";
    // path_exists follows links, so a link whose target is missing gives false although the link
    // itself is there.
    fs::create_symlink(at("gone"), at("dangling"));
    struct Case {
        char const* name;
        json arguments;
        std::string expected;
    } const cases[] = {
        {"read_file",
         {{"path", dir.string()}},
         "Cannot read directory '" + dir.string() +
             "'. Directories cannot be read as files. Use the list_directory tool instead to see the contents of this "
             "directory."},
        {"read_file_base64",
         {{"path", dir.string()}},
         "Cannot read directory '" + dir.string() +
             "'. Directories cannot be read as files. Use the list_directory tool instead."},
        {"read_file", {{"path", at("bad.bin")}}, "Failed to read file: stream did not contain valid UTF-8"},
        {"read_file", {{"path", at("none")}}, "Failed to read file: No such file or directory (os error 2)"},
        {"list_directory", {{"path", at("bad.bin")}}, "Path is not a directory: " + at("bad.bin")},
        {"write_file",
         {{"path", at("no/such/f.txt")}, {"content", "x"}},
         "Failed to write file: No such file or directory (os error 2)"},
        {"path_exists", {{"path", at("dangling")}}, "false"},
        {"read_file", json::object(), "Missing required parameter: path"},
        {"read_file", {{"path", 3}}, "Missing required parameter: path"},
        {"write_pdf_from_html", {{"path", at("x.pdf")}}, "Missing required parameter: html"},
        {"write_pdf_from_html", json::object(), "Missing required parameter: path"},
        {"delete_file", {{"path", at("bad.bin")}}, "Tool 'delete_file' is not available in chat mode"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(run(c.name, c.arguments).content, c.expected) << c.name << " " << c.arguments.dump();
    EXPECT_TRUE(fs::exists(at("bad.bin"))) << "an unknown tool touches nothing";
    EXPECT_TRUE(run("read_file_base64", json{{"path", at("bad.bin")}}).content == "//4=");
    EXPECT_TRUE(run("read_file", std::string("not json")).content.starts_with("Failed to parse tool arguments: "));
}

// Opening a FIFO without a writer can block and /dev/zero has no end, so a reader that did not
// check the file type would hang instead of failing.
TEST_F(LocalToolTest, OnlyRegularFilesOfAtMostSixteenMebibytesAreRead) {
    fs::create_directories(dir);
    ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
    // resize_file needs an existing file, hence the empty one first. It sets the length without
    // any content being written here, so files of 16,777,216 bytes and one byte more cost little.
    for (auto const& [name, size] : {std::pair{"limit.bin", 16u << 20}, std::pair{"over.bin", (16u << 20) + 1}}) {
        std::ofstream(at(name)).close();
        fs::resize_file(at(name), size);
    }
    struct Case {
        char const* tool;
        std::string path;
        std::string expected;
    } const cases[] = {
        {"read_file", at("pipe"), "Failed to read file: not a regular file"},
        {"read_file_base64", at("pipe"), "Failed to read file: not a regular file"},
        {"read_file", "/dev/zero", "Failed to read file: not a regular file"},
        {"read_file", at("over.bin"), "Failed to read file: larger than 16 MiB"},
        {"read_file_base64", at("over.bin"), "Failed to read file: larger than 16 MiB"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(run(c.tool, json{{"path", c.path}}), (ToolExecutionResult{c.expected, true}))
            << c.tool << " " << c.path;
    auto const limit = run("read_file_base64", json{{"path", at("limit.bin")}});
    EXPECT_FALSE(limit.is_error) << limit.content.substr(0, 200);
    // Base64 turns each started group of 3 bytes into 4 characters: 16,777,216 bytes make
    // 5,592,406 groups and 22,369,624 characters. A file of exactly the limit is thus read whole.
    EXPECT_EQ(limit.content.size(), ((16u << 20) + 2) / 3 * 4);
}

TEST_F(LocalToolTest, WritesOnlyOntoRegularFiles) {
    fs::create_directories(dir);
    ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
    // No reader has the FIFO open yet, a state in which a plain blocking open for writing would
    // wait without end.
    EXPECT_EQ(run("write_file", json{{"path", at("pipe")}, {"content", "x"}}),
              (ToolExecutionResult{"Failed to write file: not a regular file", true}));
    // With a reader the FIFO would open; the target is still refused, and the reader sees nothing.
    UniqueFd reader(::open(at("pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);
    EXPECT_EQ(run("write_file", json{{"path", at("pipe")}, {"content", "x"}}).content,
              "Failed to write file: not a regular file");
    char byte = 0;
    // Zero means end of file: no byte was written and no writer still holds the FIFO. A writer
    // left open would give -1 on this non-blocking descriptor.
    EXPECT_EQ(::read(reader.get(), &byte, 1), 0);
    // The old text has 22 characters and the new one 3, so a write that did not truncate would
    // leave the old tail behind.
    std::ofstream(at("old.txt")) << "a much longer old text";
    EXPECT_FALSE(run("write_file", json{{"path", at("old.txt")}, {"content", "new"}}).is_error);
    std::ifstream in(at("old.txt"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
}

TEST_F(LocalToolTest, PdfToolPrintsThroughThePrinter) {
    test::FakePdfConverters printers;
    printers.add("chromium", "printf '%%PDF-1.7' > \"$out\"");
    auto const printed = run("write_pdf_from_html", json{{"path", at("out/doc.pdf")}, {"html", "<p>x</p>"}});
    EXPECT_EQ(printed, (ToolExecutionResult{"Successfully wrote PDF: " + at("out/doc.pdf") + " (8 bytes)", false}));
}

}  // namespace
}  // namespace tavro::chat_model_worker
