#include "core/file_opener.hpp"

namespace tavro {

FileOpener::~FileOpener() = default;

}  // namespace tavro
