/*
 * Finds the resource folder by testing candidate folders in order and answering with the first
 * that exists. The decisions depend only on a ResourceLookup and the file system; the overloads
 * without arguments fill that lookup from the running process and the build. Found folders are not
 * cached, so a later call looks again. The one shared state is the override, read under its own
 * mutex before the lookup starts.
 */
#include "core/resource_dir.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "core/app_paths.hpp"
#include "core/source_checkout.hpp"

namespace tavro {

namespace {

// `active` is separate from `folder` because an empty folder is itself an answer: active without a
// folder makes resource_dir() return nullopt, while inactive lets the lookup run.
struct ResourceDirOverride {
    std::mutex lock;
    bool active = false;
    std::optional<std::filesystem::path> folder;
};

ResourceDirOverride& resource_dir_override() {
    static ResourceDirOverride state;
    return state;
}

// The error_code overload turns a missing or unreadable path into false instead of an exception.
bool is_folder(std::filesystem::path const& path) {
    std::error_code error;
    return std::filesystem::is_directory(path, error);
}

// The path's named parts, links resolved as far as the path exists.
std::optional<std::vector<std::filesystem::path>> named_parts(std::filesystem::path const& path) {
    std::error_code error;
    auto resolved = std::filesystem::weakly_canonical(path, error);
    if (error || !resolved.is_absolute()) return std::nullopt;
    std::vector<std::filesystem::path> parts;
    for (auto const& part : resolved) {
        // Iterating an absolute path yields "/" first and an empty part after a trailing slash.
        // Dropping both makes /src/app/ and /src/app give the same two parts.
        if (!part.empty() && part != "/") parts.push_back(part);
    }
    return parts;
}

// Strictly below `folder`, compared part by part (so /src/app-old is not inside /src/app).
bool lies_inside(std::filesystem::path const& path, std::filesystem::path const& folder) {
    auto inner = named_parts(path);
    auto outer = named_parts(folder);
    // The size test also keeps std::equal from reading past the end of `inner`. For
    // /src/app/build/tool and /src/app the sizes are 4 and 2 and the first two parts match, so the
    // answer is true.
    if (!inner || !outer || outer->empty() || inner->size() <= outer->size()) return false;
    return std::equal(outer->begin(), outer->end(), inner->begin());
}

}  // namespace

Result<std::filesystem::path> current_executable_path() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return fail(ErrorKind::Io, error.message());
    return path;
}

bool development_build() {
#if defined(NDEBUG) && !defined(TAVRO_TEST_BUILD)
    return false;
#else
    return true;
#endif
}

std::optional<std::filesystem::path> trusted_source_checkout(ResourceLookup const& lookup) {
    if (!lookup.development_build || !lookup.executable) return std::nullopt;
    if (!lies_inside(*lookup.executable, lookup.checkout)) return std::nullopt;
    return lookup.checkout;
}

std::optional<std::filesystem::path> trusted_source_checkout() {
    auto exe = current_executable_path();
    // A failed executable lookup becomes nullopt, which the overload above answers with nullopt.
    return trusted_source_checkout(ResourceLookup{.executable = exe ? std::optional(*exe) : std::nullopt,
                                                  .checkout = source_checkout_dir(),
                                                  .development_build = development_build()});
}

std::optional<std::filesystem::path> find_resource_dir(ResourceLookup const& lookup) {
    if (lookup.executable) {
        auto const folder = lookup.executable->parent_path();
        if (auto beside = folder / "Resources"; is_folder(beside)) return beside;
        // With the executable at /opt/x/bin/tool, the first candidate is /opt/x/bin/Resources and
        // this one lies under /opt/x/share.
        auto installed = folder.parent_path() / "share" / std::string(kAppIdentifier);
        if (is_folder(installed)) return installed;
    }
    if (auto checkout = trusted_source_checkout(lookup)) {
        if (auto resources = *checkout / "Resources"; is_folder(resources)) return resources;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> resource_dir() {
    {
        auto& state = resource_dir_override();
        std::lock_guard guard(state.lock);
        if (state.active) return state.folder;
    }
#ifdef TAVRO_TEST_BUILD
    // An empty variable counts as unset.
    if (char const* fixture = std::getenv("TAVRO_TEST_RESOURCE_DIR"); fixture != nullptr && *fixture != '\0') {
        return std::filesystem::path(fixture);
    }
#endif
    auto exe = current_executable_path();
    return find_resource_dir(ResourceLookup{.executable = exe ? std::optional(*exe) : std::nullopt,
                                            .checkout = source_checkout_dir(),
                                            .development_build = development_build()});
}

#ifdef TAVRO_TEST_BUILD
void set_resource_dir_for_testing(std::optional<std::filesystem::path> folder) {
    auto& state = resource_dir_override();
    std::lock_guard guard(state.lock);
    state.active = true;
    state.folder = std::move(folder);
}

void reset_resource_dir_for_testing() {
    auto& state = resource_dir_override();
    std::lock_guard guard(state.lock);
    state.active = false;
    state.folder.reset();
}
#endif

}  // namespace tavro
