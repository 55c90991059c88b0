// SPDX-License-Identifier: MIT
#include "alloc_counter.hpp"

#include <execinfo.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

extern "C" {
// Replaces the program's allocation functions with versions that count and then hand over to
// glibc's own entry points, declared here. The C++ operators go through the replaced C functions,
// so a `new` is counted once, in malloc or memalign. The counters, the on/off switch and the kept
// backtraces are thread-local, so start_counting, the measured code, stop_counting and
// print_alloc_sites must all run on one thread.
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {

constexpr int kSites = 4;
constexpr int kFrames = 12;

// Constant-initialised thread-locals of the program itself: reaching them allocates nothing.
thread_local bool t_counting = false;
thread_local bool t_inside = false;  // in our own bookkeeping (backtrace)
thread_local std::size_t t_allocations = 0;
thread_local std::size_t t_frees = 0;
thread_local void* t_sites[kSites][kFrames];
thread_local int t_depth[kSites];

void note_allocation() {
    if (!t_counting || t_inside) return;
    const std::size_t n = t_allocations++;
    if (n < kSites) {
        // backtrace may itself allocate, which would come back into this function; the flag keeps
        // such calls from recursing or being counted.
        t_inside = true;
        t_depth[n] = backtrace(t_sites[n], kFrames);
        t_inside = false;
    }
}

void note_free(void* p) {
    // Freeing null releases nothing, so it is not counted.
    if (p != nullptr && t_counting && !t_inside) ++t_frees;
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
    note_allocation();
    return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size) {
    note_allocation();
    return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t size) {
    // Counted as one allocation even when the block is resized in place, and never as a free.
    note_allocation();
    return __libc_realloc(p, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
    note_allocation();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
    note_allocation();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    note_allocation();
    void* p = __libc_memalign(alignment, size);
    // Reports failure through the return value, as POSIX asks, and leaves *out untouched.
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}
void free(void* p) {
    note_free(p);
    __libc_free(p);
}

}  // extern "C"

void* operator new(std::size_t size) {
    // malloc(0) may return null, which would be mistaken for exhausted memory, so a size of 0
    // becomes 1.
    if (void* p = malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return malloc(size == 0 ? 1 : size);
}
void* operator new(std::size_t size, std::align_val_t a) {
    if (void* p = memalign(static_cast<std::size_t>(a), size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t a) {
    return operator new(size, a);
}
void operator delete(void* p) noexcept {
    free(p);
}
void operator delete[](void* p) noexcept {
    free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    free(p);
}

namespace vakor::bench {

void alloc_counter_warm_up() {
    void* frames[4];
    backtrace(frames, 4);
}

void start_counting() {
    // Resetting the count also retires the old backtraces, since it decides how many slots are
    // read.
    t_allocations = 0;
    t_frees = 0;
    t_counting = true;
}

AllocCount stop_counting() {
    t_counting = false;
    return {t_allocations, t_frees};
}

void print_alloc_sites() {
    // With 6 allocations counted, only the first 4 have a backtrace.
    const std::size_t kept = t_allocations < kSites ? t_allocations : kSites;
    for (std::size_t i = 0; i < kept; ++i) {
        std::fflush(stdout);
        std::printf("#   allocation %zu from:\n", i + 1);
        // backtrace_symbols_fd writes straight to the descriptor, so buffered text must go out
        // first to keep the order.
        std::fflush(stdout);
        backtrace_symbols_fd(t_sites[i], t_depth[i], STDOUT_FILENO);
    }
}

}  // namespace vakor::bench
