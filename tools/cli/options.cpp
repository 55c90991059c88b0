// SPDX-License-Identifier: MIT
#include "options.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <deque>
#include <memory>
#include <sstream>

namespace vakor::cli {

// A flag that was given yields an empty string, while an option that was not given yields nullopt.
std::optional<std::string> Arguments::value(std::string_view name) const {
    const auto it = options.find(name);
    if (it == options.end()) return std::nullopt;
    return it->second;
}

std::uint32_t Arguments::number(std::string_view name, std::uint32_t fallback) const {
    const auto it = options.find(name);
    if (it == options.end()) return fallback;
    std::uint32_t value = 0;
    std::from_chars(it->second.data(), it->second.data() + it->second.size(), value);
    return value;
}

namespace {

// Why `text` is not a decimal number from min to max, or empty when it is one.
std::string number_problem(std::string_view text, std::uint32_t min, std::uint32_t max) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value < min ||
        value > max) {
        return "'" + std::string(text) + "' is not a number from " + std::to_string(min) + " to " +
               std::to_string(max);
    }
    return "";
}

std::optional<Frame> read_frame(std::string_view text) {
    if (text.size() < 3 || text[0] < '5' || text[0] > '8') return std::nullopt;
    Frame frame;
    frame.data_bits = static_cast<std::uint8_t>(text[0] - '0');
    constexpr std::string_view kParities = "NOEMS";
    const std::size_t parity =
        kParities.find(static_cast<char>(std::toupper(static_cast<unsigned char>(text[1]))));
    if (parity == std::string_view::npos) return std::nullopt;
    frame.parity = static_cast<std::uint8_t>(parity);
    const std::string_view stop = text.substr(2);
    if (stop == "1") {
        frame.stop_bits = 0;
    } else if (stop == "1.5") {
        frame.stop_bits = 1;
    } else if (stop == "2") {
        frame.stop_bits = 2;
    } else {
        return std::nullopt;
    }
    return frame;
}

std::string frame_problem(std::string_view text) {
    if (read_frame(text)) return "";
    return "'" + std::string(text) +
           "' is not a frame such as 8N1 (data bits 5-8, parity N/O/E/M/S, stop bits 1/1.5/2)";
}

// Comma-separated items, empty ones kept (so that "9600,,19200" is refused, not read as two).
std::vector<std::string_view> split_commas(std::string_view text) {
    std::vector<std::string_view> items;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        items.push_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                             : comma - start));
        if (comma == std::string_view::npos) return items;
        start = comma + 1;
    }
}

// The parser's validator for an option's kind: CLI11 puts the option's name before its
// message ("--baud: '96k' is not a number from 1 to 4294967295").
CLI::Validator validator_for(const OptionDef& def) {
    const std::uint32_t min = def.min, max = def.max;
    switch (def.kind) {
        case ValueKind::Number:
            return CLI::Validator(
                [min, max](std::string& text) { return number_problem(text, min, max); }, "");
        case ValueKind::Frame:
            return CLI::Validator([](std::string& text) { return frame_problem(text); }, "");
        case ValueKind::NumberList:
            return CLI::Validator(
                [min, max](std::string& text) {
                    for (const std::string_view item : split_commas(text))
                        if (std::string problem = number_problem(item, min, max); !problem.empty())
                            return problem;
                    return std::string();
                },
                "");
        case ValueKind::FrameList:
            return CLI::Validator(
                [](std::string& text) {
                    for (const std::string_view item : split_commas(text))
                        if (std::string problem = frame_problem(item); !problem.empty()) return problem;
                    return std::string();
                },
                "");
        case ValueKind::Flag:
        case ValueKind::Text:
            break;
    }
    return CLI::Validator([](std::string&) { return std::string(); }, "");
}

// "--baud", built piece by piece (GCC 12 at -O2 sees a false overlap in "--" + std::string).
std::string option_name(const OptionDef& def) {
    std::string name = "--";
    name.append(def.name);
    return name;
}

