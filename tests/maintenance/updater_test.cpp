#include "maintenance/updater.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/app_context.hpp"
#include "core/encoding.hpp"
#include "core/http_client.hpp"
#include "core/runtime.hpp"
#include "core/source_checkout.hpp"
#include "maintenance/update_package.hpp"
#include "maintenance/update_signature.hpp"
#include "support/must.hpp"
#include "support/scoped_variable.hpp"
#include "support/stand_in_server.hpp"
#include "support/temp_app_data.hpp"
#include "support/tls_front.hpp"
#include "support/update_feed.hpp"

namespace tavro::maintenance {
namespace {

namespace fs = std::filesystem;
using support::PackageEntry;
using support::Reply;
using support::SignatureForm;
using test::must;

constexpr std::string_view kRunning = "3.122.1";
constexpr std::string_view kNext = "3.123.0";

// For a link entry the content is the link's target, not file data; for a folder it stays empty.
// The defaults describe a plain file with mode 0644.
PackageEntry entry(std::string name, std::string content, PackageEntry::Kind kind = PackageEntry::Kind::File,
                   unsigned mode = 0644) {
    return PackageEntry{std::move(name), std::move(content), kind, mode};
}

// This text goes under the signature as its trusted comment. Passing another version than the one
// offered gives a package that is properly signed but whose comment disagrees with the offer.
std::string comment_for(std::string_view version) { return fmt::format("tavro-desktop {} linux-x86_64", version); }

// A file that cannot be opened reads as an empty string and raises no error, so a comparison with
// non-empty text still fails when the file is missing.
std::string read_all(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return std::move(out).str();
}

// The span only views the string, so callers pass a named string that lives until the install has
// returned.
std::span<std::uint8_t const> bytes_of(std::string const& text) {
    return {reinterpret_cast<std::uint8_t const*>(text.data()), text.size()};
}

// The marker lands in both the executable and marker.txt, which lets a test tell which package is
// installed. "Resources/lib/" has no folder entry of its own, so the install must cope with a
// parent that was not announced. The order matters as well:
// BadEntriesAreRefusedBeforeAnythingIsReplaced inserts its entry at index 2, right after the
// executable and the Resources folder.
std::vector<PackageEntry> good_entries(std::string const& marker = "new") {
    return {entry("tavro-desktop", "#!/bin/sh\necho " + marker + "\n", PackageEntry::Kind::File, 0755),
            entry("Resources/", "", PackageEntry::Kind::Folder, 0755),
            entry("Resources/marker.txt", marker, PackageEntry::Kind::File, 0644),
            entry("Resources/lib/data.bin", "data", PackageEntry::Kind::File, 0644),
            entry("Resources/lib/current", "data.bin", PackageEntry::Kind::Symlink, 0644)};
}

class UpdaterTest : public testing::Test {
protected:
    // Leaves exactly two entries at the top of the install folder, the executable and Resources,
    // which is the number expect_old_tree counts. The temporary streams close at the end of their
    // statements, so the contents are on disk before a test body starts.
    UpdaterTest() {
        fs::create_directories(layout.install_dir / "Resources");
        std::ofstream(layout.install_dir / "tavro-desktop") << "old executable";
        std::ofstream(layout.install_dir / "Resources/marker.txt") << "old";
    }

    // The URL has to be https to get through updater_settings; the tests that use these settings
    // hand the package bytes to the install themselves. The public key belongs to this fixture's
    // signer, so a signature from another UpdateSigner does not match it.
    UpdaterSettings settings() const {
        return must(updater_settings({"https://127.0.0.1:1/desktop/latest.json"}, signer.configured_public_key(),
                                     std::string(kRunning)));
    }
    // The version is what the manifest would claim, chosen separately from the version in the
    // signed comment. feed_url stays unset here, and UpdaterFeedTest::offer fills it in for
    // downloads.
    AvailableUpdate update_for(std::string const& signature, std::string_view version = kNext) const {
        AvailableUpdate update;
        update.version = std::string(version);
        update.current_version = std::string(kRunning);
        update.url = "https://127.0.0.1:1/p.tar.gz";
        update.signature = signature;
        return update;
    }
    // Compares the two old contents and then counts the top level only, without descending into
    // Resources. One leftover folder beside the two old entries makes the count 3 and fails the
    // check.
    void expect_old_tree() const {
        EXPECT_EQ(read_all(layout.install_dir / "tavro-desktop"), "old executable");
        EXPECT_EQ(read_all(layout.install_dir / "Resources/marker.txt"), "old");
        std::size_t entries = 0;
        for (auto const& item : fs::directory_iterator(layout.install_dir)) {
            (void)item;
            ++entries;
        }
        EXPECT_EQ(entries, 2u) << "a staging folder was left behind";
    }

