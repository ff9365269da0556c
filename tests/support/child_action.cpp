#include "support/child_action.hpp"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <map>
#include <string>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define TAVRO_CHILD_LEAK_CHECK 1
#endif
#endif

namespace tavro::test {

namespace {

// A function's static: registrations run from other files' initialisers, in any order.
std::map<std::string, ChildAction>& actions() {
    static std::map<std::string, ChildAction> registered;
    return registered;
}

}  // namespace

ChildActionRegistration::ChildActionRegistration(char const* name, ChildAction action) { actions()[name] = action; }

ChildAction find_child_action(char const* name) {
    auto const found = actions().find(name);
    return found == actions().end() ? nullptr : found->second;
}

void run_child_action(ChildAction action) {
    try {
        action();
    } catch (std::exception const& error) {
        ADD_FAILURE() << "uncaught exception: " << error.what();
    } catch (...) {
        ADD_FAILURE() << "uncaught exception";
    }
    auto const& result = testing::UnitTest::GetInstance()->ad_hoc_test_result();
    // Stricter than a GoogleTest run, where a skipped test passes: a child that skipped did nothing.
    if (result.Skipped()) std::cerr << "child action skipped\n";
    int const status = result.Failed() || result.Skipped() ? 1 : 0;
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
#ifdef TAVRO_CHILD_LEAK_CHECK
    // As at a normal exit: a leak fails the child (LeakSanitizer exits non-zero itself).
    __lsan_do_leak_check();
#endif
    // The action's own objects are gone; what is left is GoogleTest's registry, whose teardown under
    // the sanitizers costs a large part of a child's life.
    ::_exit(status);
}

}  // namespace tavro::test
