#include "server/operations/server_options.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "game/game_test_support.h"
#include "game/server_config.h"
#include "server/operations/empty_match_watch.h"
#include "server/operations/operations_config.h"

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
    for (const char* option : {"--config", "--status", "--help", "--version"}) {
        EXPECT_NE(usage.find(option), std::string::npos) << option;
    }
    EXPECT_EQ(usage.find('\n'), std::string::npos);
}

TEST(OperationsConfig, readsStatusAndShutdownWhenEmptyBesideTheGameSettings) {
    TempFile file(
        "<server><map>canyon</map><port>47800</port><status>0.0.0.0:8080</status>"
        "<shutdownWhenEmpty> true </shutdownWhenEmpty></server>");
    OperationsConfig config;
    std::string error;
    ASSERT_TRUE(readOperationsConfig(file.name(), config, error)) << error;
    ASSERT_TRUE(config.status.has_value());
    EXPECT_EQ(config.status->host, "0.0.0.0");
    EXPECT_EQ(config.status->port, 8080);
    EXPECT_TRUE(config.shutdownWhenEmpty);
}

TEST(OperationsConfig, absentElementsAndUnreadableFilesLeaveEverythingOff) {
    for (const std::string contents : {"<server><map>canyon</map></server>", "<server", ""}) {
        SCOPED_TRACE(contents);
        TempFile file(contents);
        OperationsConfig config;
        std::string error;
        EXPECT_TRUE(readOperationsConfig(file.name(), config, error));
        EXPECT_FALSE(config.status.has_value());
        EXPECT_FALSE(config.shutdownWhenEmpty);
    }
    OperationsConfig config;
    std::string error;
    EXPECT_TRUE(readOperationsConfig("no_such_dir/config.xml", config, error));
    EXPECT_FALSE(config.status.has_value());
}

// The server reads its file once: both readers take their settings from the one document, and
// a file refused by its size is no more than defaults to either.
TEST(OperationsConfig, theGameAndTheOperationsReadOneDocument) {
    std::optional<ConfigDocument> document;
    {
        TempFile file("<server><map>canyon</map><port>47800</port><status>8080</status></server>");
        document.emplace(file.name());
    }  // the file is gone; the document stays
    OperationsConfig config;
    std::string error;
    ASSERT_TRUE(readOperationsConfig(*document, config, error)) << error;
    ASSERT_TRUE(config.status.has_value());
    EXPECT_EQ(config.status->port, 8080);
    std::ostringstream err;
    const ServerConfig game = readServerConfig(*document, err);
    EXPECT_EQ(game.mapName, "canyon");
    EXPECT_EQ(game.port, 47800);
    EXPECT_EQ(err.str(), "");

    TempFile large("<server><status>8080</status>" + std::string(MaxConfigFileSize, ' ') +
                   "</server>");
    const ConfigDocument refused(large.name());
    OperationsConfig defaults;
    EXPECT_TRUE(readOperationsConfig(refused, defaults, error));
    EXPECT_FALSE(defaults.status.has_value());
    EXPECT_EQ(readServerConfig(refused, err).port, 0);
    EXPECT_EQ(err.str(), "Could not open configuration file: " + large.name() + " (larger than " +
                             std::to_string(MaxConfigFileSize) + " bytes)\n");
}

TEST(OperationsConfig, unusableValuesAreRefusedWithTheElementNamed) {
    const std::pair<std::string, std::string> cases[] = {
        {"<server><status>none</status></server>", "<status>"},
        {"<server><status/></server>", "<status>"},
        {"<server><shutdownWhenEmpty>yes</shutdownWhenEmpty></server>", "<shutdownWhenEmpty>"},
        {"<server><timing>fast</timing></server>", "<timing> is responsive or parts, not 'fast'"},
        {"<server><timing>Responsive</timing></server>", "not 'Responsive'"},
        {"<server><timing/></server>", "<timing> is responsive or parts, not ''"},
        {"<server><timing>parts</timing><timing>part</timing></server>", "not 'part'"},
    };
    for (const auto& [contents, element] : cases) {
        SCOPED_TRACE(contents);
        TempFile file(contents);
        OperationsConfig config;
        std::string error;
        EXPECT_FALSE(readOperationsConfig(file.name(), config, error));
        EXPECT_NE(error.find(element), std::string::npos) << error;
    }
}

TEST(OperationsConfig, timingIsReadWhenGivenAndPartsWithoutIt) {
    const std::pair<std::string, TimingProfile> cases[] = {
        {"<server><map>canyon</map><port>47800</port></server>", TimingProfile::Parts},
        {"<server><timing>responsive</timing></server>", TimingProfile::Responsive},
        {"<server><timing> parts </timing></server>", TimingProfile::Parts},
        {"<server><timing>parts</timing><timing>responsive</timing></server>",
         TimingProfile::Responsive},
        {"<server><settings><timing>responsive</timing></settings></server>", TimingProfile::Parts},
        {"<server", TimingProfile::Parts},  // the game reports the broken file
    };
    for (const auto& [contents, timing] : cases) {
        SCOPED_TRACE(contents);
        TempFile file(contents);
        OperationsConfig config;
        std::string error;
        EXPECT_TRUE(readOperationsConfig(file.name(), config, error)) << error;
        EXPECT_EQ(config.timing, timing);
    }
}

TEST(EmptyMatchWatch, firesOnlyOnceAMatchThatHadPlayersHasNone) {
    EmptyMatchWatch watch;
    EXPECT_FALSE(watch.emptied(0));  // waiting for the first player
    EXPECT_FALSE(watch.emptied(0));
    EXPECT_FALSE(watch.emptied(2));
    EXPECT_FALSE(watch.emptied(1));
    EXPECT_TRUE(watch.emptied(0));
}

}  // namespace