    support::UpdateSigner signer;
    test::TempAppData home;
    // The initialiser reads home, and members are initialised in declaration order, so home must
    // stay declared above this one.
    InstallLayout layout{.install_dir = home.root() / "install", .executable_name = "tavro-desktop"};
};

// The second round installs over the result of the first. Since each form has its own marker, a
// legacy install that silently did nothing would leave "prehashed" in marker.txt and be noticed.
TEST_F(UpdaterTest, BothSignatureFormsInstallThePackage) {
    for (auto form : {SignatureForm::Prehashed, SignatureForm::Legacy}) {
        auto const marker = form == SignatureForm::Legacy ? "legacy" : "prehashed";
        auto const package = support::make_update_package(good_entries(marker));
        auto const signature = signer.sign(package, comment_for(kNext), form);
        must(install_update(settings(), update_for(signature), bytes_of(package), layout));
        EXPECT_EQ(read_all(layout.install_dir / "Resources/marker.txt"), marker);
        EXPECT_EQ(fs::read_symlink(layout.install_dir / "Resources/lib/current"), "data.bin");
        // The package gives the executable mode 0755. If the owner's execute bit were lost while
        // unpacking, the contents would still compare equal but the program could not be started.
        struct stat info{};
        ASSERT_EQ(::stat((layout.install_dir / "tavro-desktop").c_str(), &info), 0);
        EXPECT_TRUE(info.st_mode & S_IXUSR);
    }
}

// Each case expects its own start of the error message, which shows which check stopped the
// package and not merely that something did.
TEST_F(UpdaterTest, EveryTamperingIsRefusedAndNothingIsReplaced) {
    auto const package = support::make_update_package(good_entries());
    auto const good = signer.sign(package, comment_for(kNext));
    // A second key pair: its signatures are well formed, but they carry a key id that differs from
    // the one in settings().
    support::UpdateSigner other;
    // Splits the signature text so that one line can be changed. Index 1 is the Base64 signature,
    // index 2 the trusted comment and the last line the global signature. getline yields no empty
    // line after the final newline, so pop_back really removes the global signature.
    auto const lines = [](std::string const& text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    };
    auto const join = [](std::vector<std::string> const& parts) {
        std::string out;
        for (auto const& part : parts)
            out += part + "\n";
        return out;
    };
    auto flipped = package;
    // Flipping one bit in the middle keeps the package length the same, so only the signature over
    // the contents can notice. The cast is needed because the xor promotes to int.
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x01);
    auto edited_comment = lines(good);
    // The comment now names 3.124.0 while the global signature, which covers the comment, still
    // belongs to the old text.
    edited_comment[2] = "trusted comment: " + comment_for("3.124.0");
    auto wrong_id = lines(good);
    {
        auto raw = must(base64_decode(wrong_id[1]));
        // A minisign signature starts with two algorithm bytes followed by the eight-byte key id,
        // so index 2 is the first byte of the id. Xor with 0xff always changes it, and the
        // signature bytes stay as they were.
        raw[2] ^= 0xff;
        wrong_id[1] = base64_encode(std::span<std::uint8_t const>(raw));
    }
    auto cut = lines(good);
    // Removing eight characters keeps the length a multiple of four, so the line is still proper
    // Base64 but too short: the 74-byte minisign record takes 100 characters, and the 92 that
    // remain decode to 69 bytes.
    cut[1] = cut[1].substr(0, cut[1].size() - 8);
    auto no_global = lines(good);
    no_global.pop_back();
    // version is what the offer claims, and why is only the start of the expected message, since
    // some messages go on with details.
    struct Case {
        char const* name;
        std::string signature;
        std::string package;
        std::string version;
        std::string why;
    };
    // Correctly signed, but below the running 3.122.1. Offered as 3.123.0 it fails because the
    // signed comment names 3.122.0; offered as 3.122.0 the comment agrees, and the comparison with
    // the running version has to refuse it.
    auto const older = signer.sign(package, comment_for("3.122.0"));
    auto const same = signer.sign(package, comment_for(kRunning));
    std::vector<Case> cases{
        {"flipped byte", good, flipped, std::string(kNext), "update signature does not verify"},
        {"other key", other.sign(package, comment_for(kNext)), package, std::string(kNext),
         "update signature was made with another key"},
        {"edited trusted comment", join(edited_comment), package, std::string(kNext),
         "update signature does not verify"},
        {"wrong key id", join(wrong_id), package, std::string(kNext), "update signature was made with another key"},
        {"cut signature", join(cut), package, std::string(kNext), "invalid update signature: "},
        {"no global signature", join(no_global), package, std::string(kNext), "invalid update signature: "},
        {"signed for another version", signer.sign(package, comment_for("3.124.0")), package, std::string(kNext),
         "update package is signed as \"tavro-desktop 3.124.0 linux-x86_64\""},
        {"older signed package under a newer manifest", older, package, std::string(kNext),
         "update package is signed as \"tavro-desktop 3.122.0"},
        {"older signed package under its own manifest", older, package, "3.122.0",
         "update package version 3.122.0 is not above"},
        {"the running version", same, package, std::string(kRunning), "update package version 3.122.1 is not above"},
    };
    for (auto const& item : cases) {
        auto const installed =
            install_update(settings(), update_for(item.signature, item.version), bytes_of(item.package), layout);
        // Stops the whole test at the first accepted package, because the install tree would then
        // be changed and the later cases would compare against the wrong files.
        ASSERT_FALSE(installed.has_value()) << item.name;
        EXPECT_TRUE(installed.error().message.starts_with(item.why)) << item.name << ": " << installed.error().message;
        expect_old_tree();
    }
}

// These packages carry a good signature and the expected version, so the refusal has to come from
// looking at the entries themselves.
TEST_F(UpdaterTest, BadEntriesAreRefusedBeforeAnythingIsReplaced) {
    auto const base = good_entries();
    struct Case {
        char const* name;
        PackageEntry entry;
    };
    // Taken from the install folder, "Resources/../../evil" goes down one level and up two, ending
    // beside the folder. The hard link names a file inside the package and the extra program is an
    // ordinary file: the first is refused for its kind, the second for its place at the top level.
    std::vector<Case> cases{
        {"traversal", entry("Resources/../../evil", "x", PackageEntry::Kind::File, 0644)},
        {"absolute", entry("/tmp/evil", "x", PackageEntry::Kind::File, 0644)},
        {"link out", entry("Resources/out", "../../..", PackageEntry::Kind::Symlink, 0644)},
        {"absolute link", entry("Resources/abs", "/etc/passwd", PackageEntry::Kind::Symlink, 0644)},
        {"hard link", entry("Resources/hard", "tavro-desktop", PackageEntry::Kind::Hardlink, 0644)},
        {"fifo", entry("Resources/pipe", "", PackageEntry::Kind::Fifo, 0644)},
        {"unexpected top entry", entry("other-program", "x", PackageEntry::Kind::File, 0644)},
    };
    for (auto const& item : cases) {
        auto entries = base;
        // Index 2 puts the bad entry behind the executable and the Resources folder and ahead of
        // three good files, so it is neither the first nor the last thing met.
        entries.insert(entries.begin() + 2, item.entry);
        auto const package = support::make_update_package(entries);
        auto const installed =
            install_update(settings(), update_for(signer.sign(package, comment_for(kNext))), bytes_of(package), layout);
        ASSERT_FALSE(installed.has_value()) << item.name;
        EXPECT_TRUE(installed.error().message.starts_with("update package refused: ")) << installed.error().message;
        expect_old_tree();
    }
    // The place the traversal entry would reach if its path were followed from the install folder.
    // It lies outside the tree that expect_old_tree looks at, so it needs its own check.
    EXPECT_FALSE(fs::exists(home.root() / "evil"));
    // The single entry is acceptable by itself; that the executable is absent can be known only
    // once the package has been read to its end.
    auto const empty =
        support::make_update_package({entry("Resources/marker.txt", "x", PackageEntry::Kind::File, 0644)});
    auto const refused =
        install_update(settings(), update_for(signer.sign(empty, comment_for(kNext))), bytes_of(empty), layout);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "update package refused: no tavro-desktop in the package");
}

