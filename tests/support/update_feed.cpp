#include "support/update_feed.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <archive.h>
#include <archive_entry.h>
#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "core/process.hpp"

namespace tavro::support {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void update_feed_give_up(std::string const& why) {
    std::fprintf(stderr, "update feed stand-in: %s\n", why.c_str());
    std::abort();
}

std::string read_all(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return std::move(out).str();
}

// A program that could not be started and one that ended with a failure are reported apart; the
// second report carries both of its output streams.
void run_minisign(std::vector<std::string> args) {
    SpawnOptions options;
    options.program = "/usr/bin/minisign";
    options.args = std::move(args);
    options.environment = Environment::current();
    auto ran = run_and_capture(std::move(options));
    if (!ran) update_feed_give_up(ran.error().message);
    if (!ran->status.success()) update_feed_give_up("minisign failed: " + ran->stderr_text + ran->stdout_text);
}

}  // namespace

// m_folder is declared ahead of the two paths, so it is built first and its root can be used here.
UpdateSigner::UpdateSigner() : m_public(m_folder.root() / "update.pub"), m_secret(m_folder.root() / "update.key") {
    // -W makes a key without a password, so no run stops at a password prompt.
    run_minisign({"-G", "-W", "-p", m_public.string(), "-s", m_secret.string()});
}

std::string UpdateSigner::public_key_text() const { return read_all(m_public); }

std::string UpdateSigner::configured_public_key() const { return base64_encode(std::string_view(public_key_text())); }

std::string UpdateSigner::sign(std::string_view data, std::string_view trusted_comment, SignatureForm form) const {
    // Shared by all signers and raised before use, so the files are called signed-1, signed-2 and
    // so on and no signature is written over an earlier one.
    static int counter = 0;
    auto const file = m_folder.root() / ("signed-" + std::to_string(++counter));
    // The unnamed stream closes at the end of this statement, so the data is complete on disk
    // before minisign reads it.
    std::ofstream(file, std::ios::binary) << data;
    auto const signature = fs::path(file.string() + ".minisig");
    std::vector<std::string> args{"-S",
                                  "-s",
                                  m_secret.string(),
                                  "-m",
                                  file.string(),
                                  "-x",
                                  signature.string(),
                                  "-t",
                                  std::string(trusted_comment)};
    // The option lands right behind -S, giving -S -l -s and so on.
    if (form == SignatureForm::Legacy) args.insert(args.begin() + 1, "-l");
    run_minisign(std::move(args));
    return read_all(signature);
}

std::string make_update_package(std::vector<PackageEntry> const& entries) {
    std::string out;
    archive* writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    archive_write_set_format_pax_restricted(writer);
    // libarchive hands compressed blocks to this callback, which appends them to out. The last
    // block and the gzip trailer arrive during archive_write_close(), so out is complete only
    // after that call.
    archive_write_open(
        writer, &out, nullptr,
        [](archive*, void* target, void const* bytes, std::size_t size) -> la_ssize_t {
            static_cast<std::string*>(target)->append(static_cast<char const*>(bytes), size);
            return static_cast<la_ssize_t>(size);
        },
        nullptr);
    for (auto const& item : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.name.c_str());
        archive_entry_set_perm(entry, item.mode);
        switch (item.kind) {
            case PackageEntry::Kind::File:
                archive_entry_set_filetype(entry, AE_IFREG);
                // The size goes into the header ahead of the data and has to match the bytes
                // written further down.
                archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
                break;
            case PackageEntry::Kind::Folder:
                archive_entry_set_filetype(entry, AE_IFDIR);
                break;
            case PackageEntry::Kind::Symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, item.content.c_str());
                break;
            case PackageEntry::Kind::Hardlink:
                // In a tar a hard link is an entry that names another path and has no data of its
                // own, so content is the target here.
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, item.content.c_str());
                break;
            case PackageEntry::Kind::Fifo:
                archive_entry_set_filetype(entry, AE_IFIFO);
                break;
        }
        if (archive_write_header(writer, entry) != ARCHIVE_OK)
            update_feed_give_up(std::string(archive_error_string(writer)));
        // Links have used content as their target already, so just a regular file writes it as
        // data.
        if (item.kind == PackageEntry::Kind::File && !item.content.empty())
            archive_write_data(writer, item.content.data(), item.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
    return out;
}

std::string update_manifest(std::string_view version, std::string_view package_url, std::string_view signature_text) {
    // ordered_json keeps the members in the order of assignment, where the default type would sort
    // them.
    nlohmann::ordered_json manifest;
    manifest["version"] = version;
    manifest["notes"] = "Fixes and improvements";
    manifest["pub_date"] = "2026-12-19T10:00:00Z";
    manifest["platforms"]["linux-x86_64"] = {{"url", package_url}, {"signature", base64_encode(signature_text)}};
    return manifest.dump();
}

void serve_update_feed(StandInServer& server, std::string manifest, std::string package) {
    server.on("GET", std::string(kUpdateManifestPath), Reply::json(200, std::move(manifest)));
    server.on("GET", std::string(kUpdatePackagePath),
              Reply::text(200, std::move(package), {{"Content-Type", "application/gzip"}}));
}

}  // namespace tavro::support
