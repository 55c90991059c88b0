// SPDX-License-Identifier: MIT
// The reason the library gave for a failure, read as a caller without a ninth export reads
// it: from the call trace. The test program switches the trace on (a file of its own) before
// its first call; last_reason() is the why="..." of the calling thread's last line.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace vakor::test {

inline std::string trace_path() {
    return "/tmp/vakor-reason-trace-" + std::to_string(getpid()) + ".log";
}

// Sets VAKOR_TRACE before any test runs (the library reads it once, at its first call).
class TraceToFile : public ::testing::Environment {
public:
    void SetUp() override { setenv("VAKOR_TRACE", trace_path().c_str(), 1); }
    void TearDown() override { unlink(trace_path().c_str()); }
};

// The text of why="..." on the calling thread's last trace line ("" when it has none),
// its escapes undone.
inline std::string last_reason() {
    std::ifstream in(trace_path());
    const std::string ids = " " + std::to_string(getpid()) + ":" + std::to_string(gettid()) + " ";
    std::string line, last;
    while (std::getline(in, line)) {
        if (line.find(ids) != std::string::npos) last = line;
    }
    const std::size_t at = last.find(" why=\"");
    if (at == std::string::npos) return "";
    std::string out;
    for (std::size_t i = at + 6; i < last.size() && last[i] != '"'; ++i) {
        if (last[i] == '\\' && i + 1 < last.size()) {
            ++i;
            if (last[i] == 'x' && i + 2 < last.size()) {
                out += static_cast<char>(std::stoi(last.substr(i + 1, 2), nullptr, 16));
                i += 2;
                continue;
            }
        }
        out += last[i];
    }
    return out;
}

}  // namespace vakor::test