// The links here look contained when their text is read alone, but not when followed. With b
// pointing to "..", b is the package root. "b/../.." read as text from Resources gives the root
// again, while following b first and then going up twice ends two levels above it.
TEST_F(UpdaterTest, ALinkTurnedOutwardsByAnotherStagedLinkIsRefused) {
    struct Case {
        char const* name;
        std::vector<PackageEntry> links;
    };
    // The first two cases differ only in order. When a is unpacked before b exists, a check made
    // at that moment has nothing to follow, so the result must not depend on which link comes
    // first. The looping pair leads to no file or folder at all and is refused too.
    std::vector<Case> const cases{
        {"chain, the turning link first",
         {entry("Resources/b", "..", PackageEntry::Kind::Symlink),
          entry("Resources/a", "b/../..", PackageEntry::Kind::Symlink)}},
        {"chain, the turning link last",
         {entry("Resources/a", "b/../..", PackageEntry::Kind::Symlink),
          entry("Resources/b", "..", PackageEntry::Kind::Symlink)}},
        {"through a linked folder",
         {entry("Resources/up", "..", PackageEntry::Kind::Symlink),
          entry("Resources/c", "up/Resources/up/..", PackageEntry::Kind::Symlink)}},
        {"a loop",
         {entry("Resources/l1", "l2", PackageEntry::Kind::Symlink),
          entry("Resources/l2", "l1", PackageEntry::Kind::Symlink)}},
    };
    for (auto const& item : cases) {
        auto entries = good_entries();
        entries.insert(entries.end(), item.links.begin(), item.links.end());
        auto const package = support::make_update_package(entries);
        auto const installed =
            install_update(settings(), update_for(signer.sign(package, comment_for(kNext))), bytes_of(package), layout);
        ASSERT_FALSE(installed.has_value()) << item.name;
        // The word "link" in the expected prefix ties the refusal to link checking and not to some
        // other rule about entries.
        EXPECT_TRUE(installed.error().message.starts_with("update package refused: link "))
            << installed.error().message;
        expect_old_tree();
    }
    // Links that stay inside through each other still install.
    auto entries = good_entries();
    // top leads to the package root, so again resolves to Resources/lib/current and from there to
    // data.bin. Reading it through the installed tree must give "data", which shows that the links
    // still hold after the swap.
    entries.push_back(entry("Resources/top", "..", PackageEntry::Kind::Symlink));
    entries.push_back(entry("Resources/again", "top/Resources/lib/current", PackageEntry::Kind::Symlink));
    auto const package = support::make_update_package(entries);
    must(install_update(settings(), update_for(signer.sign(package, comment_for(kNext))), bytes_of(package), layout));
    EXPECT_EQ(read_all(layout.install_dir / "Resources/again"), "data");
}

