// SPDX-License-Identifier: MIT
// The command line: the commands, their positional arguments and --options, as CLI11 reads
// them; the numbers and frames its validators take; usage errors and help.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vakor::cli {

// A mistake on the command line: the tool prints it with a pointer to --help and exits 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What an option's value must be; the parser's validator refuses anything else.
enum class ValueKind {
    Flag,        // no value
    Text,        // any text
    Number,      // a decimal number from min to max, nothing else
    Frame,       // a frame such as 8N1
    NumberList,  // comma-separated Numbers
    FrameList,   // comma-separated Frames
};

struct OptionDef {
    std::string_view name;        // without the leading "--"
    ValueKind kind = ValueKind::Flag;
    std::string_view value_name;  // in the help: N, MS, DPS, LIST, DIR
    std::string_view help;        // may hold newlines: the help indents what follows them
    std::uint32_t min = 0;        // Number, NumberList
    std::uint32_t max = 0;
};

struct PositionalDef {
    std::string_view name;  // PORT, HEX, NAME, VALUE, COMMAND
    bool required = true;
    bool many = false;  // takes every argument that is left (HEX..., PORT...)
};

struct Arguments {
    std::vector<std::string> positional;
    std::map<std::string, std::string, std::less<>> options;  // flags map to ""

    bool has(std::string_view name) const { return options.find(name) != options.end(); }
    std::optional<std::string> value(std::string_view name) const;
    // A Number option's value (the parser has checked it), or `fallback` when it is not given.
    std::uint32_t number(std::string_view name, std::uint32_t fallback) const;
};

// An exit status and what it means, for the help.
struct ExitStatus {
    int code;
    std::string_view meaning;
};

struct Command {
    std::string_view name;
    std::string_view summary;  // one line, for the list of commands
    std::string_view usage;    // after "usage: "
    std::string_view help;     // the text after the usage line
    std::vector<PositionalDef> positionals;
    std::vector<OptionDef> options;  // the command's own
    bool takes_port;                 // it also takes the port options
    std::vector<ExitStatus> exit_statuses;
    std::function<int(const Arguments&)> run;
};

// The tool's own description of itself, for `vakor --help`.
struct ToolHelp {
    std::string_view usage;
    std::string_view about;                // after the usage line
    std::vector<OptionDef> port_options;  // listed once, for every command that takes a PORT
    std::string_view ports_note;           // what PORT is
    std::vector<ExitStatus> exit_statuses;
    std::string_view closing;
};

// What the command line asks for.
struct Parsed {
    enum class Action { Run, Help, Version, UsageError } action = Action::Run;
    const Command* command = nullptr;  // Run; Help for a command (nullptr: the tool's help)
    Arguments args;
    std::string help_text;  // Help
    std::string message;    // UsageError: "vakor pass: unknown option '--bogus'\nTry 'vakor pass --help'."
};

// Reads argv (without the program's name) with CLI11: the command, options anywhere among
// the positional arguments as --name VALUE or --name=VALUE, "--" ending the options, -h and
// --help, `vakor help [COMMAND]`, `vakor --version`. Every value is checked by its kind's
// validator, so the commands get well-formed text only.
Parsed parse_command_line(const std::vector<std::string>& argv, const std::vector<Command>& commands,
                          const ToolHelp& tool);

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
