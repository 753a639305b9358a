/*
 * Checks how readServerConfig turns an XML file into a map name and port, and what it reports when
 * it cannot. Parameterised cases write their XML to a temporary file, read it back and expect an
 * empty error stream; two separate tests cover a missing and a malformed file. The error stream is
 * passed in, so its exact text can be compared.
 */
#include "game/server_config.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "game/game_test_support.h"

namespace {

struct ConfigCase {
    std::string name;
    std::string xml;
    std::string mapName;
    std::uint16_t port;

    friend void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }
};

// Ports keep their low 16 bits: 70000 - 65536 = 4464, and -1 becomes 65535. A later empty element
// still overwrites, turning canyon into an empty name and 9 into 0. A different root element is
// not an error, it just leaves the defaults.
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
        {"CommentsBesideRootAreSkipped",
         "<!-- before --><server><map>canyon</map></server><!-- after -->", "canyon", 0},
    };
}

class ConfigReading : public testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigReading, takesMapAndPortFromTheServerElement) {
    const ConfigCase& c = GetParam();
    // The XML declaration must open the file, so it is put before the case's text, leading comment
    // included.
    TempFile file("<?xml version=\"1.0\"?>\n" + c.xml);
    std::ostringstream err;
    const ServerConfig config = readServerConfig(file.name().c_str(), err);
    EXPECT_EQ(config.mapName, c.mapName);
    EXPECT_EQ(config.port, c.port);
    EXPECT_EQ(err.str(), "");
}

INSTANTIATE_TEST_SUITE_P(Files, ConfigReading, testing::ValuesIn(configCases()),
                         [](const auto& param) { return param.param.name; });

// Relies on no file of this name in the working directory.
TEST(ConfigReadingFailure, missingFileWritesTheErrorLineAndKeepsDefaults) {
    std::ostringstream err;
    const ServerConfig config = readServerConfig("config.xml.missing", err);
    EXPECT_EQ(err.str(), "Could not open configuration file: config.xml.missing\n");
    EXPECT_EQ(config.mapName, "");
    EXPECT_EQ(config.port, 0);
}

TEST(ConfigReadingFailure, malformedFileWritesTheErrorLineAndKeepsDefaults) {
    // The closing server tag is left out. Map and port are complete by then, yet neither is kept:
    // a file that fails to parse yields defaults, with the same error line as one that cannot be
    // opened.
    TempFile file("<server><map>canyon</map><port>47800</port>");
    std::ostringstream err;
    const ServerConfig config = readServerConfig(file.name().c_str(), err);
    EXPECT_EQ(err.str(), "Could not open configuration file: " + file.name() + "\n");
    EXPECT_EQ(config.mapName, "");
    EXPECT_EQ(config.port, 0);
}

}  // namespace