TEST_F(UpdaterTest, AFailureAfterStagingLeavesTheOldTree) {
    auto const package = support::make_update_package(good_entries());
    // Makes the swap break off part way, so the old tree can pass the check below only if what was
    // already exchanged has been put back.
    fail_swap_after_first_exchange_for_testing(true);
    auto const installed =
        install_update(settings(), update_for(signer.sign(package, comment_for(kNext))), bytes_of(package), layout);
    // Switched off before the assertion, because a failing ASSERT leaves the test at once and the
    // switch would stay on for the tests that follow in the same process.
    fail_swap_after_first_exchange_for_testing(false);
    ASSERT_FALSE(installed.has_value());
    expect_old_tree();
}

TEST(UpdaterVersions, PrecedenceAndTheManifestOffer) {
    EXPECT_EQ(compare_versions("3.123.0", "3.122.1"), 1);
    EXPECT_EQ(compare_versions("3.122.1", "3.122.1"), 0);
    // The parts compare as numbers: as text, "3.10.0" would sort below "3.9.9".
    EXPECT_EQ(compare_versions("3.10.0", "3.9.9"), 1);
    // A pre-release ranks below the release it leads up to, and numeric pre-release parts also
    // compare as numbers, so beta.10 is above beta.2.
    EXPECT_EQ(compare_versions("3.123.0-beta.2", "3.123.0"), -1);
    EXPECT_EQ(compare_versions("3.123.0-beta.10", "3.123.0-beta.2"), 1);
    // A missing third part or a leading zero makes the text no version at all, and the answer is
    // nullopt instead of an order.
    EXPECT_EQ(compare_versions("3.123", "3.122.1"), std::nullopt);
    EXPECT_EQ(compare_versions("03.1.0", "3.1.0"), std::nullopt);
    auto const manifest = [](std::string_view version, std::string_view url) {
        return support::update_manifest(version, url, "sig");
    };
    constexpr std::string_view kFeed = "https://h/latest.json";
    // Nothing newer is a success without an offer: must unwraps the result, and the optional
    // inside is empty. An unreadable or unacceptable manifest is an error instead.
    EXPECT_EQ(must(read_manifest(manifest("3.122.1", "https://h/p"), kRunning, kFeed)), std::nullopt);
    EXPECT_EQ(must(read_manifest(manifest("3.0.0", "https://h/p"), kRunning, kFeed)), std::nullopt);
    auto offered = must(read_manifest(manifest("3.123.0", "https://h/p"), kRunning, kFeed));
    ASSERT_TRUE(offered.has_value());
    // "sig" is no real signature, so reading the manifest only carries the text along; it is
    // checked at install time. The feed URL is kept with the offer because the download compares
    // hosts against it.
    EXPECT_EQ(offered->signature, "sig");
    EXPECT_EQ(offered->feed_url, kFeed);
    EXPECT_FALSE(read_manifest(manifest("3.123.0", "http://h/p"), kRunning, kFeed).has_value());
    EXPECT_FALSE(read_manifest("[]", kRunning, kFeed).has_value());
    EXPECT_FALSE(updater_settings({"http://127.0.0.1/latest.json"}, "", std::string(kRunning)).has_value());
}

