// SPDX-License-Identifier: MIT
#include "codes.hpp"

#include "hints.hpp"
#include "interface/result_codes.hpp"
#include "reasons.hpp"

namespace vakor::cli {

CodeInfo describe(std::int32_t code, Operation operation) {
    if (const ResultCode* entry = find_result_code(code, operation); entry != nullptr) {
        // Advice that fits the port and the system replaces the table's where it would not.
        static std::string fitting;
        if (std::optional<std::string> advice = port_advice(code, operation)) {
            fitting = std::move(*advice);
            return {entry->name, entry->meaning, fitting};
        }
        return {entry->name, entry->meaning, entry->advice};
    }
    if (code > 0) return {"", "a platform error number passed through by the library", ""};
    return {"", "a result code the library does not define", ""};
}

std::string code_line(std::int32_t code, Operation operation) {
    const CodeInfo info = describe(code, operation);
    std::string line;
    if (code > 0) {
        line.append("platform error ").append(std::to_string(code));
        if (!info.name.empty()) line.append(" (").append(info.name).append(")");
    } else if (!info.name.empty()) {
        line.append(info.name).append(" (").append(std::to_string(code)).append(")");
    } else {
        line.append("result ").append(std::to_string(code));
    }
    line.append(": ").append(info.meaning);
    // The library's reason, from its trace, on a line of its own.
    if (const std::string why = last_reason(code); !why.empty()) line.append("\n  why: ").append(why);
    return line;
}

}  // namespace vakor::cli
