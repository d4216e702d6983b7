#pragma once
// Whether a process a test started is gone for good, checked through /proc (tests run
// without a PID namespace of their own, so every process on the machine is visible).

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

namespace vyr_core::testing {

// What is left of the process `pid` that ran with `needle` in its command line: empty when
// its /proc entry is gone (or now belongs to an unrelated process that reused the id) and
// no process's command line holds `needle`; otherwise a description of the zombie or of
// the processes still running. `needle` must be unique to the test, e.g. a path inside
// its temporary folder.
std::string process_left(pid_t pid, std::string_view needle);

// No child of this process is left, not even a zombie (one found is reaped).
bool no_children_left();

// `process_left`, asked again until it is empty or `within` has passed: a process that was
// just told to stop, or whose parent just exited, may take a moment to go.
std::string process_left_within(pid_t pid, std::string_view needle,
                                std::chrono::milliseconds within);

}  // namespace vyr_core::testing
