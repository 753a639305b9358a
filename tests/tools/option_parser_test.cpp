/*
 * Runs the command-line parser against one fixed set of options and checks both what it stores and
 * what it says when it refuses. The tests of single command lines go through parse(), which builds
 * a parser whose options write straight into a Taken, so a case can compare the whole struct with
 * its defaults plus the expected changes. The last two tests check the helpers around the parser:
 * the one that turns argc and argv into arguments, and the one that reports a refusal.
 */
#include "tools/command_line/option_parser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Arguments = std::vector<std::string>;

// What a command line leaves behind, with the defaults of the parser below.
struct Taken {
    bool quiet = false;
    bool help = false;
    int count = 1;
    double rate = 1.0;
    std::uint16_t port = 47800;
    // Not zero, so that the case "--seed 0" shows a real write and not a default left alone; the
    // rate of 1.0 does the same for "--rate 0".
    std::uint64_t seed = 1;
    std::string name = "default";

    // Compares every member, so a case also fails when an option it did not mention has changed.
    // The rates used, such as 2.5 and 10, are exact in binary, which makes plain equality good
    // enough.
    bool operator==(const Taken&) const = default;
};

// GoogleTest finds this by argument-dependent lookup when a comparison fails, so it has to stay in
// the same namespace as Taken.
void PrintTo(const Taken& taken, std::ostream* out) {
    *out << "quiet " << taken.quiet << " help " << taken.help << " count " << taken.count
         << " rate " << taken.rate << " port " << taken.port << " seed " << taken.seed << " name '"
         << taken.name << "'";
}

// The options are bound to the caller's struct, so values taken before a refusal remain in it. An
// empty wording leaves the parser's standard sentences in force.
bool parse(const Arguments& arguments, Taken& taken, std::string& error,
           OptionWording wording = {}) {
    OptionParser parser(wording);
    parser.flag({"--quiet", "-q"}, taken.quiet);
    parser.help(taken.help);
    parser.number("--count", "1 to 64", taken.count, 1, 64);
    parser.number("--rate", "0 to 10 per second", taken.rate, 0.0, 10.0);
    parser.number<std::uint16_t>("--port", "a port from 1 to 65535", taken.port, 1, 65535);
    parser.number<std::uint64_t>("--seed", "a whole number", taken.seed, 0, UINT64_MAX);
    // Returning true accepts the text whatever it is, so an empty name is a value like any other.
    parser.option("--name", "a name", [&](const std::string& text) {
        taken.name = text;
        return true;
    });
    return parser.parse(arguments, error);
}

// Lets a case state only how it differs from the defaults. The parameter is a plain function
// pointer, so the lambdas passed here cannot capture anything.
Taken with(void (*change)(Taken&)) {
    Taken taken;
    change(taken);
    return taken;
}

