/*
 * Turns a result code into words: describe looks it up in the library's table for the given
 * operation, with a generic meaning as fallback, and code_line sets the outcome as one line.
 */
#include "codes.hpp"

#include "interface/result_codes.hpp"

namespace vakor::cli {

CodeInfo describe(std::int32_t code, Operation operation) {
    if (const ResultCode* entry = find_result_code(code, operation); entry != nullptr) {
        return {entry->name, entry->meaning, entry->advice};
    }
    // Reached when the table has no entry; an unlisted zero falls to the line below, with the
    // unlisted negatives.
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
    return line;
}

}  // namespace vakor::cli