TEST(UpdaterHosts, APackageURLMustBeOnTheFeedsHost) {
    constexpr std::string_view kFeed = "https://127.0.0.1:8443/desktop/latest.json";
    struct Case {
        char const* url;
        bool allowed;
    } const cases[] = {
        {"https://127.0.0.1:8443/p.tar.gz", true},
        {"https://127.0.0.1/p.tar.gz", true},  // the host, whatever the port
        {"HTTPS://127.0.0.1:9/p.tar.gz", true},
        {"https://127.0.0.2:8443/p.tar.gz", false},
        {"https://127.0.0.1.example:8443/p.tar.gz", false},
        {"https://user@127.0.0.2/p.tar.gz", false},
        {"https://127.0.0.2/p?127.0.0.1", false},
        {"https:///p.tar.gz", false},
    };
    for (auto const& c : cases) {
        // kNext is above kRunning, so the manifest is really an offer and its package URL matters.
        auto const read = read_manifest(support::update_manifest(kNext, c.url, "sig"), kRunning, kFeed);
        if (c.allowed) {
            // gtest evaluates the streamed text only when the expectation fails, so error() is not
            // reached on a result that holds a value.
            EXPECT_TRUE(read.has_value()) << c.url << ": " << read.error().message;
            continue;
        }
        ASSERT_FALSE(read.has_value()) << c.url;
        EXPECT_EQ(read.error().message, std::string("update package URL must be on the feed's host: ") + c.url);
    }
}

TEST(UpdaterKey, TheCompiledInKeyIsAMinisignKeyFile) {
    auto const text = read_all(source_checkout_dir() / "packaging/update-signing.pub");
    // The configured form is the Base64 of the whole key file, comment line included, and not of
    // the bare key.
    auto const configured = base64_encode(std::string_view(text));
    // 152 characters are 38 groups of four, or 112 to 114 bytes of file. A key file that could not
    // be read would give an empty text and a size of 0 here.
    EXPECT_EQ(configured.size(), 152u);
    EXPECT_TRUE(parse_configured_public_key(configured).has_value());
    // Keeps a value of this variable in the surrounding environment from deciding the result, so
    // that the comparison is between the built-in key and the key file in the checkout.
    test::ScopedVariable no_override("TAVRO_TEST_UPDATE_PUBKEY", std::nullopt);
    EXPECT_EQ(update_signing_key(), configured);
}

// Check and download against the feed behind TLS: Started, one Progress per chunk, and the bytes.
TEST_F(UpdaterTest, TheFeedOffersTheUpdateAndTheDownloadReportsProgress) {
    // The order follows the dependencies: the front needs the server's port, and the manifest
    // needs the front's URL and a signature over the finished package.
    auto server = support::StandInServer::start();
    auto front = support::TlsFront::start(server->port());
    auto const package = support::make_update_package(good_entries());
    support::serve_update_feed(*server,
                               support::update_manifest(kNext, front->url(support::kUpdatePackagePath),
                                                        signer.sign(package, comment_for(kNext))),
                               package);
    auto runtime = must(Runtime::start(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}));
    {
        // The enclosing block ends before runtime->stop(), so the client, which was built on the
        // runtime's executor, is gone while that runtime still works.
        auto client = must(http::HttpClient::create(runtime->executor()));
        auto feed = must(updater_settings({front->url(support::kUpdateManifestPath)}, signer.configured_public_key(),
                                          std::string(kRunning)));
        auto found =
            boost::asio::co_spawn(runtime->executor(), check_for_update(*client, feed), boost::asio::use_future).get();
        auto update = must(std::move(found));
        ASSERT_TRUE(update.has_value());
        // Filled by the callback while the test thread waits in get(), and read only after get()
        // has returned, so it needs no lock.
        std::vector<DownloadEvent> seen;
        auto downloaded =
            boost::asio::co_spawn(
                runtime->executor(),
                download_update(*client, *update, [&](DownloadEvent const& event) { seen.push_back(event); }),
                boost::asio::use_future)
                .get();
        auto bytes = must(std::move(downloaded));
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), package);
        ASSERT_GE(seen.size(), 2u);
        EXPECT_EQ(seen[0].kind, DownloadEvent::Kind::Started);
        EXPECT_EQ(seen[0].content_length, package.size());
        // The sum starts at index 1 because the Started event carries the total and no chunk. The
        // chunk lengths must add up to exactly that total.
        std::uint64_t total = 0;
        for (std::size_t i = 1; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].kind, DownloadEvent::Kind::Progress);
            total += seen[i].chunk_length;
        }
        EXPECT_EQ(total, package.size());
        must(install_update(feed, *update, std::span<std::uint8_t const>(bytes), layout));
        EXPECT_EQ(read_all(layout.install_dir / "Resources/marker.txt"), "new");
        // The feed itself over plain http is refused at the start.
        EXPECT_FALSE(updater_settings({server->url(support::kUpdateManifestPath)}, signer.configured_public_key(),
                                      std::string(kRunning))
                         .has_value());
    }
    runtime->stop();
}

