#pragma once
// Which of this process's descriptors another program would inherit: a child is started
// with plain posix_spawn (none of our process layer's clean-up), its /proc/<pid>/fd read
// as soon as it runs, and the child ended by its id.

#include <map>
#include <string>

namespace vyr_core::testing {

// This process's descriptors: number -> /proc link target ("socket:[123]", "pipe:[4]", a
// path).
using Descriptors = std::map<int, std::string>;
Descriptors descriptors_of_this_process();

// The descriptors above standard error that a program started now holds as copies of
// ours (the same target under the same number), less those in `baseline` (what the test
// found before it opened anything), counting only what this process still holds once the
// child is gone. Throws when the child cannot be started or read.
Descriptors descriptors_a_spawned_child_inherits(const Descriptors& baseline);

// "3 -> socket:[123], 7 -> pipe:[9]", for a failure message.
std::string describe(const Descriptors& descriptors);

}  // namespace vyr_core::testing
