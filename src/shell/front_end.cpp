/*
 * Answers requests for the page's files out of a table of Brotli streams packed into one blob.
 * serve_front_end reduces the address to a path, tries it and its fallbacks through
 * FrontEndFiles::get, and for HTML writes fresh nonces into the page and the same numbers into the
 * policy header before it works out the content type. Page and header must agree on those nonces,
 * or the browser may refuse the inline scripts and styles that carry them. FrontEndFiles only
 * views its tables and decompresses afresh on every get.
 */
#include "shell/front_end.hpp"

#include <brotli/decode.h>
#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <array>

#include "core/file_url.hpp"
#include "core/logging.hpp"
#include "core/unicode.hpp"
#ifdef TAVRO_TEST_BUILD
#include "core/service_urls.hpp"
#endif

namespace tavro::shell {

namespace {

auto& front_end_log() {
    static auto& log = log::get("shell.front_end");
    return log;
}

// The length is tested first because substr throws when at lies past the end; a short or empty
// file simply does not match.
bool starts_with_bytes(std::string_view bytes, std::string_view magic, std::size_t at = 0) {
    return bytes.size() >= at + magic.size() && bytes.substr(at, magic.size()) == magic;
}

using namespace std::string_view_literals;

// Content types recognised from the leading bytes. Text formats are left to the extension rule.
std::optional<std::string_view> sniff(std::string_view bytes) {
    struct Magic {
        std::string_view bytes;
        std::size_t at;
        std::string_view type;
    };
    // The sv suffix keeps the length of each literal, so patterns containing zero bytes are
    // compared whole instead of ending at the first zero. The first match wins.
    static constexpr std::array kMagic{
        Magic{"wOFF"sv, 0, "application/font-woff"sv},
        Magic{"wOF2"sv, 0, "application/font-woff"sv},
        Magic{"\x00\x01\x00\x00\x00"sv, 0, "application/font-sfnt"sv},
        Magic{"OTTO"sv, 0, "application/font-sfnt"sv},
        Magic{"\x00\x61\x73\x6d"sv, 0, "application/wasm"sv},
        Magic{"\x89PNG\r\n\x1a\n"sv, 0, "image/png"sv},
        Magic{"\xff\xd8\xff"sv, 0, "image/jpeg"sv},
        Magic{"GIF87a"sv, 0, "image/gif"sv},
        Magic{"GIF89a"sv, 0, "image/gif"sv},
        Magic{"WEBP"sv, 8, "image/webp"sv},
        Magic{"\x00\x00\x01\x00"sv, 0, "image/vnd.microsoft.icon"sv},
        Magic{"BM"sv, 0, "image/bmp"sv},
        Magic{"%PDF-"sv, 0, "application/pdf"sv},
        Magic{"ftyp"sv, 4, "video/mp4"sv},
        Magic{"\x1a\x45\xdf\xa3"sv, 0, "video/webm"sv},
        Magic{"OggS"sv, 0, "audio/ogg"sv},
        Magic{"ID3"sv, 0, "audio/mpeg"sv},
        Magic{"WAVE"sv, 8, "audio/x-wav"sv},
        Magic{"PK\x03\x04"sv, 0, "application/zip"sv},
        Magic{"\x1f\x8b"sv, 0, "application/gzip"sv},
    };
    for (auto const& magic : kMagic) {
        if (!starts_with_bytes(bytes, magic.bytes, magic.at)) continue;
        // "BM" and the icon header are short; RIFF containers share their first bytes.
        if (magic.at == 8 && !starts_with_bytes(bytes, "RIFF")) continue;
        return magic.type;
    }
    return std::nullopt;
}

// Takes what follows the last dot and compares it with case: "/app.min.js" gives text/javascript,
// while "/APP.JS" gets the caller's unknown type.
std::string_view mime_by_extension(std::string_view path, std::string_view unknown) {
    auto const dot = path.rfind('.');
    if (dot == std::string_view::npos) return unknown;
    auto const extension = path.substr(dot + 1);
    struct Rule {
        std::string_view extension;
        std::string_view type;
    };
    static constexpr std::array kRules{
        Rule{"css", "text/css"},
        Rule{"less", "text/css"},
        Rule{"sass", "text/css"},
        Rule{"styl", "text/css"},
        Rule{"csv", "text/csv"},
        Rule{"html", "text/html"},
        Rule{"ico", "image/vnd.microsoft.icon"},
        Rule{"js", "text/javascript"},
        Rule{"mjs", "text/javascript"},
        Rule{"json", "application/json"},
        Rule{"jsonld", "application/ld+json"},
        Rule{"mp4", "video/mp4"},
        Rule{"bin", "application/octet-stream"},
        Rule{"rtf", "application/rtf"},
        Rule{"svg", "image/svg+xml"},
        Rule{"txt", "text/plain"},
    };
    for (auto const& rule : kRules) {
        if (rule.extension == extension) return rule.type;
    }
    return unknown;
}

// Decodes one complete Brotli stream, up to 64 KiB of output at a time. A stream cut short ends
// the loop with a request for more input, which is not success, so the caller gets nothing rather
// than half a file.
std::optional<std::string> decompress(std::span<std::uint8_t const> stream) {
    std::string out;
    // The table's streams are whole files; start from the compressed size and let the decoder
    // ask for more.
    out.reserve(stream.size());
    auto* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (decoder == nullptr) return std::nullopt;
    std::size_t available_in = stream.size();
    auto const* next_in = stream.data();
    std::array<std::uint8_t, 64 * 1024> chunk{};
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::size_t available_out = chunk.size();
        auto* next_out = chunk.data();
        result = BrotliDecoderDecompressStream(decoder, &available_in, &next_in, &available_out, &next_out, nullptr);
        // The decoder lowers available_out by what it wrote, so the difference is the filled part
        // of the chunk.
        out.append(reinterpret_cast<char const*>(chunk.data()), chunk.size() - available_out);
    }
    BrotliDecoderDestroyInstance(decoder);
    // Trailing bytes after the stream's end mean the entry is not one complete stream.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
    return out;
}

struct Directive {
    std::string name;
    std::vector<std::string> sources;
};

// Splits on ";" and then on spaces: "default-src 'self'; img-src data:" gives two directives of
// one source each. Blank parts, such as the one after a closing ";", are skipped, and repeated
// spaces make no empty words.
std::vector<Directive> parse_policy(std::string_view policy) {
    std::vector<Directive> directives;
    std::size_t start = 0;
    while (start <= policy.size()) {
        auto end = policy.find(';', start);
        if (end == std::string_view::npos) end = policy.size();
        auto const part = unicode::trim(policy.substr(start, end - start));
        // Moved on before the continue below, otherwise a blank part would be read for ever.
        start = end + 1;
        if (part.empty()) continue;
        Directive directive;
        std::size_t word_start = 0;
        std::string_view const text = part;
        while (word_start < text.size()) {
            auto word_end = text.find(' ', word_start);
            if (word_end == std::string_view::npos) word_end = text.size();
            if (word_end > word_start) {
                std::string word(text.substr(word_start, word_end - word_start));
                if (directive.name.empty()) {
                    directive.name = std::move(word);
                } else {
                    directive.sources.push_back(std::move(word));
                }
            }
            word_start = word_end + 1;
        }
        directives.push_back(std::move(directive));
    }
    return directives;
}

void add_sources(std::vector<Directive>& directives, std::string_view name, std::span<std::uint64_t const> nonces,
                 std::span<std::string_view const> hashes) {
    // With nothing to add the directive must stay as written: a nonce or hash makes browsers
    // ignore 'unsafe-inline' in it, and creating the directive would cut its kind off from
    // default-src.
    if (nonces.empty() && hashes.empty()) return;
    auto found = std::find_if(directives.begin(), directives.end(), [&](auto const& d) { return d.name == name; });
    if (found == directives.end()) {
        // A new directive takes over from default-src for its kind, so the 'self' added below
        // keeps the application's own files loadable.
        directives.push_back(Directive{std::string(name), {}});
        found = std::prev(directives.end());
    }
    auto& sources = found->sources;
    if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) sources.emplace_back("'self'");
    for (auto nonce : nonces)
        sources.push_back(fmt::format("'nonce-{}'", nonce));
    for (auto hash : hashes)
        sources.emplace_back(hash);
}

