#pragma once
// Named points where a test build can make a workflow die or fail, to prove that a later run
// resumes it. Outside test builds every point is an empty inline function.
//
// TAVRO_TEST_FAULTS names the points that act, comma-separated, each "name=crash" (SIGKILL: no
// destructors, no flush, as a kill from outside) or "name=fail" (the point answers an error);
// a bare name crashes. TAVRO_TEST_FAULT_TRACE names a file to which every point reached appends
// its name and a newline, so a test can list the points of a whole run first.
#include <string_view>

#include "core/result.hpp"

namespace tavro {

inline constexpr std::string_view kInjectedFault = "injected fault at ";

#ifdef TAVRO_TEST_BUILD
// Reads the variables at every call (they change between runs of a test, never during one).
Result<void> fault_point(std::string_view name);
#else
inline Result<void> fault_point(std::string_view) { return {}; }
#endif

}  // namespace tavro
