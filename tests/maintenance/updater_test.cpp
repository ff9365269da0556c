#include "maintenance/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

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
using support::SignatureForm;
using test::must;

constexpr std::string_view kRunning = "3.122.1";
constexpr std::string_view kNext = "3.123.0";

PackageEntry entry(std::string name, std::string content, PackageEntry::Kind kind = PackageEntry::Kind::File,
                   unsigned mode = 0644) {
    return PackageEntry{std::move(name), std::move(content), kind, mode};
}

std::string comment_for(std::string_view version) { return fmt::format("tavro-desktop {} linux-x86_64", version); }

std::string read_all(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return std::move(out).str();
}

std::span<std::uint8_t const> bytes_of(std::string const& text) {
    return {reinterpret_cast<std::uint8_t const*>(text.data()), text.size()};
}

std::vector<PackageEntry> good_entries(std::string const& marker = "new") {
    return {entry("tavro-desktop", "#!/bin/sh\necho " + marker + "\n", PackageEntry::Kind::File, 0755),
            entry("Resources/", "", PackageEntry::Kind::Folder, 0755),
            entry("Resources/marker.txt", marker, PackageEntry::Kind::File, 0644),
            entry("Resources/lib/data.bin", "data", PackageEntry::Kind::File, 0644),
            entry("Resources/lib/current", "data.bin", PackageEntry::Kind::Symlink, 0644)};
}

class UpdaterTest : public testing::Test {
protected:
    UpdaterTest() {
        fs::create_directories(layout.install_dir / "Resources");
        std::ofstream(layout.install_dir / "tavro-desktop") << "old executable";
        std::ofstream(layout.install_dir / "Resources/marker.txt") << "old";
    }

    UpdaterSettings settings() const {
        return must(updater_settings({"https://127.0.0.1:1/desktop/latest.json"}, signer.configured_public_key(),
                                     std::string(kRunning)));
    }
    AvailableUpdate update_for(std::string const& signature, std::string_view version = kNext) const {
        AvailableUpdate update;
        update.version = std::string(version);
        update.current_version = std::string(kRunning);
        update.url = "https://127.0.0.1:1/p.tar.gz";
        update.signature = signature;
        return update;
    }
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
    InstallLayout layout{.install_dir = home.root() / "install", .executable_name = "tavro-desktop"};
};

TEST_F(UpdaterTest, BothSignatureFormsInstallThePackage) {
    for (auto form : {SignatureForm::Prehashed, SignatureForm::Legacy}) {
        auto const marker = form == SignatureForm::Legacy ? "legacy" : "prehashed";
        auto const package = support::make_update_package(good_entries(marker));
        auto const signature = signer.sign(package, comment_for(kNext), form);
        must(install_update(settings(), update_for(signature), bytes_of(package), layout));
        EXPECT_EQ(read_all(layout.install_dir / "Resources/marker.txt"), marker);
        EXPECT_EQ(fs::read_symlink(layout.install_dir / "Resources/lib/current"), "data.bin");
        struct stat info{};
        ASSERT_EQ(::stat((layout.install_dir / "tavro-desktop").c_str(), &info), 0);
        EXPECT_TRUE(info.st_mode & S_IXUSR);
    }
}

TEST_F(UpdaterTest, EveryTamperingIsRefusedAndNothingIsReplaced) {
    auto const package = support::make_update_package(good_entries());
    auto const good = signer.sign(package, comment_for(kNext));
    support::UpdateSigner other;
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
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x01);
    auto edited_comment = lines(good);
    edited_comment[2] = "trusted comment: " + comment_for("3.124.0");
    auto wrong_id = lines(good);
    {
        auto raw = must(base64_decode(wrong_id[1]));
        raw[2] ^= 0xff;
        wrong_id[1] = base64_encode(std::span<std::uint8_t const>(raw));
    }
    auto cut = lines(good);
    cut[1] = cut[1].substr(0, cut[1].size() - 8);
    auto no_global = lines(good);
    no_global.pop_back();
    struct Case {
        char const* name;
        std::string signature;
        std::string package;
        std::string version;
        std::string why;
    };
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
        ASSERT_FALSE(installed.has_value()) << item.name;
        EXPECT_TRUE(installed.error().message.starts_with(item.why)) << item.name << ": " << installed.error().message;
        expect_old_tree();
    }
}