// Every placeholder occurrence becomes its own fresh number.
std::vector<std::uint64_t> replace_nonces(std::string& page, std::string_view placeholder) {
    std::vector<std::uint64_t> nonces;
    std::size_t at = 0;
    while ((at = page.find(placeholder, at)) != std::string::npos) {
        std::uint64_t nonce = 0;
        randombytes_buf(&nonce, sizeof nonce);
        auto const text = std::to_string(nonce);
        page.replace(at, placeholder.size(), text);
        // Steps over the digits just written, so the search goes on in text not yet looked at.
        at += text.size();
        nonces.push_back(nonce);
    }
    return nonces;
}

#ifdef TAVRO_TEST_BUILD
// The page of a test build takes the loopback stand-in's origin from here, so the stand-in may listen
// on any port. Written at the top of the head, before any script reads it.
void add_test_service_origin(std::string& page) {
    auto const origin = test_service_origin();
    if (!origin) return;
    std::string value;
    // Escaped one character at a time, so the "&" of an entity already written is not escaped
    // again.
    for (char const c : *origin) {
        switch (c) {
            case '&':
                value += "&amp;";
                break;
            case '"':
                value += "&quot;";
                break;
            case '<':
                value += "&lt;";
                break;
            case '>':
                value += "&gt;";
                break;
            default:
                value += c;
        }
    }
    auto const meta = fmt::format(R"(<meta name="{}" content="{}">)", kTestServiceOriginMeta, value);
    auto const head = page.find("<head");
    auto const head_end = head == std::string::npos ? std::string::npos : page.find('>', head);
    // Goes right after the ">" that closes the head tag; a page without one gets the element at
    // its very start.
    page.insert(head_end == std::string::npos ? 0 : head_end + 1, meta);
}
#endif

}  // namespace

