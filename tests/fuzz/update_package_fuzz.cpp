// The update package's unpacking (`maintenance/update_package.cpp`) into a scratch installation.
// The first byte chooses whether the rest is the package's bytes as they are or a list of entries
// this target writes as a tar.gz (lines "<kind><name>\t<content>": f file, d folder, l link, h hard
// link, p FIFO), under caps the first byte also picks. Whatever happens, nothing outside the
// staging folder changes (the installation, a folder beside it and one above are compared before
// and after, byte for byte); a refusal leaves no staging folder and gives one of the reader's texts.
// What is unpacked holds only the executable, a regular file, and Resources/; each file's bytes are
// those of an entry of its name; every link resolves inside the staging folder; the caps hold. A
// list with an absolute or ".." name, a hard link, a FIFO or a top entry of another name is refused.
#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "maintenance/update_package.hpp"

namespace {

namespace fs = std::filesystem;

struct Entry {
    char kind;
    std::string name;
    std::string content;
};

std::vector<Entry> entries_of(std::string_view text) {
    std::vector<Entry> entries;
    while (!text.empty() && entries.size() < 64) {
        auto const end = text.find('\n');
        auto line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty()) continue;
        auto const tab = line.find('\t');
        // A tar name ends at a NUL, so the list holds none.
        std::string name(line.substr(1, tab == std::string_view::npos ? tab : tab - 1));
        std::erase(name, '\0');
        std::string content(tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1));
        if (line[0] == 'l' || line[0] == 'h') std::erase(content, '\0');
        // A hard link to nothing is written as an empty file.
        char const kind = line[0] == 'h' && content.empty() ? 'f' : line[0];
        entries.push_back({kind, std::move(name), std::move(content)});
    }
    return entries;
}

std::string tar_gz(std::vector<Entry> const& entries) {
    std::string out;
    archive* writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    archive_write_set_format_pax_restricted(writer);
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
        archive_entry_set_perm(entry, 0755);
        switch (item.kind) {
            case 'd':
                archive_entry_set_filetype(entry, AE_IFDIR);
                break;
            case 'l':
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, item.content.c_str());
                break;
            case 'h':
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, item.content.c_str());
                break;
            case 'p':
                archive_entry_set_filetype(entry, AE_IFIFO);
                break;
            default:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
                break;
        }
        if (archive_write_header(writer, entry) == ARCHIVE_OK && archive_entry_filetype(entry) == AE_IFREG &&
            archive_entry_hardlink(entry) == nullptr && !item.content.empty())
            archive_write_data(writer, item.content.data(), item.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
    return out;
}

std::string file_text(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return std::move(out).str();
}

// Every path under `root` with its type and bytes (a link's target), links not followed.
std::map<std::string, std::string> snapshot(fs::path const& root, std::string_view skip_prefix = {}) {
    std::map<std::string, std::string> out;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        auto const relative = it->path().lexically_relative(root).string();
        if (!skip_prefix.empty() && relative.starts_with(skip_prefix)) {
            it.disable_recursion_pending();
            continue;
        }
        auto const status = it->symlink_status();
        if (fs::is_symlink(status))
            out[relative] = "l" + fs::read_symlink(it->path()).string();
        else if (fs::is_directory(status))
            out[relative] = "d";
        else if (fs::is_regular_file(status))
            out[relative] = "f" + file_text(it->path());
        else
            out[relative] = "?";
    }
    return out;
}

bool inside(fs::path const& path, fs::path const& folder) {
    auto const a = path.lexically_normal().string();
    auto const b = folder.lexically_normal().string();
    return a == b || a.starts_with(b + "/");
}

bool has_bad_name(Entry const& entry) {
    if (entry.name.starts_with('/')) return true;
    std::string_view rest = entry.name;
    while (true) {
        auto const slash = rest.find('/');
        if (rest.substr(0, slash) == "..") return true;
        if (slash == std::string_view::npos) return false;
        rest.remove_prefix(slash + 1);
    }
}

bool is_file(char kind) { return kind != 'd' && kind != 'l' && kind != 'h' && kind != 'p'; }

// The name's parts without empty and "." ones, joined by "/".
std::string normal_name(std::string_view name) {
    std::string out;
    while (true) {
        auto const slash = name.find('/');
        auto const part = name.substr(0, slash);
        if (!part.empty() && part != ".") out += (out.empty() ? "" : "/") + std::string(part);
        if (slash == std::string_view::npos) return out;
        name.remove_prefix(slash + 1);
    }
}

