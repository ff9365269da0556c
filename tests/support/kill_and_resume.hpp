#pragma once
// Runs a part of this test binary again as a child process, for crash tests: the child is the one
// GoogleTest test `child_test` names, started with the parent's environment (its private home,
// bus and keyring included) plus the given variables, and left to end by itself, killed at a fault
// point (TAVRO_TEST_FAULTS) or failing. No fork of the multi-threaded parent: a fresh exec.
//
//   auto points = trace_fault_points("Suite.Child", {{"TAVRO_CHILD", "1"}});
//   for (auto const& point : points) {
//       auto run = run_child("Suite.Child", {{"TAVRO_TEST_FAULTS", point}});   // killed there
//       auto resumed = run_child("Suite.Child", {});                          // a fresh process
//       bool again = start_again_here(home / "chat.db", [&] { start(); });   // or in this one
//   }
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/process.hpp"

namespace tavro::test {

using ChildVariables = std::vector<std::pair<std::string, std::string>>;

struct ChildOutcome {
    ExitStatus status;
    bool killed() const;  // by SIGKILL
    bool passed() const;  // exited 0
};

// The child named `child_test` ("Suite.Name") of this binary, waited for.
ChildOutcome run_child(std::string const& child_test, ChildVariables const& variables);

// The next start after a kill, in this process: what kills a start is the process dying, so a start
// that must not be killed need not pay for a sanitized child. `start` is the code the child runs,
// over the same files; as at a new launch, the first opening of `database` prepares its schema
// again. True when `start` added no failure (nor threw), as a child that exited 0.
bool start_again_here(std::filesystem::path const& database, std::function<void()> const& start);

// Every fault point a whole run of the child reaches, in order, once each.
std::vector<std::string> trace_fault_points(std::string const& child_test, ChildVariables variables);

}  // namespace tavro::test
