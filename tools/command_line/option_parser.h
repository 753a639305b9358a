#pragma once
// The command line of the match server and of every program in tools/: long options that take
// the next argument as their value (`--port 47800`), flags that take none (`--quiet`, `-q`), and
// numbers checked against a range. A program declares its options on one OptionParser, each with
// its own words for a good value, and reads its arguments in one call. What the options mean
// together (one that is required, two that clash) stays with the program.

#include <charconv>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// The exit status of a program whose command line it cannot use.
inline constexpr int UsageStatus = 2;

// How a parser words the three ways an argument is refused. `{name}` stands for the option as
// written, `{value}` for the value given to it and `{expected}` for the option's words for a good
// value. The defaults read "unknown option --bogus", "--port needs a value: a port from 1 to
// 65535" and "--port 0: expected a port from 1 to 65535".
struct OptionWording {
    const char* unknownOption = "unknown option {name}";
    const char* missingValue = "{name} needs a value: {expected}";
    const char* badValue = "{name} {value}: expected {expected}";
};

// A whole number in decimal (no sign for an unsigned type, no blanks) or a finite real number,
// from `low` to `high`. `value` is left alone unless it succeeds.
template <typename Number>
bool readNumber(std::string_view text, Number low, Number high, Number& value) {
    static_assert(std::is_arithmetic_v<Number> && !std::is_same_v<Number, bool>);
    Number read{};
    const char* end = text.data() + text.size();
    const auto [stop, failure] = std::from_chars(text.data(), end, read);
    if (failure != std::errc() || stop != end || read < low || read > high) {
        return false;
    }
    if constexpr (std::is_floating_point_v<Number>) {
        if (!std::isfinite(read)) {
            return false;
        }
    }
    value = read;
    return true;
}

class OptionParser {
public:
    // Takes one option's value; false when the text is not a usable value.
    using ValueReader = std::function<bool(const std::string& text)>;

    explicit OptionParser(OptionWording wording = {});

    // A flag without a value, under each of its names: sets `target`.
    void flag(std::initializer_list<const char*> names, bool& target);
    // `--help` and `-h`.
    void help(bool& target) { flag({"--help", "-h"}, target); }

    // An option that takes the next argument, whatever it is, as its value. `expected` says what
    // a good value is, for the refusals.
    void option(const std::string& name, const std::string& expected, ValueReader read);

    // A number from `low` to `high` (see readNumber).
    template <typename Number>
    void number(const std::string& name, const std::string& expected, Number& target, Number low,
                Number high) {
        option(name, expected, [&target, low, high](const std::string& text) {
            return readNumber(text, low, high, target);
        });
    }

    // Takes the arguments in order, so that a later one wins over an earlier one. False with a
    // one-line reason in `error` for the first argument it cannot use; those before it have
    // been taken.
    bool parse(const std::vector<std::string>& arguments, std::string& error) const;

private:
    struct Valued {
        std::string expected;
        ValueReader read;
    };

    OptionWording wording_;
    std::map<std::string, bool*> flags_;
    std::map<std::string, Valued> options_;
};

// The arguments after the program's name.
std::vector<std::string> commandLineArguments(int argc, const char* const* argv);

// Writes "PROGRAM: ERROR" to standard error, followed by `usageLine` on a line of its own or,
// without one, by " (try --help)"; returns UsageStatus for main to return.
int refuseCommandLine(const std::string& program, const std::string& error,
                      const std::string& usageLine = {});
