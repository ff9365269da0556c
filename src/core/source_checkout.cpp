/*
 * Turns the build's TAVRO_SOURCE_DIR macro into a path on each call.
 */
#include "core/source_checkout.hpp"

namespace tavro {

std::filesystem::path source_checkout_dir() { return std::filesystem::path(TAVRO_SOURCE_DIR); }

}  // namespace tavro
