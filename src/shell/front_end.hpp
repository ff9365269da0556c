#pragma once
// The page's files as the executable carries them: a table from path to one Brotli stream each,
// plus the content-security hashes of its scripts, and the rules by which the application's own
// scheme serves them. No GTK here: the web view's scheme handler calls serve_front_end() on a
// run-time thread and only hands the result to WebKit on the main thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavro::shell {

// The scheme of the application's own page and its origin, which the policy's 'self' denotes and
// under which the page's local storage lives. Changing it loses the user's page data.
inline constexpr std::string_view kAppScheme = "tavro-app";
inline constexpr std::string_view kAppOrigin = "tavro-app://localhost";

// One file of the table. `offset` and `size` locate its Brotli stream in the blob.
struct FrontEndEntry {
    std::string_view path;  // "/index.html", "/assets/index-abc.js": leading "/", "/" separators
    std::size_t offset = 0;
    std::size_t size = 0;
    std::size_t original_size = 0;
};

// The hashes of one HTML page's inline scripts and styles.
struct HtmlHashes {
    std::string_view path;
    std::span<std::string_view const> hashes;
};

// The file-source interface over a table. Immutable; shared by every request on any thread.
class FrontEndFiles {
public:
    // `entries` sorted by path without duplicates; `script_hashes` sorted, each "'sha256-…'".
    FrontEndFiles(std::span<FrontEndEntry const> entries, std::span<std::uint8_t const> blob,
                  std::span<std::string_view const> script_hashes, std::span<HtmlHashes const> html_hashes);

    // The decompressed file, or nothing when the path is absent or its stream does not decode
    // (a damaged file is treated as a missing one).
    std::optional<std::string> get(std::string_view path) const;
    // Every entry in table order, with its compressed bytes.
    std::span<FrontEndEntry const> entries() const { return m_entries; }
    std::span<std::uint8_t const> compressed(FrontEndEntry const& entry) const;
    // The script hashes followed by the page's own inline hashes.
    std::vector<std::string_view> hashes(std::string_view html_path) const;

private:
    std::span<FrontEndEntry const> m_entries;
    std::span<std::uint8_t const> m_blob;
    std::span<std::string_view const> m_script_hashes;
    std::span<HtmlHashes const> m_html_hashes;
};

// The table compiled into the executable (generated at build time; linked into tavro-desktop
// only, so tests build their own small tables).
FrontEndFiles const& embedded_front_end();

// The placeholders a page may carry; each occurrence becomes a fresh nonce.
inline constexpr std::string_view kScriptNoncePlaceholder = "__TAVRO_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__TAVRO_STYLE_NONCE__";
#ifdef TAVRO_TEST_BUILD
// A test build's pages carry the test service origin in a <meta> of this name, when one is set.
inline constexpr std::string_view kTestServiceOriginMeta = "tavro-test-service-origin";
#endif

// Which directives the shell must leave alone when it adds hashes and nonces.
struct PolicyAdditions {
    bool scripts = true;
    bool styles = true;
};

struct FrontEndPolicy {
    std::optional<std::string> content_security_policy;
    PolicyAdditions additions;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// What the scheme handler hands back to the web view.
struct SchemeResponse {
    int status = 200;
    Headers headers;
    std::string content_type;
    std::string body;
};

// Answers one request of the application's scheme: the path taken from `uri` (query and fragment
// cut off, one trailing "/" dropped, percent-decoded), the page's fallbacks
// (path → path.html → path/index.html → /index.html), the MIME type of the requested path, and
// for an HTML page the policy header with the script hashes and nonces added. A miss even after
// the fallbacks answers 500 "asset not found: {path}".
SchemeResponse serve_front_end(FrontEndFiles const& files, std::string_view uri, FrontEndPolicy const& policy);

// The path step alone (for tests and logs): "" for a URI of another scheme or host.
std::string front_end_path(std::string_view uri);

// The MIME rule: ".svg" by extension, else what the leading bytes say (other than text/plain),
// else the extension table, where anything unknown is `unknown` ("text/html" for the page, which
// has no other file kinds; the asset scheme serves arbitrary files and says octet-stream).
std::string front_end_mime_type(std::string_view path, std::string_view bytes, std::string_view unknown = "text/html");

// The policy with `script_nonces`/`style_nonces` and `script_hashes` added as the serving rules say.
// The directive order of the result carries no meaning.
std::string compose_policy(std::string_view policy, PolicyAdditions additions,
                           std::span<std::uint64_t const> script_nonces, std::span<std::uint64_t const> style_nonces,
                           std::span<std::string_view const> script_hashes);

}  // namespace tavro::shell
