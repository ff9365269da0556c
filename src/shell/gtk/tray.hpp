#pragma once
// The tray icon "tavro-tray": show or hide the main window, toggle meeting capture from outside
// the window, quit, and a recording indicator. Main thread only.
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
    // Fails when the application has no default window icon or no tray host is on the session
    // bus (a bare X server has none): an indicator nobody shows would only hide the failure.
    // `icon_folder` receives the icon as a file: indicators name their icon, and the host looks
    // it up in the folder the indicator gives.
    static Result<std::unique_ptr<Tray>> create(TrayActions actions, std::filesystem::path const& icon_folder);
    ~Tray();
    Tray(Tray const&) = delete;
    Tray& operator=(Tray const&) = delete;

    // "● Rec" next to the icon and "Tavro — recording" on hover while recording; never fails.
    void set_recording(TrayRecording recording);

    struct Impl;

private:
    explicit Tray(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace tavro::shell