// One connection on 127.0.0.1 answered with `head`, then body bytes until the client goes.
class RawHead {
public:
    // The port is left at zero, so the system picks a free one and getsockname reads it back.
    // Listening starts before the constructor returns, so a client may connect at once. The thread
    // starts last, when the members it reads through this are set.
    explicit RawHead(std::string head) : m_head(std::move(head)) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(m_listener, 4) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            std::abort();
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    // The shutdown wakes a thread still waiting in accept4, which then returns an error and ends
    // serve(). Closing comes after the join, so the descriptor number cannot be reused while the
    // thread still holds it.
    ~RawHead() {
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
    }
    std::uint16_t port() const { return m_port; }

private:
    void serve() {
        int const peer = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        // Also the way out when the object is destroyed before a client has connected.
        if (peer < 0) return;
        // A front that keeps the connection after its client left must not hold the test.
        timeval const limit{.tv_sec = 5, .tv_usec = 0};
        ::setsockopt(peer, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        std::string request;
        char buffer[4096];
        // The blank line that ends a request head can be split over two reads, so the search runs
        // over the whole text collected so far.
        while (request.find("\r\n\r\n") == std::string::npos) {
            auto const got = ::recv(peer, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            request.append(buffer, static_cast<std::size_t>(got));
        }
        std::string const body(64 * 1024, 'x');
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE would end the test program.
        bool open = ::send(peer, m_head.data(), m_head.size(), MSG_NOSIGNAL) > 0;
        while (open)
            open = ::send(peer, body.data(), body.size(), MSG_NOSIGNAL) > 0;
        ::close(peer);
    }

    std::string m_head;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::thread m_thread;
};

// The feed behind TLS with a run-time and a client, for the download's bounds.
class UpdaterFeedTest : public UpdaterTest {
protected:
    // Puts the default limits back for later tests. The client is dropped before the runtime
    // stops; left to the member destructors it would go only after this body, with the runtime
    // already stopped.
    ~UpdaterFeedTest() override {
        set_download_limits_for_testing(std::nullopt);
        client.reset();
        runtime->stop();
    }

    // The default signature is a mere placeholder, which is enough for tests that only download.
    // The feed URL is always the front's, so a package URL passes the host check only on the
    // front's host.
    AvailableUpdate offer(std::string const& url, std::string const& signature = "sig") const {
        auto update = update_for(signature);
        update.url = url;
        update.feed_url = front->url(support::kUpdateManifestPath);
        return update;
    }
    // Blocks the calling thread until the coroutine is done and rethrows what it threw. It must be
    // called from the test thread: on the runtime's single worker it would wait for itself.
    template <class Awaitable>
    auto run(Awaitable awaitable) {
        return boost::asio::co_spawn(runtime->executor(), std::move(awaitable), boost::asio::use_future).get();
    }
    Result<std::vector<std::uint8_t>> download(AvailableUpdate const& update,
                                               std::vector<DownloadEvent>* seen = nullptr) {
        // The lambda holds a copy of the pointer, which may be null. The list it points to
        // outlives the callback because run() does not return earlier.
        return run(download_update(*client, update, [seen](DownloadEvent const& event) {
            if (seen != nullptr) seen->push_back(event);
        }));
    }
    // Counts what reached the server behind the front, by exact path. Zero for the package path
    // proves that a refusal came before the request.
    std::size_t requests_to(std::string_view path) const {
        std::size_t count = 0;
        for (auto const& request : server->requests())
            if (request.path == path) ++count;
        return count;
    }

    // Each initialiser below uses a member above it: the front takes the server's port and the
    // client the runtime's executor. The declaration order has to stay.
    std::unique_ptr<support::StandInServer> server = support::StandInServer::start();
    std::unique_ptr<support::TlsFront> front = support::TlsFront::start(server->port());
    std::unique_ptr<Runtime> runtime = must(Runtime::start(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}));
    std::unique_ptr<http::HttpClient> client = must(http::HttpClient::create(runtime->executor()));
};

TEST_F(UpdaterFeedTest, APackageOnAnotherHostIsRefusedAndNothingIsDownloaded) {
    auto const package = support::make_update_package(good_entries());
    // The same port and path on another loopback address, so the host is the only difference that
    // can cause the refusal.
    auto const elsewhere = fmt::format("https://127.0.0.2:{}{}", front->port(), support::kUpdatePackagePath);
    support::serve_update_feed(
        *server, support::update_manifest(kNext, elsewhere, signer.sign(package, comment_for(kNext))), package);
    auto feed = must(updater_settings({front->url(support::kUpdateManifestPath)}, signer.configured_public_key(),
                                      std::string(kRunning)));
    auto const checked = run(check_for_update(*client, feed));
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().message, "update package URL must be on the feed's host: " + elsewhere);

