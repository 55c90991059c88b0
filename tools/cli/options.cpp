/*
 * Splits the command line into positional arguments, an option map and a help flag, and converts
 * single texts to numbers and line settings. parse_arguments checks option names but keeps their
 * values as text, leaving conversion to parse_number and parse_frame. Input that these parsers
 * reject ends in a UsageError whose message quotes the offending option or text. frame_text goes
 * the other way, from a Frame back to its short form.
 */
#include "options.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace vakor::cli {

// A flag that was given yields an empty string, while an option that was not given yields nullopt.
std::optional<std::string> Arguments::value(std::string_view name) const {
    const auto it = options.find(name);
    if (it == options.end()) return std::nullopt;
    return it->second;
}

Arguments parse_arguments(const std::vector<std::string>& args, const std::vector<OptionDef>& known) {
    Arguments parsed;
    bool options_done = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // The size test comes first, so arg[1] is read only when it exists; a lone "-" is
        // therefore positional.
        if (options_done || arg.size() < 2 || arg[0] != '-' || (arg[1] != '-' && arg != "-h")) {
            parsed.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            parsed.help = true;
            continue;
        }
        const std::size_t equals = arg.find('=');
        // The first '=' splits the argument: "--baud=9600" has it at index 6, so the name is the 4
        // characters from index 2, and later '=' signs stay in the value.
        const std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
        const auto option =
            std::find_if(known.begin(), known.end(), [&](const OptionDef& o) { return o.name == name; });
        if (option == known.end()) throw UsageError("unknown option '--" + name + "'");
        if (!option->takes_value) {
            if (equals != std::string::npos) throw UsageError("option '--" + name + "' takes no value");
            parsed.options[name] = "";
        } else if (equals != std::string::npos) {
            parsed.options[name] = arg.substr(equals + 1);
        } else if (i + 1 < args.size()) {
            // The next argument is consumed whatever it looks like, even "--" or another option's
            // name; a repeated option keeps its last value.
            parsed.options[name] = args[++i];
        } else {
            throw UsageError("option '--" + name + "' needs a value");
        }
    }
    return parsed;
}

std::uint32_t parse_number(std::string_view text, std::uint32_t min, std::uint32_t max,
                           std::string_view what) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Parsing into 64 bits lets 4294967296 be compared with max before the cast could wrap it to
    // 0. The end check rejects trailing text such as "12x".
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value < min ||
        value > max) {
        throw UsageError(std::string(what) + ": '" + std::string(text) + "' is not a number from " +
                         std::to_string(min) + " to " + std::to_string(max));
    }
    return static_cast<std::uint32_t>(value);
}

Frame parse_frame(std::string_view text) {
    const auto fail = [&]() -> Frame {
        throw UsageError("--frame: '" + std::string(text) +
                         "' is not a frame such as 8N1 (data bits 5-8, parity N/O/E/M/S, stop bits 1/1.5/2)");
    };
    if (text.size() < 3 || text[0] < '5' || text[0] > '8') return fail();
    Frame frame;
    frame.data_bits = static_cast<std::uint8_t>(text[0] - '0');
    constexpr std::string_view kParities = "NOEMS";
    // The position in kParities is the parity code, so 'e' becomes 'E' and gives 2.
    const std::size_t parity =
        kParities.find(static_cast<char>(std::toupper(static_cast<unsigned char>(text[1]))));
    if (parity == std::string_view::npos) return fail();
    frame.parity = static_cast<std::uint8_t>(parity);
    const std::string_view stop = text.substr(2);
    if (stop == "1") {
        frame.stop_bits = 0;
    } else if (stop == "1.5") {
        frame.stop_bits = 1;
    } else if (stop == "2") {
        frame.stop_bits = 2;
    } else {
        return fail();
    }
    return frame;
}

// The codes index the tables unchecked: parity must be 0 to 4, stop_bits 0 to 2, and data_bits a
// single digit. {7, 2, 2} gives "7E2".
std::string frame_text(const Frame& f) {
    static constexpr const char* kStops[] = {"1", "1.5", "2"};
    return std::string(1, static_cast<char>('0' + f.data_bits)) + "NOEMS"[f.parity] + kStops[f.stop_bits];
}

}  // namespace vakor::cli
