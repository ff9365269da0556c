#pragma once
// What the opener plug-in does beyond the default handler: open a URL with an application the
// caller names, and show files in the file manager. Argument reading, the application lookup
// and the launches, through GIO; no GTK here. The scope check stays with the plug-in handler.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

// GIO's own name, declared only.
typedef struct _GAppInfo GAppInfo;  // NOLINT(bugprone-reserved-identifier)

namespace tavro {
class UrlOpener;
}

namespace tavro::shell {

struct OpenUrlRequest {
    std::string url;
    std::optional<std::string> with;  // the application to open it with; the default handler when absent
};

// {"url": text, "with"?: text or null}. Fails with "invalid args `url` for command
// plugin:opener|open_url" (or `with`) when a field is missing or of the wrong type.
Result<OpenUrlRequest> read_open_url_args(nlohmann::json const& args);

// {"paths": [text, ...]} or {"path": text}: absolute paths, at least one. Fails with "invalid args
// `paths` for command plugin:opener|reveal_item_in_dir" otherwise.
Result<std::vector<std::string>> read_reveal_args(nlohmann::json const& args);

// An application of the desktop. Move-only; owns its GIO reference.
class Application {
public:
    explicit Application(GAppInfo* adopted);
    ~Application();
    Application(Application&& other) noexcept;
    Application& operator=(Application&& other) noexcept;
    Application(Application const&) = delete;
    Application& operator=(Application const&) = delete;

    // The desktop id ("org.mozilla.firefox.desktop"); empty for an entry read from a file
    // outside the desktop's folders.
    std::string id() const;
    std::string name() const;

    // Starts the application detached, with `url` handed over as one argument (never through a
    // shell). Fails (Unavailable) with the launcher's message.
    Result<void> launch_with(std::string const& url) const;

private:
    GAppInfo* m_info;
};

// The application `with` names, among every installed one: its desktop id ("firefox" or
// "firefox.desktop"), else the one whose executable is `with` (by file name or full path), else
// the one whose display name is `with` ignoring case. Fails (NotFound) with "Unknown application
// {with}".
Result<Application> find_application(std::string_view with);

// The same lookup over the given desktop entry files only (each a ".desktop" file; ids are then
// the file names).
Result<Application> find_application(std::string_view with, std::span<std::filesystem::path const> entries);

// Shows the items selected in the file manager: org.freedesktop.FileManager1.ShowItems with their
// file URIs; when no file manager answers within 5 s (the bus connection included), opens each
// item's folder with `fallback`. Fails (NotFound) with "Path {} does not exist" before anything
// is shown, or with the fallback's error. The bus is the session bus unless `bus_address` names
// another. Answers once, in the calling thread's thread-default main context.
void reveal_items(std::vector<std::string> paths, std::shared_ptr<UrlOpener> fallback,
                  std::function<void(Result<void>)> done, std::string bus_address = {});

// "file:///…" for an absolute path, escaped as URIs are.
Result<std::string> file_uri(std::string const& path);

}  // namespace tavro::shell
