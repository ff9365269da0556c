#pragma once
// The compiled-in public root authorities (PEM), for the remote history database's TLS.
#include <string_view>

namespace tavro::sync {

std::string_view compiled_trust_roots();

}  // namespace tavro::sync