std::string top_of(std::string_view name) {
    auto const normal = normal_name(name);
    return normal.substr(0, normal.find('/'));
}

// The scratch installation, made once a process and removed when it ends.
struct Scratch {
    fs::path root = fs::temp_directory_path() / ("update-package-fuzz-" + std::to_string(::getpid()));
    Scratch() {
        fs::remove_all(root);
        fs::create_directories(root / "base" / "install" / "Resources");
        fs::create_directories(root / "base" / "beside");
        std::ofstream(root / "base" / "install" / "tavro-desktop") << "old";
        std::ofstream(root / "base" / "install" / "Resources" / "old.txt") << "old";
        std::ofstream(root / "base" / "beside" / "keep.txt") << "keep";
        std::ofstream(root / "base" / "above.txt") << "above";
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    Scratch(Scratch const&) = delete;
    Scratch& operator=(Scratch const&) = delete;
};

fs::path const& scratch() {
    static Scratch const made;
    return made.root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    using namespace tavro::maintenance;
    if (size == 0) return 0;
    auto const rest = tavro::fuzz::bytes(data + 1, size - 1);
    bool const listed = (data[0] & 1) != 0;
    auto const entries = listed ? entries_of(rest) : std::vector<Entry>{};
    std::string const package = listed ? tar_gz(entries) : std::string(rest);

    auto const base = scratch() / "base";
    auto const install = base / "install";
    InstallLayout const layout{.install_dir = install,
                               .executable_name = "tavro-desktop",
                               .max_unpacked_bytes = (data[0] & 2) != 0 ? 64 : kMaxUnpackedBytes,
                               .max_entries = (data[0] & 4) != 0 ? 4 : kMaxPackageEntries};
    auto const before = snapshot(base);
    auto const unpacked =
        unpack_update_package(layout, {reinterpret_cast<std::uint8_t const*>(package.data()), package.size()});
    auto const after = snapshot(base, "install/.update-staging-");
    FUZZ_CHECK(after == before, rest);

    if (!unpacked) {
        auto const& message = unpacked.error().message;
        FUZZ_CHECK(message.starts_with("update package refused: ") ||
                       message.starts_with("update package unreadable: ") || message.starts_with("could not create "),
                   message);
        for (auto const& item : fs::directory_iterator(install))
            FUZZ_CHECK(!item.path().filename().string().starts_with(".update-staging-"), message);
        return 0;
    }
    auto const staging = *unpacked;
    FUZZ_CHECK(staging.parent_path() == install && staging.filename().string().starts_with(".update-staging-"),
               staging.string());
    // libarchive may spell a name that is not printable ASCII differently in the C locale the target
    // runs in, or leave its entry out: only a list of such names is checked entry by entry.
    bool ascii_names = true;
    for (auto const& entry : entries) {
        for (char c : entry.name)
            ascii_names = ascii_names && c > 0x1F && c < 0x7F;
    }
    if (listed && ascii_names) {
        FUZZ_CHECK(entries.size() <= layout.max_entries, rest);
        for (auto const& entry : entries) {
            FUZZ_CHECK(!has_bad_name(entry), entry.name);
            FUZZ_CHECK(entry.kind != 'h' && entry.kind != 'p', entry.name);
            FUZZ_CHECK(top_of(entry.name) == "Resources" || top_of(entry.name) == "tavro-desktop", entry.name);
        }
    }
    FUZZ_CHECK(fs::is_regular_file(fs::symlink_status(staging / "tavro-desktop")), rest);
    std::uint64_t bytes = 0;
    for (auto const& [relative, content] : snapshot(staging)) {
        FUZZ_CHECK(relative == "tavro-desktop" || relative == "Resources" || relative.starts_with("Resources/"),
                   relative);
        auto const path = staging / relative;
        if (content.starts_with('l')) {
            // The link as the system will resolve it once installed; a missing part is taken as it reads.
            std::error_code error;
            auto const resolved = fs::weakly_canonical(path, error);
            FUZZ_CHECK(!error && inside(resolved, fs::canonical(staging)), relative + " -> " + content.substr(1));
        } else if (content.starts_with('f')) {
            bytes += content.size() - 1;
            if (listed && ascii_names) {
                bool found = false;
                for (auto const& entry : entries)
                    found = found || (is_file(entry.kind) && normal_name(entry.name) == relative &&
                                      entry.content == content.substr(1));
                FUZZ_CHECK(found, relative);
            }
        }
    }
    FUZZ_CHECK(bytes <= layout.max_unpacked_bytes, rest);
    fs::remove_all(staging);
    return 0;
}
