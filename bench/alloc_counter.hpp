// SPDX-License-Identifier: MIT
// A replaced allocator that counts: malloc, calloc, realloc, the aligned allocations and
// free, and every operator new and delete (they go through malloc and free), on the thread
// that asks for counting only (the device threads of a benchmark allocate freely). The
// first allocations of a counted stretch are kept as backtraces, to show where they come
// from.
#pragma once

#include <cstddef>

namespace vakor::bench {

struct AllocCount {
    std::size_t allocations = 0;
    std::size_t frees = 0;
};

void alloc_counter_warm_up();  // call once before counting: backtrace() allocates on first use
void start_counting();
AllocCount stop_counting();
// Prints the backtraces kept since the last start_counting() (frames as module+offset).
void print_alloc_sites();

}  // namespace vakor::bench
