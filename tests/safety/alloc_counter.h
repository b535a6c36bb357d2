// Counts heap allocations made by anyone in the process while armed. Without
// sanitizers malloc and its relatives and operator new are replaced in this
// program (and so for the shared library too); under AddressSanitizer or
// ThreadSanitizer, which own malloc, the sanitizer's allocation hook counts
// instead.
#pragma once

#include <cstddef>

namespace safety {

void arm_allocation_count();
// Stops counting and returns how many allocations were made since arming.
long disarm_allocation_count();
// How the count is taken, for the test's messages.
const char *allocation_count_method();

}  // namespace safety