// Keeps views and copies nothing, so the tables and the blob must outlive this object. get needs
// the entries sorted by path.
FrontEndFiles::FrontEndFiles(std::span<FrontEndEntry const> entries, std::span<std::uint8_t const> blob,
                             std::span<std::string_view const> script_hashes, std::span<HtmlHashes const> html_hashes)
    : m_entries(entries), m_blob(blob), m_script_hashes(script_hashes), m_html_hashes(html_hashes) {}

std::span<std::uint8_t const> FrontEndFiles::compressed(FrontEndEntry const& entry) const {
    // The size is compared with what remains after the offset, since offset + size could wrap
    // round. In a blob of 100 bytes, offset 90 with size 20 gives an empty span, as 20 is more
    // than 10.
    if (entry.offset > m_blob.size() || entry.size > m_blob.size() - entry.offset) return {};
    return m_blob.subspan(entry.offset, entry.size);
}

std::optional<std::string> FrontEndFiles::get(std::string_view path) const {
    // lower_bound gives the first path not less than the key, which may be a different one, hence
    // the check for equality.
    auto const found =
        std::lower_bound(m_entries.begin(), m_entries.end(), path,
                         [](FrontEndEntry const& entry, std::string_view key) { return entry.path < key; });
    if (found == m_entries.end() || found->path != path) return std::nullopt;
    auto const stream = compressed(*found);
    if (stream.empty()) return std::nullopt;
    return decompress(stream);
}

std::vector<std::string_view> FrontEndFiles::hashes(std::string_view html_path) const {
    // The shared script hashes go to every page, followed by those listed for this path. The
    // result holds views into the tables, not copies.
    std::vector<std::string_view> out(m_script_hashes.begin(), m_script_hashes.end());
    for (auto const& page : m_html_hashes) {
        if (page.path == html_path) out.insert(out.end(), page.hashes.begin(), page.hashes.end());
    }
    return out;
}

std::string front_end_path(std::string_view uri) {
    // Cut before decoding, so a "%23" or "%3F" in a file name becomes part of the path instead of
    // ending it.
    auto const cut = uri.find_first_of("?#");
    if (cut != std::string_view::npos) uri = uri.substr(0, cut);
    auto const prefix = fmt::format("{}://localhost", kAppScheme);
    if (!uri.starts_with(prefix)) return {};
    auto path = uri.substr(prefix.size());
    // At most one slash goes: "/docs/" becomes "/docs", and "/" becomes empty, which
    // serve_front_end takes as the index page.
    if (path.ends_with('/')) path.remove_suffix(1);
    return unicode::to_valid_utf8(percent_decode(path));
}

