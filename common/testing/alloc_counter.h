// Heap allocation counting for benchmarks. Linking this library replaces the global operator new
// and operator delete of the whole program: every allocation goes through malloc and is counted,
// every release goes through free. Link it into benchmark programs only, never into a library
// or a shipped program.
#pragma once

#include <cstdint>

namespace common::testing {

// Number of calls to the global operator new (and new[]) since the program started. Safe to call
// from any thread; take the difference of two readings around the code measured.
uint64_t AllocationCount();

}  // namespace common::testing
