// SPDX-License-Identifier: MIT
#include "reasons.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace vakor::cli {
namespace {

std::string g_trace_path;     // the file the trace goes to, when the tool can read it
bool g_private = false;       // the tool's own file: removed at exit

void remove_private_trace() {
    if (g_private) std::remove(g_trace_path.c_str());
}

// " PID:TID " as the trace stamps this thread's lines.
std::string own_ids() {
    char ids[48];
#if defined(_WIN32)
    std::snprintf(ids, sizeof ids, " %lu:%lu ", static_cast<unsigned long>(GetCurrentProcessId()),
                  static_cast<unsigned long>(GetCurrentThreadId()));
#else
    std::snprintf(ids, sizeof ids, " %ld:%ld ", static_cast<long>(getpid()), static_cast<long>(gettid()));
#endif
    return ids;
}

// This thread's lines among the last 64 KiB of the trace.
std::vector<std::string> own_lines() {
    std::vector<std::string> lines;
    if (g_trace_path.empty()) return lines;
    FILE* file = std::fopen(g_trace_path.c_str(), "rb");
    if (file == nullptr) return lines;
    constexpr long kTail = 64 * 1024;
    if (std::fseek(file, 0, SEEK_END) == 0) {
        const long size = std::ftell(file);
        std::fseek(file, size > kTail ? size - kTail : 0, SEEK_SET);
    }
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
    std::fclose(file);
    const std::string ids = own_ids();
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (line.find(ids) != std::string::npos) lines.push_back(std::move(line));
        at = end + 1;
    }
    return lines;
}

// The quoted text after `field` ("why=\"", "name=\""), its escapes undone.
std::string quoted_field(const std::string& line, const std::string& field) {
    const std::size_t at = line.find(field);
    if (at == std::string::npos) return "";
    std::string out;
    for (std::size_t i = at + field.size(); i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
            ++i;
            if (line[i] == 'x' && i + 2 < line.size()) {
                out += static_cast<char>(std::strtol(line.substr(i + 1, 2).c_str(), nullptr, 16));
                i += 2;
                continue;
            }
        }
        out += line[i];
    }
    return out;
}

}  // namespace

void start_reason_trace() {
    const char* value = std::getenv("VAKOR_TRACE");
    if (value != nullptr && value[0] != '\0') {
        const std::string text = value;
        // A path the user gave: read where the library appends.
        if (text.find('/') != std::string::npos || text.find('\\') != std::string::npos) g_trace_path = text;
        return;
    }
#if defined(_WIN32)
    char directory[MAX_PATH + 1];
    char path[MAX_PATH + 1];
    const DWORD length = GetTempPathA(sizeof directory, directory);
    if (length == 0 || length > MAX_PATH || GetTempFileNameA(directory, "vkt", 0, path) == 0) return;
    if (!SetEnvironmentVariableA("VAKOR_TRACE", path)) return;
    g_trace_path = path;
#else
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/vakor-trace-XXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd < 0) return;
    close(fd);
    if (setenv("VAKOR_TRACE", pattern.c_str(), 1) != 0) {
        unlink(pattern.c_str());
        return;
    }
    g_trace_path = pattern;
#endif
    g_private = true;
    std::atexit(remove_private_trace);
}

void trim_reason_trace() {
    if (!g_private) return;
#if defined(_WIN32)
    const HANDLE file = CreateFileA(g_trace_path.c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    SetEndOfFile(file);  // at its start: the library appends from there
    CloseHandle(file);
#else
    if (truncate(g_trace_path.c_str(), 0) != 0) return;  // the library appends from the new end
#endif
}

std::string last_reason(std::int32_t code) {
    const std::vector<std::string> lines = own_lines();
    if (lines.empty()) return "";
    const std::string& last = lines.back();
    if (last.find(" -> " + std::to_string(code) + " ") == std::string::npos) return "";
    return quoted_field(last, " why=\"");
}

bool last_result_was_error(std::int32_t code) {
    const std::vector<std::string> lines = own_lines();
    if (lines.empty()) return false;
    const std::string result = " -> " + std::to_string(code) + " ";
    const std::size_t at = lines.back().find(result);
    if (at == std::string::npos) return false;
    const std::string after = lines.back().substr(at + result.size());
    return after.rfind("ERROR_", 0) == 0 || after.rfind("VAKOR_E_", 0) == 0 || after.rfind("platform error", 0) == 0;
}

std::string last_open_name() {
    const std::vector<std::string> lines = own_lines();
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (it->find(" Vakor_OpenSerialPort ") != std::string::npos) return quoted_field(*it, " name=\"");
    }
    return "";
}

}  // namespace vakor::cli
