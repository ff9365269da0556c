#pragma once
// The shell's half of the page bridge: a script that runs in a world of its own, in the top
// frame of the application's page only. It alone holds the script-message handler, so neither the
// page's frames of other origins nor any script outside that world can post to it; the page's
// bridge module (frontend/src/bridge/native.ts) talks to it through DOM events on `document`.
#include <string_view>

namespace tavro::shell {

// The world the handler and the script live in, and the handler's name.
inline constexpr char const* kBridgeWorld = "tavro-bridge";
inline constexpr char const* kBridgeHandler = "tavro";

// Answers travel as one text: 'R' or 'E' (resolve, reject) followed by the answer's JSON.
std::string_view bridge_script();

}  // namespace tavro::shell
