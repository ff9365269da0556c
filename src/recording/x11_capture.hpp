#pragma once
// The screen-capture facility over X11 (libxcb): RandR monitors, the window manager's client list
// (the root's children when no window manager runs), MIT-SHM grabs with plain GetImage as the
// fallback, and a grab thread for the frame stream. Every call opens its own connection on the calling
// thread and closes it before returning; the stream's thread has its own. No Wayland backend: without
// an X display every call fails with a message that says so.
#include <memory>
#include <optional>
#include <string>

#include "recording/capture_facility.hpp"

namespace tavro::recording {

// `display` overrides $DISPLAY (tests run their own server).
std::shared_ptr<CaptureFacility> x11_capture_facility(std::optional<std::string> display = std::nullopt);

}  // namespace tavro::recording
