/*
 * Turns a command line into a ServerOptions, and tells when a match that has had players is empty
 * again. parseServerOptions returns true with the options filled in, or false with the reason in
 * the error string. The tests run it over tables of argument lists without a program name, and
 * each row gets new options so that no value carries over from the row before.
 */
#include "server/operations/server_options.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "server/operations/empty_match_watch.h"

namespace {

using Arguments = std::vector<std::string>;

TEST(ServerOptions, withoutArgumentsReadsConfigXmlAndServesNoStatus) {
    ServerOptions options;
    std::string error;
    ASSERT_TRUE(parseServerOptions({}, options, error));
    EXPECT_EQ(options.configPath, "config.xml");
    EXPECT_FALSE(options.status.has_value());
    EXPECT_FALSE(options.help);
    EXPECT_FALSE(options.version);
}

TEST(ServerOptions, acceptedCommandLines) {
    struct Case {
        // The arguments are the input and the other fields what must come out, with the defaults
        // written out for options a row does not give.
        Arguments arguments;
        std::string configPath;
        std::string statusHost;  // empty: no status
        int statusPort;
        bool help;
        bool version;
    };
    const Case cases[] = {
        {{"--config", "other.xml"}, "other.xml", "", 0, false, false},
        {{"--status", "8080"}, "config.xml", "127.0.0.1", 8080, false, false},
        {{"--status", "0.0.0.0:9100"}, "config.xml", "0.0.0.0", 9100, false, false},
        {{"--status", "[::1]:9100"}, "config.xml", "::1", 9100, false, false},
        {{"--status", "localhost:65535"}, "config.xml", "localhost", 65535, false, false},
        {{"--help"}, "config.xml", "", 0, true, false},
        {{"-h"}, "config.xml", "", 0, true, false},
        {{"--version"}, "config.xml", "", 0, false, true},
        {{"--status", "1:2", "--status", "3"}, "config.xml", "127.0.0.1", 3, false, false},
        {{"--config", "a.xml", "--status", "8080", "--config", "b.xml"},
         "b.xml",
         "127.0.0.1",
         8080,
         false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        ServerOptions options;
        std::string error;
        ASSERT_TRUE(parseServerOptions(c.arguments, options, error)) << error;
        EXPECT_EQ(options.configPath, c.configPath);
        EXPECT_EQ(options.status.has_value(), !c.statusHost.empty());
        // The check above already fails on a missing status; this guard keeps the test from
        // reading an empty optional.
        if (options.status) {
            EXPECT_EQ(options.status->host, c.statusHost);
            EXPECT_EQ(options.status->port, c.statusPort);
        }
        EXPECT_EQ(options.help, c.help);
        EXPECT_EQ(options.version, c.version);
    }
}

TEST(ServerOptions, refusedCommandLinesSayWhatIsWrong) {
    struct Case {
        Arguments arguments;
        std::string errorPart;
    };
    // The status port runs from 1 to 65535, so 0 and 65536 lie just outside, although the
    // configuration's own port may be 0. A missing value and an empty one get different words, and
    // 80x shows that trailing characters are not ignored.
    const Case cases[] = {
        {{"--verbose"}, "unknown option '--verbose'"},
        {{"config.xml"}, "unknown option 'config.xml'"},
        {{"--config"}, "--config needs a value"},
        {{"--config", ""}, "--config needs a file name"},
        {{"--status"}, "--status needs a value"},
        {{"--status", "0"}, "not '0'"},
        {{"--status", "65536"}, "not '65536'"},
        {{"--status", "http"}, "not 'http'"},
        {{"--status", ":8080"}, "not ':8080'"},
        {{"--status", "127.0.0.1:"}, "not '127.0.0.1:'"},
        {{"--status", "127.0.0.1:80x"}, "not '127.0.0.1:80x'"},
        {{"--status", "-1"}, "not '-1'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        ServerOptions options;
        std::string error;
        EXPECT_FALSE(parseServerOptions(c.arguments, options, error));
        EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
    }
}

TEST(ServerOptions, usageLineNamesEveryOption) {
    const std::string usage = serverUsageLine("match_server");
    // The list is written by hand, so a new option is not covered until it is added here.
    for (const char* option : {"--config", "--status", "--check-config", "--log-format",
                               "--match-id", "--help", "--version"}) {
        EXPECT_NE(usage.find(option), std::string::npos) << option;
    }
    // This rules out a line break at the end too, so whoever prints the usage must end the line.
    EXPECT_EQ(usage.find('\n'), std::string::npos);
}

TEST(ServerOptions, checkConfigLogFormatAndMatchId) {
    ServerOptions options;
    std::string error;
    ASSERT_TRUE(parseServerOptions({}, options, error));
    EXPECT_FALSE(options.checkConfig);
    EXPECT_FALSE(options.logFormat.has_value());
    EXPECT_EQ(options.matchId, "");
    // --check-config takes no value, so the --config behind it must still be read as an option.
    ASSERT_TRUE(parseServerOptions({"--check-config", "--config", "x.xml", "--log-format", "json",
                                    "--match-id", "eu-1.match_07"},
                                   options, error))
        << error;
    EXPECT_TRUE(options.checkConfig);
    EXPECT_EQ(options.configPath, "x.xml");
    EXPECT_EQ(options.logFormat, LogFormat::Json);
    EXPECT_EQ(options.matchId, "eu-1.match_07");
    // The same object held Json from the call before, so Console shows that a later parse replaces
    // it.
    ASSERT_TRUE(parseServerOptions({"--log-format", "console"}, options, error)) << error;
    EXPECT_EQ(options.logFormat, LogFormat::Console);

    // The format names are case sensitive. An id of 65 letters is one too long, and an empty one
    // is refused when given, although leaving the option out leaves the id empty.
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"--log-format", "JSON"}, "--log-format needs console or json, not 'JSON'"},
        {{"--log-format"}, "--log-format needs a value"},
        {{"--match-id", ""}, "not ''"},
        {{"--match-id", "a b"}, "not 'a b'"},
        {{"--match-id", "\"quoted\""}, "not '\"quoted\"'"},
        {{"--match-id", std::string(65, 'a')}, "--match-id needs 1 to 64 letters"},
    };
    for (const auto& [arguments, part] : refused) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        ServerOptions refusedOptions;
        EXPECT_FALSE(parseServerOptions(arguments, refusedOptions, error));
        EXPECT_NE(error.find(part), std::string::npos) << error;
    }
}

TEST(EmptyMatchWatch, firesOnlyOnceAMatchThatHadPlayersHasNone) {
    // The watch has to remember that it saw a player: the counts 0, 0, 2, 1, 0 give true for the
    // last one alone, since the first two zeros come before anyone joined.
    EmptyMatchWatch watch;
    EXPECT_FALSE(watch.emptied(0));  // waiting for the first player
    EXPECT_FALSE(watch.emptied(0));
    EXPECT_FALSE(watch.emptied(2));
    EXPECT_FALSE(watch.emptied(1));
    EXPECT_TRUE(watch.emptied(0));
}

}  // namespace