TEST_F(UpdaterTest, BadEntriesAreRefusedBeforeAnythingIsReplaced) {
    auto const base = good_entries();
    struct Case {
        char const* name;
        PackageEntry entry;
    };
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
        entries.insert(entries.begin() + 2, item.entry);
        auto const package = support::make_update_package(entries);
        auto const installed =
            install_update(settings(), update_for(signer.sign(package, comment_for(kNext))), bytes_of(package), layout);
        ASSERT_FALSE(installed.has_value()) << item.name;
        EXPECT_TRUE(installed.error().message.starts_with("update package refused: ")) << installed.error().message;
        expect_old_tree();
    }
    EXPECT_FALSE(fs::exists(home.root() / "evil"));
    auto const empty =
        support::make_update_package({entry("Resources/marker.txt", "x", PackageEntry::Kind::File, 0644)});
    auto const refused =
        install_update(settings(), update_for(signer.sign(empty, comment_for(kNext))), bytes_of(empty), layout);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "update package refused: no tavro-desktop in the package");
}

TEST_F(UpdaterTest, AFailureAfterStagingLeavesTheOldTree) {
    auto const package = support::make_update_package(good_entries());
    fail_swap_after_first_exchange_for_testing(true);
    auto const installed =
        install_update(settings(), update_for(signer.sign(package, comment_for(kNext))), bytes_of(package), layout);
    fail_swap_after_first_exchange_for_testing(false);
    ASSERT_FALSE(installed.has_value());
    expect_old_tree();
}

TEST(UpdaterVersions, PrecedenceAndTheManifestOffer) {
    EXPECT_EQ(compare_versions("3.123.0", "3.122.1"), 1);
    EXPECT_EQ(compare_versions("3.122.1", "3.122.1"), 0);
    EXPECT_EQ(compare_versions("3.10.0", "3.9.9"), 1);
    EXPECT_EQ(compare_versions("3.123.0-beta.2", "3.123.0"), -1);
    EXPECT_EQ(compare_versions("3.123.0-beta.10", "3.123.0-beta.2"), 1);
    EXPECT_EQ(compare_versions("3.123", "3.122.1"), std::nullopt);
    EXPECT_EQ(compare_versions("03.1.0", "3.1.0"), std::nullopt);
    auto const manifest = [](std::string_view version, std::string_view url) {
        return support::update_manifest(version, url, "sig");
    };
    EXPECT_EQ(must(read_manifest(manifest("3.122.1", "https://h/p"), kRunning)), std::nullopt);
    EXPECT_EQ(must(read_manifest(manifest("3.0.0", "https://h/p"), kRunning)), std::nullopt);
    auto offered = must(read_manifest(manifest("3.123.0", "https://h/p"), kRunning));
    ASSERT_TRUE(offered.has_value());
    EXPECT_EQ(offered->signature, "sig");
    EXPECT_FALSE(read_manifest(manifest("3.123.0", "http://h/p"), kRunning).has_value());
    EXPECT_FALSE(read_manifest("[]", kRunning).has_value());
    EXPECT_FALSE(updater_settings({"http://127.0.0.1/latest.json"}, "", std::string(kRunning)).has_value());
}

TEST(UpdaterKey, TheCompiledInKeyIsAMinisignKeyFile) {
    auto const text = read_all(source_checkout_dir() / "packaging/update-signing.pub");
    auto const configured = base64_encode(std::string_view(text));
    EXPECT_EQ(configured.size(), 152u);
    EXPECT_TRUE(parse_configured_public_key(configured).has_value());
    test::ScopedVariable no_override("TAVRO_TEST_UPDATE_PUBKEY", std::nullopt);
    EXPECT_EQ(update_signing_key(), configured);
}

// Check and download against the feed behind TLS: Started, one Progress per chunk, and the bytes.
TEST_F(UpdaterTest, TheFeedOffersTheUpdateAndTheDownloadReportsProgress) {
    auto server = support::StandInServer::start();
    auto front = support::TlsFront::start(server->port());
    auto const package = support::make_update_package(good_entries());
    support::serve_update_feed(*server,
                               support::update_manifest(kNext, front->url(support::kUpdatePackagePath),
                                                        signer.sign(package, comment_for(kNext))),
                               package);
    auto runtime = must(Runtime::start(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}));
    {
        auto client = must(http::HttpClient::create(runtime->executor()));
        auto feed = must(updater_settings({front->url(support::kUpdateManifestPath)}, signer.configured_public_key(),
                                          std::string(kRunning)));
        auto found =
            boost::asio::co_spawn(runtime->executor(), check_for_update(*client, feed), boost::asio::use_future).get();
        auto update = must(std::move(found));
        ASSERT_TRUE(update.has_value());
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

}  // namespace
}  // namespace tavro::maintenance