constexpr std::size_t kColumn = 24;  // where an option's description starts
constexpr std::size_t kWidth = 88;   // the help's lines wrap before this

const char* const kOwnGroup = "Options";
const char* const kPortGroup = "Port options";

// Words wrapped into lines of at most kWidth characters.
std::string wrap(const std::string& text) {
    std::string out, line;
    std::istringstream words(text);
    for (std::string word; words >> word;) {
        if (!line.empty() && line.size() + 1 + word.size() > kWidth) {
            out += line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    return out + line + "\n";
}

// "Exit status: 0 success, 1 ..., 3 the port could not be opened." for a command's help.
std::string exit_line(const std::vector<ExitStatus>& statuses) {
    std::string text = "Exit status:";
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        text += " " + std::to_string(statuses[i].code) + " " + std::string(statuses[i].meaning);
        text += i + 1 < statuses.size() ? "," : ".";
    }
    return wrap(text);
}

// vakor's help, laid out by CLI11's formatter from the parser's own option list: the usage
// line and the command's text, then each group of options as CLI11 formats them, then the
// exit statuses. The tool's help lists the commands from the parser's subcommands.
class HelpFormatter : public CLI::Formatter {
public:
    HelpFormatter(const std::vector<Command>& commands, const ToolHelp& tool) : commands_(commands), tool_(tool) {
        column_width(kColumn);
    }

    std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
        if (app->get_parent() == nullptr || app->get_name() == "help") return tool_help(app->get_parent() ? app->get_parent() : app);
        const auto command = std::find_if(commands_.begin(), commands_.end(),
                                          [&](const Command& c) { return c.name == app->get_name(); });
        if (command == commands_.end()) return "";
        std::string out = "usage: " + std::string(command->usage) + "\n" + std::string(command->help);
        for (const char* group : {kOwnGroup, kPortGroup}) {
            std::vector<const CLI::Option*> options = app->get_options([&](const CLI::Option* o) {
                return o->nonpositional() && o->get_group() == group && o != app->get_help_ptr();
            });
            if (!options.empty()) out += make_group(group, false, options);
        }
        return out + "\n" + exit_line(command->exit_statuses);
    }

private:
    std::string tool_help(const CLI::App* app) const {
        std::ostringstream out;
        out << "usage: " << tool_.usage << "\n" << tool_.about << "\nCommands:\n";
        for (const CLI::App* sub : app->get_subcommands({})) {
            std::string name = sub->get_name();
            for (const CLI::Option* p : sub->get_options([](const CLI::Option* o) { return o->get_positional(); }))
                name.append(" ").append(make_option_usage(p));
            CLI::detail::format_help(out, name, sub->get_description(), kColumn);
        }
        out << "\nPort options (every command that takes a PORT):\n";
        for (const OptionDef& o : tool_.port_options)
            CLI::detail::format_help(out, option_name(o).append(" ").append(o.value_name), std::string(o.help),
                                     kColumn);
        out << "\n" << tool_.ports_note << "\nExit status:\n";
        for (const ExitStatus& s : tool_.exit_statuses) {
            std::string code = std::to_string(s.code);
            code.resize(5, ' ');
            out << "  " << code << s.meaning << "\n";
        }
        out << "\n" << tool_.closing;
        return out.str();
    }

    const std::vector<Command>& commands_;
    const ToolHelp& tool_;
};

// One command's place in the parser: its subcommand and where CLI11 puts each value.
struct Bound {
    const Command* command = nullptr;
    CLI::App* app = nullptr;
    std::vector<std::pair<const PositionalDef*, CLI::Option*>> positionals;
    std::vector<std::pair<const OptionDef*, CLI::Option*>> options;
};

struct Storage {
    std::deque<std::string> texts;
    std::deque<std::vector<std::string>> lists;
};