TEST(OptionParser, takesFlagsAndValuesInOrderSoThatTheLastOneWins) {
    struct Case {
        Arguments arguments;
        Taken taken;
    };
    // Both ends of a range belong to it: 64, 65535, 1e1 for the rate limit of 10 and the largest
    // 64-bit number are all taken, as is 0 for rate and seed.
    const Case cases[] = {
        {{}, {}},
        {{"--quiet"}, with([](Taken& t) { t.quiet = true; })},
        {{"-q", "-h"}, with([](Taken& t) { t.quiet = t.help = true; })},
        {{"--help", "--quiet"}, with([](Taken& t) { t.quiet = t.help = true; })},
        {{"--count", "5", "--count", "64"}, with([](Taken& t) { t.count = 64; })},
        {{"--rate", "2.5"}, with([](Taken& t) { t.rate = 2.5; })},
        {{"--rate", "1e1"}, with([](Taken& t) { t.rate = 10.0; })},
        {{"--rate", "0"}, with([](Taken& t) { t.rate = 0.0; })},
        {{"--port", "65535"}, with([](Taken& t) { t.port = 65535; })},
        {{"--seed", "18446744073709551615"}, with([](Taken& t) { t.seed = UINT64_MAX; })},
        {{"--seed", "0"}, with([](Taken& t) { t.seed = 0; })},
        // A value is the next argument as it stands, even when it looks like an option.
        {{"--name", "--quiet"}, with([](Taken& t) { t.name = "--quiet"; })},
        {{"--name", ""}, with([](Taken& t) { t.name = ""; })},
        {{"--name", "a b", "-q"}, with([](Taken& t) {
             t.name = "a b";
             t.quiet = true;
         })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        // A new target and error for each case, so that nothing stored by one case can make the
        // next one pass.
        Taken taken;
        std::string error;
        EXPECT_TRUE(parse(c.arguments, taken, error)) << error;
        EXPECT_EQ(taken, c.taken);
        EXPECT_EQ(error, "");
    }
}

TEST(OptionParser, refusesTheFirstArgumentItCannotUseAndSaysWhy) {
    // Numbers must fill the whole argument: a plus sign, a leading space or a trailing letter is
    // refused. Values just past a type's range, such as 65536 for the port or -1 for the seed,
    // must not wrap round into an accepted one. The nan case matters because nan compares false
    // with both limits, so a test for "below or above" alone would let it through.
    const std::pair<Arguments, std::string> cases[] = {
        {{"--bogus"}, "unknown option --bogus"},
        {{"stray"}, "unknown option stray"},
        {{"-x", "--count", "3"}, "unknown option -x"},
        {{"--count=5"}, "unknown option --count=5"},  // only `--name VALUE`
        {{"--quiet=1"}, "unknown option --quiet=1"},
        {{"--count"}, "--count needs a value: 1 to 64"},
        {{"-q", "--name"}, "--name needs a value: a name"},
        {{"--count", "0"}, "--count 0: expected 1 to 64"},
        {{"--count", "65"}, "--count 65: expected 1 to 64"},
        {{"--count", "-1"}, "--count -1: expected 1 to 64"},
        {{"--count", "+5"}, "--count +5: expected 1 to 64"},
        {{"--count", " 5"}, "--count  5: expected 1 to 64"},
        {{"--count", "5x"}, "--count 5x: expected 1 to 64"},
        {{"--count", "5.0"}, "--count 5.0: expected 1 to 64"},
        {{"--count", ""}, "--count : expected 1 to 64"},
        {{"--count", "99999999999999999999"}, "--count 99999999999999999999: expected 1 to 64"},
        {{"--rate", "nan"}, "--rate nan: expected 0 to 10 per second"},
        {{"--rate", "inf"}, "--rate inf: expected 0 to 10 per second"},
        {{"--rate", "1e400"}, "--rate 1e400: expected 0 to 10 per second"},
        {{"--rate", "10.5"}, "--rate 10.5: expected 0 to 10 per second"},
        {{"--rate", "-0.1"}, "--rate -0.1: expected 0 to 10 per second"},
        {{"--port", "0"}, "--port 0: expected a port from 1 to 65535"},
        {{"--port", "65536"}, "--port 65536: expected a port from 1 to 65535"},
        {{"--seed", "-1"}, "--seed -1: expected a whole number"},
        {{"--seed", "18446744073709551616"},
         "--seed 18446744073709551616: expected a whole number"},
        // The value is written into the wording as it stands, never read as a placeholder.
        {{"--count", "{expected}"}, "--count {expected}: expected 1 to 64"},
        {{"{name}"}, "unknown option {name}"},
    };
    for (const auto& [arguments, reason] : cases) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        Taken taken;
        std::string error;
        EXPECT_FALSE(parse(arguments, taken, error));
        EXPECT_EQ(error, reason);
    }
}

// Traces one line through the parser: count becomes 3, rate becomes 2, then 99 is refused. Count
// keeps its 3, the later nan is never reported, and -q is not applied, so quiet stays false.
TEST(OptionParser, aRefusedValueLeavesTheTargetAsItWasAndStopsTheRest) {
    Taken taken;
    std::string error;
    EXPECT_FALSE(parse({"--count", "3", "--rate", "2", "--count", "99", "--rate", "nan", "-q"},
                       taken, error));
    EXPECT_EQ(error, "--count 99: expected 1 to 64");
    EXPECT_EQ(taken, with([](Taken& t) {
                  t.count = 3;
                  t.rate = 2.0;
              }));
}

TEST(OptionParser, aProgramMayWordItsRefusalsItsOwnWay) {
    // The sentences are, in order, for an unknown option, a missing value and a refused value. One
    // may leave a placeholder out, as the second does with {expected}.
    const OptionWording quoted = {"unknown option '{name}'", "option {name} needs a value",
                                  "option {name} needs {expected}, not '{value}'"};
    const std::pair<Arguments, std::string> cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"--count"}, "option --count needs a value"},
        {{"--count", "0"}, "option --count needs 1 to 64, not '0'"},
    };
    for (const auto& [arguments, reason] : cases) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        Taken taken;
        std::string error;
        EXPECT_FALSE(parse(arguments, taken, error, quoted));
        EXPECT_EQ(error, reason);
    }
}

TEST(OptionParser, theArgumentsAreThoseAfterTheProgramsName) {
    // With an argc of 0 there is not even a program name to skip, and the result must still be
    // empty.
    const char* none[] = {nullptr};
    EXPECT_EQ(commandLineArguments(0, none), Arguments{});
    const char* alone[] = {"bot_client", nullptr};
    EXPECT_EQ(commandLineArguments(1, alone), Arguments{});
    const char* two[] = {"bot_client", "--bots", "8", nullptr};
    EXPECT_EQ(commandLineArguments(3, two), (Arguments{"--bots", "8"}));
}

TEST(OptionParser, aRefusedCommandLineIsOneLineOnStandardErrorAndStatusTwo) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(refuseCommandLine("bot_client", "unknown option --bogus"), UsageStatus);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "bot_client: unknown option --bogus (try --help)\n");
    // Reading the captured text ended the first capture, so the second call needs its own.
    testing::internal::CaptureStderr();
    // The literal 2 pins the exit status itself, where the call above only compares it with the
    // constant. A third argument replaces the "try --help" hint and goes on a line of its own.
    EXPECT_EQ(refuseCommandLine("match_server", "unknown option 'x'", "usage: match_server [-h]"),
              2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "match_server: unknown option 'x'\nusage: match_server [-h]\n");
}

}  // namespace
