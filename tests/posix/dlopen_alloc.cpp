// SPDX-License-Identifier: MIT
// The library dlopen'ed, as Python's ctypes loads it: a new thread's first calls, on paths
// that give a reason for their failure, allocate nothing. (A thread_local of the default
// model in a dlopen'ed library gets its block from malloc at each thread's first use; the
// library's are initial-exec, served from glibc's static TLS.) A replaced malloc counts the
// new thread's allocations; exit status 0 when there are none.
#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <thread>

extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);

namespace {
thread_local bool t_counting __attribute__((tls_model("initial-exec"))) = false;
std::atomic<int> g_allocations{0};
}  // namespace

extern "C" void* malloc(std::size_t size) {
    if (t_counting) ++g_allocations;
    return __libc_malloc(size);
}
extern "C" void* calloc(std::size_t count, std::size_t size) {
    if (t_counting) ++g_allocations;
    return __libc_calloc(count, size);
}
extern "C" void* realloc(void* p, std::size_t size) {
    if (t_counting) ++g_allocations;
    return __libc_realloc(p, size);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: dlopen_alloc LIBRARY (with VAKOR_COM_DIR set to an empty directory)\n");
        return 2;
    }
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "dlopen_alloc: %s\n", dlerror());
        return 2;
    }
    using Open = std::int32_t (*)(const char*, std::uint32_t, std::uint8_t, std::uint8_t, std::uint8_t);
    using Receive = std::int32_t (*)(std::int32_t, std::uint8_t*, std::uint32_t);
    using Version = void (*)(char*);
    const auto open = reinterpret_cast<Open>(dlsym(library, "Vakor_OpenSerialPort"));
    const auto receive = reinterpret_cast<Receive>(dlsym(library, "Vakor_Receive"));
    const auto version = reinterpret_cast<Version>(dlsym(library, "Vakor_GetDllVersion"));
    char text[16];
    version(text);  // the trace's switch is read once, on this thread
    std::int32_t results[3] = {};
    std::thread thread([&] {
        std::uint8_t buffer[8];
        t_counting = true;
        results[0] = open("COM9", 9600, 0, 0, 8);  // missing: the path and what the system said
        results[1] = open("COM1/x", 9600, 0, 0, 8);
        results[2] = receive(0x10000, buffer, sizeof buffer);  // not an open handle
        t_counting = false;
    });
    thread.join();
    std::printf("results %d %d %d; allocations on the new thread: %d\n", results[0], results[1], results[2],
                g_allocations.load());
    return results[0] == -1033 && results[1] == -1033 && g_allocations.load() == 0 ? 0 : 1;
}
