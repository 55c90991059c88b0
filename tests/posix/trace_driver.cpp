// SPDX-License-Identifier: MIT
// A caller of the library for the trace tests, run with VAKOR_TRACE set as each test needs (the
// trace reads it once per process). It checks what only the caller can see and says so by its
// exit status: 0 all well, 3 a call's result or errno was not what the call alone gives,
// 4 the trace's file is open other than once.
//   trace_driver calls            the version, a refused open, each with errno checked
//   trace_driver threads N M      N threads start together, each makes M calls
#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "VakorDLL.h"

namespace {

// A name of 70 characters: a long line, refused without any platform operation.
const std::string kLongName(70, 'N');

bool calls() {
    bool ok = true;
    char version[VAKOR_VERSION_SIZE] = {};
    errno = EDOM;
    Vakor_GetDllVersion(version);  // the first call: the trace opens its destination here
    ok = ok && errno == EDOM && std::strcmp(version, "VakorDll 1.0.0") == 0;
    errno = ERANGE;
    ok = ok && Vakor_OpenSerialPort("COM0", 9600, 0, 0, 8) == VAKOR_E_PORT_NAME;
    ok = ok && errno == ERANGE;
    return ok;
}

// Descriptors of this process open on the file VAKOR_TRACE names.
int descriptors_on(const char* path) {
    char wanted[4096];
    if (path == nullptr || realpath(path, wanted) == nullptr) return 0;
    int count = 0;
    for (int fd = 0; fd < 1024; ++fd) {
        char target[4096] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::strcmp(target, wanted) == 0) ++count;
    }
    return count;
}

bool threads(int count, int calls_each) {
    std::atomic<int> waiting{count};
    std::atomic<bool> ok{true};
    std::vector<std::thread> workers;
    for (int t = 0; t < count; ++t) {
        workers.emplace_back([&] {
            // Every thread makes its first call at once, so that they race for the first one.
            waiting.fetch_sub(1);
            while (waiting.load() > 0) std::this_thread::yield();
            for (int i = 0; i < calls_each; ++i) {
                if (i % 2 == 0) {
                    char version[VAKOR_VERSION_SIZE];
                    Vakor_GetDllVersion(version);
                } else if (Vakor_OpenSerialPort(kLongName.c_str(), 9600, 0, 0, 8) != VAKOR_E_PORT_NAME) {
                    ok = false;
                }
            }
        });
    }
    for (auto& w : workers) w.join();
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "calls" && argc == 2) return calls() ? 0 : 3;
    if (mode == "threads" && argc == 4) {
        if (!threads(std::atoi(argv[2]), std::atoi(argv[3]))) return 3;
        const char* path = std::getenv("VAKOR_TRACE");
        return path != nullptr && path[0] == '/' && descriptors_on(path) != 1 ? 4 : 0;
    }
    std::fprintf(stderr, "usage: trace_driver calls | threads N M\n");
    return 2;
}
