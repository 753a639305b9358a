#include "server/configuration/config_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "game/game_test_support.h"

namespace {

struct ConfigCase {
    std::string name;
    std::string xml;
    std::string mapName;
    std::uint16_t port;

    friend void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<ConfigCase> configCases() {
    return {
        {"MapAndPort", "<server><map>canyon</map><port>47800</port></server>", "canyon", 47800},
        {"PortKeepsLow16Bits", "<server><port>70000</port></server>", "", 4464},
        {"NegativePortWrapsTo16Bits", "<server><port>-1</port></server>", "", 65535},
        {"LaterElementsOverwriteEarlier",
         "<server><map>first</map><port>1</port><map>second</map><port>2</port></server>", "second",
         2},
        {"EmptyElementsReadAsEmptyAndZero",
         "<server><map>canyon</map><port>9</port><map/><port></port></server>", "", 0},
        {"NonNumericPortIsZero", "<server><port>http</port></server>", "", 0},
        {"NumberFollowedByTextKeepsTheNumber", "<server><port>123abc</port></server>", "", 123},
        {"OtherRootKeepsDefaults", "<config><map>canyon</map><port>5</port></config>", "", 0},
        {"DeeperNestingIsIgnored",
         "<server><settings><map>inner</map><port>5</port></settings><map>top</map></server>",
         "top", 0},
        {"EntityTextIsSubstituted", "<server><map>a&amp;b</map></server>", "a&b", 0},
        {"DeclaredEntitiesCharacterReferencesAndCdataAreJoined",
         "<!DOCTYPE server [<!ENTITY m \"me&#115;a\"><!ENTITY n \"&m;!\">]>"
         "<server><map>&n;-&#65;&#x42;&lt;<![CDATA[&m;]]></map><port>&#52;2</port></server>",
         "mesa!-AB<&m;", 42},
        {"CommentsBesideRootAreSkipped",
         "<!-- before --><server><map>canyon</map></server><!-- after -->", "canyon", 0},
    };
}

class ConfigReading : public testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigReading, takesMapAndPortFromTheServerElement) {
    const ConfigCase& c = GetParam();
    TempFile file("<?xml version=\"1.0\"?>\n" + c.xml);
    std::ostringstream err;
    const ServerConfig config = readServerConfig(file.name().c_str(), err);
    EXPECT_EQ(config.mapName, c.mapName);
    EXPECT_EQ(config.port, c.port);
    EXPECT_EQ(err.str(), "");
}

INSTANTIATE_TEST_SUITE_P(Files, ConfigReading, testing::ValuesIn(configCases()),
                         [](const auto& param) { return param.param.name; });

// A file of exactly `size` bytes holding a good configuration, padded with empty elements.
std::string paddedConfig(std::size_t size) {
    std::string xml = "<server><map>canyon</map><port>47800</port>";
    const std::string end = "</server>";
    while (xml.size() + 4 + end.size() <= size) {
        xml += "<a/>";
    }
    xml.append(size - xml.size() - end.size(), ' ');
    return xml + end;
}

// `references` references to a declared entity of `entitySize` letters, in <map>.
std::string manyReferences(std::size_t entitySize, int references) {
    std::string xml = "<!DOCTYPE server [<!ENTITY e \"" + std::string(entitySize, 'x') +
                      "\">]>\n<server><port>47800</port><map>";
    for (int i = 0; i < references; ++i) {
        xml += "&e;";
    }
    return xml + "</map></server>";
}

// Files no configuration resembles are refused with the reason on the error line, before their
// text is built; what stays within the bounds is read. The refused ones would otherwise take
// minutes and gigabytes.
TEST(ConfigReadingBounds, filesTooLargeOrExpandingTooFarAreRefusedAndTheRestRead) {
    const std::string tooLarge = "(larger than " + std::to_string(MaxConfigFileSize) + " bytes)";
    const std::string expands = "(its text, entity references replaced, is larger than " +
                                std::to_string(MaxConfigFileSize) + " bytes)";
    struct Case {
        const char* name;
        std::string xml;
        std::string refusal;  // empty: read, with map canyon or the expected text
        std::string mapName;
    };
    const Case cases[] = {
        {"at the size limit", paddedConfig(MaxConfigFileSize), "", "canyon"},
        {"a byte over the size limit", paddedConfig(MaxConfigFileSize + 1), tooLarge, ""},
        {"50000 references to a 50000-letter entity", manyReferences(50000, 50000), expands, ""},
        {"50000 references to a one-letter entity", manyReferences(1, 50000), "",
         std::string(50000, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFile file(c.xml);
        std::ostringstream err;
        const ServerConfig config = readServerConfig(file.name().c_str(), err);
        if (c.refusal.empty()) {
            EXPECT_EQ(err.str(), "");
            EXPECT_EQ(config.mapName, c.mapName);
            EXPECT_EQ(config.port, 47800);
        } else {
            EXPECT_EQ(err.str(),
                      "Could not open configuration file: " + file.name() + " " + c.refusal + "\n");
            EXPECT_EQ(config.mapName, "");
            EXPECT_EQ(config.port, 0);
        }
    }
}

// Nothing outside the file is loaded: neither an external entity nor an external DTD.
TEST(ConfigReadingBounds, externalEntitiesAndDtdsAreNotLoaded) {
    TempFile secret("leaked");
    TempFile dtd("<!ENTITY fromDtd \"leaked\">");
    TempFile file("<!DOCTYPE server SYSTEM \"" + dtd.name() + "\" [<!ENTITY outside SYSTEM \"" +
                  secret.name() + "\">]><server><map>[&outside;&fromDtd;]</map></server>");
    std::ostringstream err;
    const ServerConfig config = readServerConfig(file.name().c_str(), err);
    EXPECT_EQ(config.mapName, "[]");
    EXPECT_EQ(err.str(), "");
}

TEST(ConfigReadingFailure, missingFileWritesTheErrorLineAndKeepsDefaults) {
    std::ostringstream err;
    const ServerConfig config = readServerConfig("config.xml.missing", err);
    EXPECT_EQ(err.str(), "Could not open configuration file: config.xml.missing\n");
    EXPECT_EQ(config.mapName, "");
    EXPECT_EQ(config.port, 0);
}

TEST(ConfigReadingFailure, malformedFileWritesTheErrorLineAndKeepsDefaults) {
    TempFile file("<server><map>canyon</map><port>47800</port>");
    std::ostringstream err;
    const ServerConfig config = readServerConfig(file.name().c_str(), err);
    EXPECT_EQ(err.str(), "Could not open configuration file: " + file.name() + "\n");
    EXPECT_EQ(config.mapName, "");
    EXPECT_EQ(config.port, 0);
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

}  // namespace