    // A redirect off the host is refused the same way; one within it is followed.
    server->on("GET", "/desktop/moved-away", Reply::text(302, "", {{"Location", elsewhere}}));
    // The location is a path without a host, so it stays on the front that sent the redirect.
    server->on("GET", "/desktop/moved-here",
               Reply::text(302, "", {{"Location", std::string(support::kUpdatePackagePath)}}));
    // The offered URL itself is on the feed's host, so only the redirect's target can be what is
    // refused.
    auto const away = download(offer(front->url("/desktop/moved-away")));
    ASSERT_FALSE(away.has_value());
    EXPECT_EQ(away.error().message, "update package URL must be on the feed's host: " + elsewhere);
    // Has to be checked before the next download, which is allowed and does request this path.
    EXPECT_EQ(requests_to(support::kUpdatePackagePath), 0u);
    auto const here = must(download(offer(front->url("/desktop/moved-here"))));
    EXPECT_EQ(std::string(here.begin(), here.end()), package);
}

TEST_F(UpdaterFeedTest, AnUpdateWithoutAFeedURLIsRefusedAndNothingIsDownloaded) {
    auto const package = support::make_update_package(good_entries());
    support::serve_update_feed(*server,
                               support::update_manifest(kNext, front->url(support::kUpdatePackagePath),
                                                        signer.sign(package, comment_for(kNext))),
                               package);
    auto update = offer(front->url(support::kUpdatePackagePath));
    // Everything else about the offer is good. With no feed URL there is no host to compare with,
    // and that counts as a mismatch, not as permission.
    update.feed_url.clear();
    std::vector<DownloadEvent> seen;
    auto const refused = download(update, &seen);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message,
              "update package URL must be on the feed's host: " + front->url(support::kUpdatePackagePath));
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(requests_to(support::kUpdatePackagePath), 0u);
}

