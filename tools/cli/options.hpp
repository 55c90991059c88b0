// The command line: positional arguments and --options, numbers and frames, usage errors.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vakor::cli {

// A mistake on the command line: the tool prints it with a pointer to --help and exits 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct OptionDef {
    std::string_view name;  // without the leading "--"
    bool takes_value;
};

struct Arguments {
    std::vector<std::string> positional;
    std::map<std::string, std::string, std::less<>> options;  // flags map to ""
    bool help = false;

    bool has(std::string_view name) const { return options.find(name) != options.end(); }
    std::optional<std::string> value(std::string_view name) const;
};

// Options may stand anywhere among the positional arguments, as --name VALUE or --name=VALUE;
// "--" ends the options; -h and --help ask for help. An argument such as "-1" is positional.
Arguments parse_arguments(const std::vector<std::string>& args, const std::vector<OptionDef>& known);

// A decimal number from min to max, nothing else; `what` names it in the error.
std::uint32_t parse_number(std::string_view text, std::uint32_t min, std::uint32_t max,
                           std::string_view what);

// The line settings of an open: data bits 5 to 8, parity N, O, E, M or S (either case), stop
// bits 1, 1.5 or 2, as in 8N1 or 7E2. Codes as the library takes them.
struct Frame {
    std::uint8_t data_bits = 8;
    std::uint8_t parity = 0;     // 0 none, 1 odd, 2 even, 3 mark, 4 space
    std::uint8_t stop_bits = 0;  // 0 one, 1 one and a half, 2 two
};
Frame parse_frame(std::string_view text);
// A frame as the library's Frame parameter writes it: 8N1, 7E2, 5N1.5.
std::string frame_text(const Frame& f);

}  // namespace vakor::cli
