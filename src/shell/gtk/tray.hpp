#pragma once
// The tray icon "tavro-tray": show or hide the main window, toggle meeting capture from outside
// the window, quit, and a recording indicator. Main thread only.
#include <gio/gio.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "app/tray.hpp"
#include "core/result.hpp"

namespace tavro::shell {

inline constexpr std::string_view kTrayId = "tavro-tray";
inline constexpr std::string_view kTrayToggleCaptureEvent = "tray://toggle-capture";

struct TrayActions {
    std::function<void()> show_hide;
    std::function<void()> toggle_capture;
    std::function<void()> quit;
};

class Tray {
public:
    // Makes the tray once the session bus says a tray host is there, without holding up the main
    // loop; `done` runs on the main thread with the tray or why there is none: no default window
    // icon, or no tray host on the bus (a bare X server has none), since an indicator nobody
    // shows would only hide the failure. `done` never runs once `cancellable` is cancelled.
    // `icon_folder` receives the icon as a file: indicators name their icon, and the host looks
    // it up in the folder the indicator gives.
    static void create(TrayActions actions, std::filesystem::path const& icon_folder, GCancellable* cancellable,
                       std::function<void(Result<std::unique_ptr<Tray>>)> done);
    ~Tray();
    Tray(Tray const&) = delete;
    Tray& operator=(Tray const&) = delete;

    // "● Rec" next to the icon and "Tavro — recording" on hover while recording; never fails.
    void set_recording(TrayRecording recording);

    struct Impl;

private:
    struct Request;
    static Result<std::unique_ptr<Tray>> make(TrayActions actions, std::filesystem::path const& icon);
    explicit Tray(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace tavro::shell
