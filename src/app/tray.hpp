#pragma once
// The tray's recording indicator as commands reach it. The shell registers its one TrayIndicator
// before the first window, whether or not a tray could be made; without one registered (headless)
// the command changes nothing either.
namespace tavro {

class AppHandle;

enum class TrayRecording { Idle, Active };

class TrayIndicator {
public:
    virtual ~TrayIndicator();
    // Main thread. Changes nothing when the tray could not be made; never fails.
    virtual void set_recording(TrayRecording recording) = 0;
};

// set_tray_recording: answers null in every case.
void set_tray_recording(AppHandle& app, bool recording);

}  // namespace tavro