TEST_F(UpdaterFeedTest, TheDownloadStopsAtTheCapAndTheOverallLimit) {
    // A claimed length past the cap is refused before the body, with nothing reserved for it: a
    // reserve of 2^40 bytes would end the test program. The head is written by hand, since the
    // stand-in sets its own lengths.
    {
        // Declared before raw_front, so the front is destroyed first and the sending thread is
        // joined after it.
        RawHead raw("HTTP/1.1 200 OK\r\nContent-Type: application/gzip\r\nContent-Length: 1099511627776\r\n\r\n");
        auto raw_front = support::TlsFront::start(raw.port());
        auto update = offer(raw_front->url(support::kUpdatePackagePath));
        // offer() fills in the fixture's own front; this download goes through another one, so its
        // feed URL is replaced to match.
        update.feed_url = raw_front->url(support::kUpdateManifestPath);
        std::vector<DownloadEvent> seen;
        auto const claimed = download(update, &seen);
        ASSERT_FALSE(claimed.has_value());
        // No test limits are set yet, so this is the default cap: 512 * 1024 * 1024 bytes.
        EXPECT_EQ(claimed.error().message, "update package exceeds 536870912 bytes");
        EXPECT_TRUE(seen.empty()) << "the download started";
    }

    // The cap equals four of the 16 KiB chunks sent below, and the feed holds 64 of them, 1 MiB in
    // all. The overall limit of one minute is wide enough to stay out of this case.
    set_download_limits_for_testing(DownloadLimits{.package_cap = 64 * 1024, .overall = std::chrono::minutes(1)});
    auto const endless = std::make_shared<support::ChunkFeed>();
    for (int i = 0; i < 64; ++i)
        endless->send(std::string(16 * 1024, 'x'));
    server->on("GET", "/endless", Reply::stream(endless, 200, {{"Content-Type", "application/gzip"}}));
    auto const capped = download(offer(front->url("/endless")));
    ASSERT_FALSE(capped.has_value());
    EXPECT_EQ(capped.error().message, "update package exceeds 65536 bytes");

    // Here time is what runs out. The feed sends 100 single bytes 100 ms apart, about 10 seconds
    // and far below the cap. Data keeps arriving, so a limit on silence alone would not end it;
    // the limit on the whole transfer must.
    set_download_limits_for_testing(
        DownloadLimits{.package_cap = 64 * 1024, .overall = std::chrono::milliseconds(1500)});
    auto const trickle = std::make_shared<support::ChunkFeed>();
    for (int i = 0; i < 100; ++i) {
        trickle->send("x");
        trickle->pause(std::chrono::milliseconds(100));
    }
    server->on("GET", "/trickle", Reply::stream(trickle, 200, {{"Content-Type", "application/gzip"}}));
    auto const started = std::chrono::steady_clock::now();
    auto const slow = download(offer(front->url("/trickle")));
    ASSERT_FALSE(slow.has_value());
    EXPECT_EQ(slow.error().message, "update download did not finish within 1500 ms");
    // Lies below the roughly 10 seconds the feed would take, so a download that waited for the end
    // of the feed would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
}

TEST_F(UpdaterFeedTest, OnlyTheLatestOfferIsHeldAndARefusedPackageIsLetGo) {
    auto const package = support::make_update_package(good_entries());
    // The manifest is left empty because this test builds its offers by hand and requests only the
    // package.
    support::serve_update_feed(*server, "{}", package);
    PendingUpdates pending;
    auto const url = front->url(support::kUpdatePackagePath);
    auto const first = pending.add(offer(url));
    // Shares ownership of the first entry, so it stays alive after the next add has pushed it out
    // of the pending set.
    auto kept = pending.find(first);  // as a transfer under way holds it
    pending.add(offer(url));
    // Signed for 9.9.9 but offered as 3.123.0, so it downloads normally and is refused only at the
    // install.
    auto const last = pending.add(offer(url, signer.sign(package, comment_for("9.9.9"))));
    EXPECT_EQ(pending.find(first), nullptr);
    // Three offers were added: the last is held by the set, the first by kept, and the middle one
    // is held by nobody and already gone.
    EXPECT_EQ(live_pending_updates_for_testing(), 2u) << "the earlier entry lives while its transfer does";
    ASSERT_NE(kept, nullptr);
    // A count of one shows that the set itself no longer holds the first entry.
    EXPECT_EQ(kept.use_count(), 1);

    auto entry = pending.find(last);
    ASSERT_NE(entry, nullptr);
    entry->bytes = must(download(entry->update));
    EXPECT_EQ(held_update_bytes_for_testing(), package.size());
    auto const installed = install_pending(*entry, settings(), layout);
    ASSERT_FALSE(installed.has_value());
    EXPECT_TRUE(installed.error().message.starts_with("update package is signed as")) << installed.error().message;
    expect_old_tree();
    entry.reset();
    kept.reset();  // its transfer ends
    // The one left is the last offer, still held by the set. It remains alive while the held bytes
    // are zero, so the refused install let go of the package itself and did not wait for the entry
    // to end.
    EXPECT_EQ(live_pending_updates_for_testing(), 1u);
    EXPECT_EQ(held_update_bytes_for_testing(), 0u);
}

// The second install starts from the tree the first one left, so anything remaining from the first
// swap must not get in its way. The markers differ, which shows that the second package really
// took its place.
TEST_F(UpdaterTest, TwoInstallsInOneRunBothSucceed) {
    for (auto const* marker : {"first", "second"}) {
        auto const package = support::make_update_package(good_entries(marker));
        must(install_update(settings(), update_for(signer.sign(package, comment_for(kNext))), bytes_of(package),
                            layout));
        EXPECT_EQ(read_all(layout.install_dir / "Resources/marker.txt"), marker);
    }
}

}  // namespace
}  // namespace tavro::maintenance