// The bytes outrank the extension, except for ".svg", which has no signature in sniff's table. PNG
// data under "/logo.txt" is typed image/png.
std::string front_end_mime_type(std::string_view path, std::string_view bytes, std::string_view unknown) {
    if (path.ends_with(".svg")) return "image/svg+xml";
    if (auto sniffed = sniff(bytes); sniffed && *sniffed != "text/plain") return std::string(*sniffed);
    return std::string(mime_by_extension(path, unknown));
}

// For the policy "default-src 'self'" with script additions on, one script nonce 7 and no hashes,
// the result is "default-src 'self'; script-src 'self' 'nonce-7'". An addition switched off leaves
// its directive with the sources the policy gave it.
std::string compose_policy(std::string_view policy, PolicyAdditions additions,
                           std::span<std::uint64_t const> script_nonces, std::span<std::uint64_t const> style_nonces,
                           std::span<std::string_view const> script_hashes) {
    auto directives = parse_policy(policy);
    if (additions.scripts) add_sources(directives, "script-src", script_nonces, script_hashes);
    if (additions.styles) add_sources(directives, "style-src", style_nonces, {});
    std::string out;
    for (auto const& directive : directives) {
        if (!out.empty()) out += "; ";
        out += directive.name;
        for (auto const& source : directive.sources) {
            out += ' ';
            out += source;
        }
    }
    return out;
}

// For "/docs" the order is /docs, /docs.html, /docs/index.html, /index.html, and the first that
// decodes wins. An unknown path therefore gets the index page, and the error answer comes only
// when that is unavailable too.
SchemeResponse serve_front_end(FrontEndFiles const& files, std::string_view uri, FrontEndPolicy const& policy) {
    std::string path = front_end_path(uri);
    if (path.empty()) {
        path = "index.html";
    } else if (path.front() == '/') {
        path.erase(0, 1);
    }

    std::string served_path = "/" + path;
    auto bytes = files.get(served_path);
    if (!bytes) {
        front_end_log().debug("Asset `{}` not found; fallback to {}.html", path, path);
        served_path = fmt::format("/{}.html", path);
        bytes = files.get(served_path);
    }
    if (!bytes) {
        front_end_log().debug("Asset `{}` not found; fallback to {}/index.html", path, path);
        served_path = fmt::format("/{}/index.html", path);
        bytes = files.get(served_path);
    }
    if (!bytes) {
        front_end_log().debug("Asset `{}` not found; fallback to index.html", path);
        served_path = "/index.html";
        bytes = files.get(served_path);
    }

    SchemeResponse response;
    response.headers.emplace_back("Access-Control-Allow-Origin", std::string(kAppOrigin));
    if (!bytes) {
        auto message = fmt::format("asset not found: {}", path);
        front_end_log().error("{}", message);
        response.status = 500;
        response.content_type = "text/plain";
        response.body = std::move(message);
        return response;
    }

    if (served_path.ends_with(".html")) {
        std::string page = unicode::to_valid_utf8(*bytes);
#ifdef TAVRO_TEST_BUILD
        add_test_service_origin(page);
#endif
        if (policy.content_security_policy) {
            std::vector<std::uint64_t> script_nonces;
            std::vector<std::uint64_t> style_nonces;
            // Numbers are drawn anew for each response; with an addition off, its placeholders
            // stay in the page as they are.
            if (policy.additions.scripts) script_nonces = replace_nonces(page, kScriptNoncePlaceholder);
            if (policy.additions.styles) style_nonces = replace_nonces(page, kStyleNoncePlaceholder);
            // Looked up by served_path, since after a fallback the hashes must be those of the
            // page really sent.
            auto const hashes = files.hashes(served_path);
            response.headers.emplace_back(
                "Content-Security-Policy",
                compose_policy(*policy.content_security_policy, policy.additions, script_nonces, style_nonces, hashes));
        }
        response.body = std::move(page);
    } else {
        response.body = std::move(*bytes);
    }
    // Has to follow the assignment of the body, because the type is sniffed from it.
    response.content_type = front_end_mime_type(path, response.body);
    response.headers.emplace_back("Content-Type", response.content_type);
    return response;
}

}  // namespace tavro::shell
