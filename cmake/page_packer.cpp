// Build-time tool: packs the page's build folder into one blob of Brotli streams plus a C++ index,
// so the executable serves the page without reading the disk. Usage:
//
//     tavro_page_packer <dist folder> <output folder>
//
// Writes <output>/page_blob.bin and <output>/page_index.cpp (which links the blob in with
// .incbin: a multi-megabyte C array makes GCC slow and memory-hungry). Files are only rewritten
// when their content changes, so an unchanged page does not relink the program.
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The window every stream uses; the quality is ours (11 is several times slower for a few per
// cent, and the build budget matters more than the last bytes).
constexpr int kWindowBits = 22;
constexpr int kQuality = 9;

struct PackedFile {
    std::string path;  // "/assets/index-abc.js"
    std::string bytes;
    std::string compressed;
    std::string script_hash;  // "'sha256-...'" for scripts, empty otherwise
};

std::string read_file(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    if (!in && !in.eof()) {
        std::fprintf(stderr, "page packer: cannot read %s\n", path.c_str());
        std::exit(1);
    }
    return std::move(out).str();
}

void write_if_changed(fs::path const& path, std::string const& content) {
    std::error_code error;
    if (fs::exists(path, error) && fs::file_size(path, error) == content.size() && read_file(path) == content) return;
    fs::path const temporary = path.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!out) {
            std::fprintf(stderr, "page packer: cannot write %s\n", temporary.c_str());
            std::exit(1);
        }
    }
    fs::rename(temporary, path);
}

std::string compress(std::string const& bytes) {
    std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
    if (size == 0) size = bytes.size() + 1024;
    std::string out(size, '\0');
    if (BrotliEncoderCompress(kQuality, kWindowBits, BROTLI_MODE_GENERIC, bytes.size(),
                              reinterpret_cast<std::uint8_t const*>(bytes.data()), &size,
                              reinterpret_cast<std::uint8_t*>(out.data())) == BROTLI_FALSE) {
        std::fprintf(stderr, "page packer: brotli failed\n");
        std::exit(1);
    }
    out.resize(size);
    return out;
}

std::string script_hash(std::string const& bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size());
    char base64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return std::string("'sha256-") + base64 + "'";
}

bool is_script(std::string const& path) { return path.ends_with(".js") || path.ends_with(".mjs"); }

// A C++ string literal for any bytes: paths are the page's file names, which may hold anything.
std::string literal(std::string const& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char octal[5];
            std::snprintf(octal, sizeof octal, "\\%03o", c);
            out += octal;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The assembler sees the blob's path inside a quoted string.
std::string assembler_path(fs::path const& path) {
    std::string out;
    for (char c : path.string()) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <dist folder> <output folder>\n", argv[0]);
        return 2;
    }
    if (sodium_init() < 0) return 1;
    fs::path const dist = argv[1];
    fs::path const output = argv[2];
    if (!fs::is_regular_file(dist / "index.html")) {
        std::fprintf(stderr, "page packer: %s has no index.html; build the page first (npm run build)\n", dist.c_str());
        return 1;
    }
    fs::create_directories(output);

    std::vector<PackedFile> files;
    for (auto const& item : fs::recursive_directory_iterator(dist)) {
        if (!item.is_regular_file()) continue;
        PackedFile file;
        file.path = "/" + fs::relative(item.path(), dist).generic_string();
        files.push_back(std::move(file));
    }
    std::sort(files.begin(), files.end(), [](auto const& a, auto const& b) { return a.path < b.path; });

    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i = next++; i < files.size(); i = next++) {
            auto& file = files[i];
            file.bytes = read_file(dist / file.path.substr(1));
            file.compressed = compress(file.bytes);
            if (is_script(file.path)) file.script_hash = script_hash(file.bytes);
        }
    };
    std::vector<std::thread> workers;
    unsigned const thread_count = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    for (unsigned i = 0; i < thread_count; ++i)
        workers.emplace_back(work);
    for (auto& worker : workers)
        worker.join();

    std::string blob;
    std::ostringstream index;
    index << "// Generated by cmake/page_packer.cpp from the page's build: do not edit.\n"
          << "#include \"shell/front_end.hpp\"\n\n"
          << "__asm__(\".section .rodata\\n\"\n"
          << "        \".balign 16\\n\"\n"
          << "        \".global tavro_page_blob\\n\"\n"
          << "        \".hidden tavro_page_blob\\n\"\n"
          << "        \"tavro_page_blob:\\n\"\n"
          << "        \".incbin \\\"" << assembler_path(fs::absolute(output / "page_blob.bin")) << "\\\"\\n\"\n"
          << "        \".byte 0\\n\"\n"
          << "        \".previous\\n\");\n\n"
          << "extern \"C\" unsigned char const tavro_page_blob[];\n\n"
          << "namespace tavro::shell {\nnamespace {\n\n"
          << "constexpr FrontEndEntry kEntries[] = {\n";
    std::set<std::string> hashes;
    std::vector<std::string> html_paths;
    std::size_t raw_total = 0;
    for (auto const& file : files) {
        index << "    {" << literal(file.path) << ", " << blob.size() << "u, " << file.compressed.size() << "u, "
              << file.bytes.size() << "u},\n";
        blob += file.compressed;
        raw_total += file.bytes.size();
        if (!file.script_hash.empty()) hashes.insert(file.script_hash);
        if (file.path.ends_with(".html")) html_paths.push_back(file.path);
    }
    index << "};\n\nconstexpr std::string_view kScriptHashes[] = {\n";
    for (auto const& hash : hashes)
        index << "    " << literal(hash) << ",\n";
    if (hashes.empty()) index << "    \"\",\n";
    // The page's HTML files carry no inline scripts or styles, so each lists no hash of its own.
    index << "};\n\nconstexpr HtmlHashes kHtmlHashes[] = {\n";
    for (auto const& path : html_paths)
        index << "    {" << literal(path) << ", {}},\n";
    index << "};\n\n}  // namespace\n\n"
          << "FrontEndFiles const& embedded_front_end() {\n"
          << "    static FrontEndFiles const files(kEntries, {tavro_page_blob, " << blob.size() << "u},\n"
          << "                                     std::span(kScriptHashes).first(" << hashes.size()
          << "), kHtmlHashes);\n"
          << "    return files;\n}\n\n}  // namespace tavro::shell\n";

    write_if_changed(output / "page_blob.bin", blob);
    write_if_changed(output / "page_index.cpp", index.str());
    std::printf("page packer: %zu files, %zu bytes packed into %zu\n", files.size(), raw_total, blob.size());
    return 0;
}
