#pragma once
// Handing a local file to the desktop: open it with its default application, or show it in the
// file manager. The shell implements it with GIO (shell/file_opener.hpp); tests use a recording
// fake, so the file commands run without a desktop.
#include <string>

#include "core/result.hpp"

namespace tavro {

class FileOpener {
public:
    virtual ~FileOpener();
    // Starts the default application for the file and returns without waiting for it. The error
    // message is the launcher's own text.
    virtual Result<void> open_with_default_app(std::string const& path) = 0;
    // Shows the item selected in the file manager. The path is resolved to its canonical absolute
    // form first, so a missing one fails with the system's text.
    virtual Result<void> reveal(std::string const& path) = 0;
};

}  // namespace tavro
