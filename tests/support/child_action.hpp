#pragma once
// The work of a crash test's child process, run by this binary's main (support/test_main.cpp) before
// GoogleTest sets up: a child killed or resumed hundreds of times per table then pays neither for
// building every parameterized suite's cases at start nor for tearing the registry down at exit.
//
//   TAVRO_CHILD_ACTION(SuiteChild, RunsOnce) { ... }   // instead of TEST(SuiteChild, RunsOnce)
//   run_child("SuiteChild.RunsOnce", {...});           // support/kill_and_resume.hpp
//
// The body runs under GoogleTest's assertions either way; in a child a failure, a skip or an
// exception exits 1, and the leak check runs before the exit as it would at a normal one. The same
// name stays a GoogleTest test, so `--gtest_filter=SuiteChild.RunsOnce` still runs it as before.
#include <gtest/gtest.h>

namespace tavro::test {

// Set by run_child to the action's name; main runs that action instead of GoogleTest.
inline constexpr char kChildActionVariable[] = "TAVRO_TEST_CHILD_ACTION";

using ChildAction = void (*)();

struct ChildActionRegistration {
    ChildActionRegistration(char const* name, ChildAction action);
};

// Null when no action has that name.
ChildAction find_child_action(char const* name);

// Runs the action as a whole child process: flushes, checks for leaks, exits.
[[noreturn]] void run_child_action(ChildAction action);

}  // namespace tavro::test

#define TAVRO_CHILD_ACTION(suite, name)                                                                               \
    void suite##_##name##_child_action();                                                                             \
    ::tavro::test::ChildActionRegistration const suite##_##name##_child_registration{#suite "." #name,                \
                                                                                     &suite##_##name##_child_action}; \
    TEST(suite, name) { suite##_##name##_child_action(); }                                                            \
    void suite##_##name##_child_action()