void bind_option(CLI::App& app, const OptionDef& def, const char* group, Bound& bound, Storage& storage) {
    const std::string name = option_name(def);
    CLI::Option* option = nullptr;
    if (def.kind == ValueKind::Flag) {
        option = app.add_flag(name)->description(std::string(def.help))->disable_flag_override();
    } else {
        option = app.add_option(name, storage.texts.emplace_back(), std::string(def.help))
                     ->option_text(std::string(def.value_name))
                     ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
                     ->check(validator_for(def));
    }
    option->group(group);
    bound.options.emplace_back(&def, option);
}

// The text of an unknown option among the arguments CLI11 left over, if there is one
// ("--bogus=1" is the option --bogus); arguments after "--" are positional.
std::optional<std::string> unknown_option(const std::vector<std::string>& left) {
    for (const std::string& arg : left) {
        if (arg == "--") return std::nullopt;
        if (arg.size() > 1 && arg[0] == '-') return arg.substr(0, arg.find('='));
    }
    return std::nullopt;
}

bool has_positional(const std::vector<std::string>& left) {
    return std::any_of(left.begin(), left.end(), [](const std::string& a) { return a != "--"; });
}

// The option a CLI11 message is about: its first word, "--name" or "name".
std::string option_in(const std::string& message, const Bound* bound) {
    const std::string word = message.substr(0, message.find_first_of(": "));
    if (bound != nullptr) {
        for (const auto& [def, option] : bound->options) {
            const std::string name = option_name(*def);
            if (word == name || word == def->name) return name;
        }
    }
    return word;
}

Parsed usage_error(std::string_view prefix, const std::string& message, std::string_view hint) {
    Parsed parsed;
    parsed.action = Parsed::Action::UsageError;
    parsed.message = std::string(prefix) + ": " + message + "\nTry '" + std::string(hint) + "'.";
    return parsed;
}

}  // namespace

