// The test build's fault points: which name fails, and the trace of every point passed. The
// SIGKILL action is shown by the crash tests that resume after it.
#include "core/fault_point.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_app_data.hpp"

namespace tavro {
namespace {

// The environment belongs to the whole process, so both variables are cleared after each test,
// even a failed one; otherwise a fault set here would reach later tests.
class FaultPointVariables : public testing::Test {
protected:
    void TearDown() override {
        ::unsetenv("TAVRO_TEST_FAULTS");
        ::unsetenv("TAVRO_TEST_FAULT_TRACE");
    }
};

TEST_F(FaultPointVariables, OnlyTheNamedPointFails) {
    struct Case {
        char const* faults;  // nullptr: unset
        char const* point;
        bool fails;
    };
    // Names must match whole: "a.b=fail" leaves "a.bc" alone and "a.b.c=fail" leaves "a.b" alone,
    // which rules out prefix matching in both directions. With two entries, either position in the
    // list counts.
    Case const cases[] = {
        {nullptr, "a.b", false},          {"a.b=fail", "a.b", true},      {"a.b=fail", "a.bc", false},
        {"x=fail,a.b=fail", "a.b", true}, {"x=fail,a.b=fail", "x", true}, {"a.b.c=fail", "a.b", false},
    };
    for (auto const& c : cases) {
        // Building a std::string from a null pointer is undefined, so the unset case gets a text
        // of its own.
        SCOPED_TRACE(std::string(c.faults ? c.faults : "(unset)") + " / " + c.point);
        if (c.faults) {
            ::setenv("TAVRO_TEST_FAULTS", c.faults, 1);
        } else {
            ::unsetenv("TAVRO_TEST_FAULTS");
        }
        auto const outcome = fault_point(c.point);
        EXPECT_EQ(!outcome, c.fails);
        if (!outcome) {
            EXPECT_EQ(outcome.error().message, std::string(kInjectedFault) + c.point);
        }
    }
}

TEST_F(FaultPointVariables, TheTraceListsEveryPointPassedInOrder) {
    test::TempAppData folder;
    auto const trace = folder.root() / "trace";
    ::setenv("TAVRO_TEST_FAULT_TRACE", trace.c_str(), 1);
    // "one" is passed twice to show that a repeated point gets a line each time.
    for (auto const* point : {"one", "two", "one"})
        ASSERT_TRUE(fault_point(point));
    // Read while the process is still running, so each line must have left its writer's buffer
    // when fault_point returns.
    std::ifstream in(trace);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "one\ntwo\none\n");
}

}  // namespace
}  // namespace tavro
