// A downloaded skill: the references its SKILL.md names and the bundle of extra files written
// into its folder. References are distinct and hold no "#"; a link's is never a web or mail address.
// A bundle the reader takes is written only inside the folder: every file there is SKILL.md
// or a path the bundle named, none is a user-state path (".env", config, logs, caches), and each
// holds what the bundle gave last for it; a refused bundle says which path or why.
// Input: SKILL.md text, NUL, the extra_files JSON text.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "core/encoding.hpp"
#include "fuzz_check.hpp"
#include "skills/skill_install.hpp"
#include "skills/skill_payload.hpp"

namespace fs = std::filesystem;

namespace {

fs::path const& scratch() {
    static fs::path const folder = [] {
        std::string pattern = (fs::temp_directory_path() / "skill-content-fuzz.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        return fs::path(pattern);
    }();
    return folder;
}

std::string read_file(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    using namespace tavro::skills;
    auto const text = tavro::fuzz::bytes(data, size);
    auto const nul = text.find('\0');
    std::string const skill_md(text.substr(0, nul));

    auto const references = skill_md_references(skill_md);
    for (std::size_t i = 0; i < references.size(); ++i) {
        auto const& reference = references[i];
        FUZZ_CHECK(!reference.empty(), skill_md);
        // A file name in a code span may start with "http"; a link's target may not.
        bool const code_span =
            reference.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_./-") ==
            std::string::npos;
        FUZZ_CHECK(code_span || (!reference.starts_with("http") && !reference.starts_with("mailto:")), reference);
        FUZZ_CHECK(reference.find('#') == std::string::npos, reference);
        for (std::size_t j = 0; j < i; ++j)
            FUZZ_CHECK(references[j] != reference, reference);
    }

    if (nul == std::string_view::npos) return 0;
    auto const files = read_extra_files(std::string(text.substr(nul + 1)));
    if (!files) {
        FUZZ_CHECK(files.error().message.starts_with("Failed to parse extra_files JSON: "), files.error().message);
        return 0;
    }
    std::map<std::string, std::string> expected;
    bool readable = true;
    for (auto const& file : *files) {
        std::optional<std::string> bytes = file.content;
        if (file.content_b64) {
            auto decoded = tavro::base64_decode_to_string(*file.content_b64);
            bytes = decoded ? std::optional<std::string>(*decoded) : std::nullopt;
        }
        auto const normalized = normalize_bundle_path(file.path);
        // A user-state path is skipped before its content is looked at.
        if (!bytes && !is_user_state_path(normalized)) readable = false;
        FUZZ_CHECK(is_user_state_path(normalize_bundle_path("./" + file.path)) == is_user_state_path(normalized),
                   file.path);
        if (bytes && !is_user_state_path(normalized))
            expected[fs::path(file.path).lexically_normal().string()] = *bytes;
    }

    auto const folder = scratch() / "skill";
    fs::remove_all(folder);
    auto const written = write_skill_tree(folder, skill_md, *files, std::nullopt);
    if (!written) {
        auto const& message = written.error().message;
        FUZZ_CHECK(message.starts_with("Invalid file path (must be relative, no ..): ") ||
                       message.starts_with("Bundle file ") || message.starts_with("Invalid base64 content for ") ||
                       message.starts_with("Failed to "),
                   message);
        fs::remove_all(folder);
        return 0;
    }
    FUZZ_CHECK(readable, text);
    std::error_code error;
    for (auto const& entry : fs::recursive_directory_iterator(scratch(), error)) {
        if (entry.is_directory()) continue;
        auto const relative = entry.path().lexically_relative(folder);
        FUZZ_CHECK(!relative.empty() && *relative.begin() != "..", entry.path().string());
        auto const name = relative.string();
        FUZZ_CHECK(!entry.is_symlink(), name);
        if (name == "SKILL.md" && !expected.contains(name)) {
            FUZZ_CHECK(read_file(entry.path()) == skill_md, name);
            continue;
        }
        FUZZ_CHECK(!is_user_state_path(normalize_bundle_path(name)), name);
        auto const found = expected.find(name);
        FUZZ_CHECK(found != expected.end(), name);
        FUZZ_CHECK(read_file(entry.path()) == found->second, name);
    }
    fs::remove_all(folder);
    return 0;
}
