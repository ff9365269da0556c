/*
 * Hands the recording flag to the registered TrayIndicator as Active or Idle, and does nothing
 * while no states or indicator exist.
 */
#include "app/tray.hpp"

#include "core/app_handle.hpp"
#include "core/state_registry.hpp"

namespace tavro {

TrayIndicator::~TrayIndicator() = default;

void set_tray_recording(AppHandle& app, bool recording) {
    if (!app.has_states()) return;
    auto indicator = app.states().get<TrayIndicator>();
    if (!indicator) return;
    (*indicator)->set_recording(recording ? TrayRecording::Active : TrayRecording::Idle);
}

}  // namespace tavro