Parsed parse_command_line(const std::vector<std::string>& argv, const std::vector<Command>& commands,
                          const ToolHelp& tool) {
    CLI::App app{"", "vakor"};
    app.formatter(std::make_shared<HelpFormatter>(commands, tool));
    app.set_help_flag("-h,--help");  // before the subcommands: they take it over
    CLI::Option* version = app.add_flag("--version");
    app.require_subcommand(0, 1);
    app.allow_extras();

    Storage storage;
    std::vector<Bound> bound;
    bound.reserve(commands.size());
    for (const Command& command : commands) {
        Bound& b = bound.emplace_back();
        b.command = &command;
        b.app = app.add_subcommand(std::string(command.name), std::string(command.summary));
        b.app->allow_extras();
        for (const PositionalDef& p : command.positionals) {
            CLI::Option* option = p.many
                                      ? b.app->add_option(std::string(p.name), storage.lists.emplace_back())
                                      : b.app->add_option(std::string(p.name), storage.texts.emplace_back());
            if (p.required) option->required();
            b.positionals.emplace_back(&p, option);
        }
        for (const OptionDef& def : command.options) bind_option(*b.app, def, kOwnGroup, b, storage);
        if (command.takes_port)
            for (const OptionDef& def : tool.port_options) bind_option(*b.app, def, kPortGroup, b, storage);
    }
    CLI::App* help = app.add_subcommand("help", "this text, or a command's");
    std::string help_topic;
    help->add_option("COMMAND", help_topic);

    const auto selected = [&]() -> const Bound* {
        for (const Bound& b : bound)
            if (b.app->parsed()) return &b;
        return nullptr;
    };
    const auto prefix_of = [](const Bound* b) {
        return b != nullptr ? "vakor " + std::string(b->command->name) : std::string("vakor");
    };
    const auto hint_of = [&](const Bound* b) { return prefix_of(b) + " --help"; };

    std::vector<std::string> reversed(argv.rbegin(), argv.rend());  // CLI11 takes them last first
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        Parsed parsed;
        parsed.action = Parsed::Action::Help;
        parsed.help_text = app.help();
        return parsed;
    } catch (const CLI::ParseError& error) {
        const Bound* b = selected();
        // An unknown option explains a missing argument better than the missing argument does.
        if (const auto option = unknown_option(b != nullptr ? b->app->remaining() : app.remaining()))
            return usage_error(prefix_of(b), "unknown option '" + *option + "'", hint_of(b));
        const std::string message = error.what();
        if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr && b != nullptr)
            return usage_error(prefix_of(b), "missing arguments\nusage: " + std::string(b->command->usage),
                               hint_of(b));
        if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
            const std::string option = option_in(message, b);
            if (message.find("flag override") != std::string::npos)
                return usage_error(prefix_of(b), "option '" + option + "' takes no value", hint_of(b));
            if (message.find("missing") != std::string::npos)
                return usage_error(prefix_of(b), "option '" + option + "' needs a value", hint_of(b));
        }
        return usage_error(prefix_of(b), message, hint_of(b));
    }

    const Bound* b = selected();
    if (const auto option = unknown_option(app.remaining()))
        return usage_error("vakor", "unknown option '" + *option + "'", "vakor --help");
    if (b == nullptr && !help->parsed()) {
        if (version->count() > 0) {
            Parsed parsed;
            parsed.action = Parsed::Action::Version;
            return parsed;
        }
        if (has_positional(app.remaining()))
            return usage_error("vakor", "unknown command '" + app.remaining().front() + "'", "vakor --help");
        return usage_error("vakor", "missing command\nusage: " + std::string(tool.usage), "vakor --help");
    }
    if (help->parsed()) {
        Parsed parsed;
        parsed.action = Parsed::Action::Help;
        const auto topic = std::find_if(bound.begin(), bound.end(),
                                        [&](const Bound& each) { return each.command->name == help_topic; });
        if (help_topic.empty()) {
            parsed.help_text = app.get_formatter()->make_help(&app, "vakor", CLI::AppFormatMode::Normal);
        } else if (topic == bound.end()) {
            return usage_error("vakor help", "unknown command '" + help_topic + "'", "vakor --help");
        } else {
            parsed.command = topic->command;
            parsed.help_text = app.get_formatter()->make_help(topic->app, "", CLI::AppFormatMode::Normal);
        }
        return parsed;
    }
    if (const auto option = unknown_option(b->app->remaining()))
        return usage_error(prefix_of(b), "unknown option '" + *option + "'", hint_of(b));
    if (has_positional(b->app->remaining()))
        return usage_error(prefix_of(b), "too many arguments\nusage: " + std::string(b->command->usage),
                           hint_of(b));

    Parsed parsed;
    parsed.command = b->command;
    for (const auto& [def, option] : b->positionals) {
        if (option->count() == 0) continue;
        const auto values = option->as<std::vector<std::string>>();
        parsed.args.positional.insert(parsed.args.positional.end(), values.begin(), values.end());
    }
    for (const auto& [def, option] : b->options) {
        if (option->count() == 0) continue;
        parsed.args.options[std::string(def->name)] =
            def->kind == ValueKind::Flag ? std::string() : option->as<std::string>();
    }
    return parsed;
}

std::uint32_t parse_number(std::string_view text, std::uint32_t min, std::uint32_t max,
                           std::string_view what) {
    if (const std::string problem = number_problem(text, min, max); !problem.empty())
        throw UsageError(std::string(what) + ": " + problem);
    std::uint32_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

Frame parse_frame(std::string_view text) {
    if (const auto frame = read_frame(text)) return *frame;
    throw UsageError("--frame: " + frame_problem(text));
}

// The codes index the tables unchecked: parity must be 0 to 4, stop_bits 0 to 2, and data_bits a
// single digit. {7, 2, 2} gives "7E2".
std::string frame_text(const Frame& f) {
    static constexpr const char* kStops[] = {"1", "1.5", "2"};
    return std::string(1, static_cast<char>('0' + f.data_bits)) + "NOEMS"[f.parity] + kStops[f.stop_bits];
}

}  // namespace vakor::cli
