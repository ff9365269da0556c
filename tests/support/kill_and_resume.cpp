#include "support/kill_and_resume.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "core/uuid.hpp"
#include "database/connection.hpp"
#include "support/child_action.hpp"

namespace tavro::test {

namespace {

std::string this_binary() {
    std::error_code error;
    auto const path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) throw std::runtime_error("cannot find the test binary: " + error.message());
    return path.string();
}

}  // namespace

bool ChildOutcome::killed() const { return status.kind == ExitStatus::Kind::Signaled && status.value == SIGKILL; }
bool ChildOutcome::passed() const { return status.success(); }

ChildOutcome run_child(std::string const& child_test, ChildVariables const& variables) {
    SpawnOptions options;
    options.program = this_binary();
    options.args = {"--gtest_filter=" + child_test, "--gtest_brief=1"};
    options.environment = Environment::current();
    // A child must not inherit a fault meant for another run.
    options.environment.unset("TAVRO_TEST_FAULTS");
    options.environment.unset("TAVRO_TEST_FAULT_TRACE");
    for (auto const& [name, value] : variables)
        options.environment.set(name, value);
    // Same binary, same static initialisers, in the same order: every process of this run has
    // checked their order already, and the check costs a sanitized child about a seventh of its start.
    std::string sanitizer(options.environment.get("ASAN_OPTIONS").value_or(""));
    if (!sanitizer.empty()) sanitizer += ':';
    options.environment.set("ASAN_OPTIONS", sanitizer + "check_initialization_order=0:strict_init_order=0");
    // A child registered as an action runs it before GoogleTest sets up; any other runs by the filter.
    options.environment.set(kChildActionVariable, child_test);
    options.standard_output = Stdio::null();
    auto child = Process::spawn(std::move(options));
    if (!child) throw std::runtime_error("cannot start the child: " + child.error().message);
    auto status = (*child)->wait();
    if (!status) throw std::runtime_error("cannot wait for the child: " + status.error().message);
    return ChildOutcome{*status};
}

bool start_again_here(std::filesystem::path const& database, std::function<void()> const& start) {
    // A fault meant for a child must never act here: it would kill the whole test run.
    if (std::getenv("TAVRO_TEST_FAULTS") != nullptr)
        throw std::runtime_error("a fault is set in the test's own process");
    database::forget_schema_preparation_for_testing(database);
    auto const failed_parts = [] {
        auto const* result = testing::UnitTest::GetInstance()->current_test_info()->result();
        int failed = 0;
        for (int i = 0; i < result->total_part_count(); ++i)
            if (result->GetTestPartResult(i).failed()) ++failed;
        return failed;
    };
    int const before = failed_parts();
    try {
        start();
    } catch (std::exception const& error) {
        ADD_FAILURE() << "the start threw: " << error.what();
    }
    return failed_parts() == before;
}

std::vector<std::string> trace_fault_points(std::string const& child_test, ChildVariables variables) {
    auto const trace = std::filesystem::temp_directory_path() / ("tavro-fault-trace-" + new_uuid_v4_string());
    variables.emplace_back("TAVRO_TEST_FAULT_TRACE", trace.string());
    auto const outcome = run_child(child_test, variables);
    std::vector<std::string> points;
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) {
        if (std::find(points.begin(), points.end(), line) == points.end()) points.push_back(line);
    }
    std::filesystem::remove(trace);
    if (!outcome.passed()) throw std::runtime_error("the traced run of " + child_test + " failed");
    return points;
}

}  // namespace tavro::test
