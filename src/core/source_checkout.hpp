#pragma once
// The source checkout this program was built from, fixed at build time. Only for what lives in the
// checkout while the program is developed (the resources, the tests' fixtures); an installed program
// must not depend on it. Kept out of __FILE__, which the build writes relative to the checkout so that
// another checkout's build reuses the same compiled objects.
#include <filesystem>

namespace tavro {

std::filesystem::path source_checkout_dir();

}  // namespace tavro
