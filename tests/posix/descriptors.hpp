// SPDX-License-Identifier: MIT
// The process's open descriptors, for tests that check that a call left none behind.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace vakor::test {

// "fd -> target" for every descriptor open now that the library could have opened. Pipes and
// /proc files are left out: the library makes neither, and the sanitizers' runtimes open and
// close them on any thread at any moment (a pipe to probe memory, /proc/self/maps).
inline std::vector<std::string> open_descriptor_list() {
    std::vector<std::string> out;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return out;
    const int own = dirfd(d);
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] == '.' || std::stoi(e->d_name) == own) continue;
        char target[512] = {};
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        // A descriptor closed between the listing and this look is not open: a sanitizer's
        // runtime makes and closes its probing pipes on every thread, so one listed here can be
        // gone a moment later; counted, it would make a count one too high, and a test's check
        // against that count fail.
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        const std::string to(target, static_cast<std::size_t>(n));
        if (to.rfind("pipe:", 0) == 0 || to.rfind("/proc/", 0) == 0) continue;
        out.push_back(std::string(e->d_name) + " -> " + to);
    }
    closedir(d);
    return out;
}

inline int open_descriptors() {
    return static_cast<int>(open_descriptor_list().size());
}

// Success once the process has `expected` descriptors open again. It looks for up to a
// second, so that a descriptor another thread holds for a moment does not count as a leak;
// one the library left open stays, and the failure lists what is open.
inline ::testing::AssertionResult descriptors_back_to(int expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;) {
        const std::vector<std::string> open = open_descriptor_list();
        if (static_cast<int>(open.size()) == expected) return ::testing::AssertionSuccess();
        if (std::chrono::steady_clock::now() >= deadline) {
            auto failure = ::testing::AssertionFailure();
            failure << open.size() << " descriptors open, expected " << expected
                    << (static_cast<int>(open.size()) > expected ? " (one left open?)"
                                                                 : " (one closed that was not ours?)")
                    << ":";
            for (const std::string& line : open) failure << "\n  " << line;
            return failure;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace vakor::test
