#pragma once
// The update feed's stand-in: minisign keys and signatures made by Debian's minisign program,
// update packages (tar.gz) written entry by entry with libarchive, so a test can also write the
// entries no honest packer would (traversals, links out, devices), and the feed's routes on a
// stand-in server (put it behind a TlsFront: the updater speaks https only).
//
//   UpdateSigner signer;                            // a fresh key pair in a temp folder
//   auto package = make_update_package({{"tavro-desktop", "#!/bin/sh\n"}, ...});
//   auto signature = signer.sign(package, "tavro-desktop 3.123.0 linux-x86_64");
//   serve_update_feed(*server, update_manifest("3.123.0", front->url(kPackagePath), signature), package);
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/stand_in_server.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::support {

inline constexpr std::string_view kUpdateManifestPath = "/desktop/latest.json";
inline constexpr std::string_view kUpdatePackagePath = "/desktop/tavro-desktop-linux-x86_64.tar.gz";

enum class SignatureForm { Prehashed, Legacy };

class UpdateSigner {
public:
    // Aborts the test program when minisign cannot make the pair.
    UpdateSigner();
    std::filesystem::path const& public_key_file() const { return m_public; }
    std::string public_key_text() const;
    // The configuration's form: Base64 of the key file.
    std::string configured_public_key() const;
    // The signature file's text for `data`, with that trusted comment.
    std::string sign(std::string_view data, std::string_view trusted_comment,
                     SignatureForm form = SignatureForm::Prehashed) const;

private:
    test::TempAppData m_folder;
    std::filesystem::path m_public;
    std::filesystem::path m_secret;
};

struct PackageEntry {
    enum class Kind { File, Folder, Symlink, Hardlink, Fifo };
    std::string name;
    std::string content;  // a file's bytes, a link's target
    Kind kind = Kind::File;
    unsigned mode = 0644;
};

// A tar.gz of the entries, in order.
std::string make_update_package(std::vector<PackageEntry> const& entries);

// {"version", "notes", "pub_date", "platforms": {"linux-x86_64": {"url", "signature"}}}, the
// signature as Base64 of the signature file.
std::string update_manifest(std::string_view version, std::string_view package_url, std::string_view signature_text);

// The manifest and the package under their paths.
void serve_update_feed(StandInServer& server, std::string manifest, std::string package);

}  // namespace tavro::support
