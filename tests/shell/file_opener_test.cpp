// The desktop's FileOpener on a private bus without a file manager, so a reveal falls back to
// opening the item's folder through a recording opener.
#include "shell/file_opener.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <future>
#include <nlohmann/json.hpp>

#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "core/file_opener.hpp"
#include "support/app_services.hpp"
#include "support/private_bus.hpp"
#include "support/recording_opener.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::shell {
namespace {

namespace fs = std::filesystem;

TEST(GioFileOpener, RevealsTheCanonicalPathAndRefusesAMissingOne) {
    test::TempAppData home;
    auto bus = test::PrivateBus::start();
    ASSERT_NE(bus, nullptr) << "dbus-daemon did not start";
    fs::create_directories(home.root() / "real" / "docs");
    std::ofstream(home.root() / "real" / "docs" / "a.txt") << "a";
    // The item is revealed through this link while the expectation names the real folder, so the
    // opener has to resolve the path before it builds the file URL.
    fs::create_directory_symlink(home.root() / "real", home.root() / "link");
    auto folders = std::make_shared<test::RecordingOpener>();
    GioFileOpener opener(folders, bus->address());

    auto shown = opener.reveal((home.root() / "link" / "docs" / "a.txt").string());
    ASSERT_TRUE(shown) << shown.error().message;
    EXPECT_EQ(folders->opened(),
              std::vector<std::string>{"file://" + fs::canonical(home.root() / "real" / "docs").string()});

    auto missing = opener.reveal((home.root() / "real" / "gone.txt").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
    EXPECT_EQ(folders->opened().size(), 1u) << "nothing shown for a missing item";
}

constexpr char const* kSilentManagerXml = R"(<node><interface name="org.freedesktop.FileManager1">
  <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
</interface></node>)";

TEST(GioFileOpener, ASilentFileManagerHoldsNeitherTheDirectLaneNorTheRevealPastItsLimit) {
    test::AppServices services(test::kSmallRuntime);
    auto bus = test::PrivateBus::start();
    ASSERT_NE(bus, nullptr) << "dbus-daemon did not start";
    // The file manager owns its name, but its context is never turned: ShowItems gets no answer.
    GMainContext* silent = g_main_context_new();
    // GDBus delivers calls through the main context that is the thread default when an object is
    // registered. With this one pushed, the peer's calls queue up on a context that nobody
    // iterates.
    g_main_context_push_thread_default(silent);
    auto manager = std::make_unique<test::BusPeer>(bus->address(), "org.freedesktop.FileManager1",
                                                   "/org/freedesktop/FileManager1", kSilentManagerXml,
                                                   [](std::string const&, GVariant*) { return g_variant_new("()"); });
    // Popped as soon as the peer exists, or whatever the test sets up next on this thread could be
    // tied to the silent context as well.
    g_main_context_pop_thread_default(silent);
    ASSERT_TRUE(manager->ready());
    auto folders = std::make_shared<test::RecordingOpener>();
    ASSERT_TRUE(services.states.put<FileOpener>(std::make_shared<GioFileOpener>(folders, bus->address())));
    CommandDispatcher dispatcher{command_table(), services.app};
    HeadlessCaller caller{dispatcher};
    auto const folder = fs::canonical(services.home.root());
    auto const file = folder / "a.txt";
    std::ofstream(file) << "a";

    auto const started = std::chrono::steady_clock::now();
    // start returns a future, so the read below is issued while the reveal is still waiting on the
    // file manager.
    auto revealing = caller.start("reveal_in_file_manager", nlohmann::json{{"path", file.string()}});
    auto const read = caller.call("read_file", nlohmann::json{{"path", file.string()}});
    EXPECT_EQ(read.value(), "a");
    // A zero wait just polls. A timeout here means that the read finished while the reveal was
    // still pending, so the two did not queue up one after the other.
    EXPECT_EQ(revealing.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "the read waited behind the reveal";
    EXPECT_TRUE(folders->opened().empty());

    // Gives the wait an upper bound; get() below would otherwise block without limit on a reveal
    // that hangs.
    ASSERT_EQ(revealing.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto const answer = revealing.get();
    EXPECT_TRUE(answer.resolved()) << answer.json;
    // The lower bound shows that the reveal gave the file manager time to reply before falling
    // back to the folder, and did not give up at once.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4500));
    EXPECT_EQ(folders->opened(), std::vector<std::string>{"file://" + folder.string()});
    // The peer goes before the context it was registered on, and the unref then gives up the
    // reference taken by g_main_context_new.
    manager.reset();
    g_main_context_unref(silent);
}

}  // namespace
}  // namespace tavro::shell
