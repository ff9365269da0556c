// The test binary's main: GoogleTest's own, except in a crash test's child process, which runs its
// one action straight away (support/child_action.hpp).
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/child_action.hpp"

int main(int argc, char** argv) {
    if (char const* name = std::getenv(tavro::test::kChildActionVariable)) {
        auto const action = tavro::test::find_child_action(name);
        // Not for the child's own children.
        ::unsetenv(tavro::test::kChildActionVariable);
        if (action != nullptr) tavro::test::run_child_action(action);
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
