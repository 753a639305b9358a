/*
 * Writes small XML files and checks what readServerConfig, readOperationsConfig and
 * rereadSecurityKeys make of them. The game reader is lenient: it keeps defaults and writes one
 * line to the given stream when the file cannot be used. The operations reader returns false with
 * a message for an unusable value, but true with defaults for a file that is missing, broken or
 * too large, since the game reader reports those. Both accept a path or an already loaded
 * ConfigDocument. Rereading keys works on a SecurityConfig that already holds the paths, and
 * changes both keys or neither.
 */
#include "server/configuration/config_reader.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "game/game_test_support.h"

namespace {

// One file and the settings expected of it. The name also becomes the test's name, so it must be
// unique and made of letters and digits.
struct ConfigCase {
    std::string name;
    std::string xml;
    std::string mapName;
    std::uint16_t port;

    // GoogleTest finds this by argument lookup when it prints a parameter, so a failing case shows
    // its name instead of a dump of the struct.
    friend void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }
};

// The game reader never refuses a port. It keeps the low 16 bits, so 70000 gives 70000 - 65536 =
// 4464 and -1 gives 65535; text without a number gives 0, and 123abc gives 123. When an element is
// repeated the last one wins, even if it is empty: the port 9 followed by an empty port ends as 0.
std::vector<ConfigCase> configCases() {
    // In the case with declared entities, character 115 is s, so m is mesa and n is mesa followed
    // by an exclamation mark. The references to 65 and hex 42 add A and B, the lt reference adds a
    // less-than sign, and the CDATA part stays the literal text of a reference to m. In the port,
    // character 52 is the digit 4, which joins the 2 to make 42.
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

// The fixture holds nothing, because each test gets all it needs from GetParam.
class ConfigReading : public testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigReading, takesMapAndPortFromTheServerElement) {
    const ConfigCase& c = GetParam();
    // The XML declaration must be the very first thing in a file, so it goes before the case's
    // text and the cases must not bring their own.
    TempFile file("<?xml version=\"1.0\"?>\n" + c.xml);
    std::ostringstream err;
    const ServerConfig config = readServerConfig(file.name().c_str(), err);
    EXPECT_EQ(config.mapName, c.mapName);
    EXPECT_EQ(config.port, c.port);
    // Odd values are taken without a word: the error line is for files that cannot be used, not
    // for values.
    EXPECT_EQ(err.str(), "");
}

// The lambda's argument wraps the case together with its index, hence param.param.
INSTANTIATE_TEST_SUITE_P(Files, ConfigReading, testing::ValuesIn(configCases()),
                         [](const auto& param) { return param.param.name; });

// A file of exactly `size` bytes holding a good configuration, padded with empty elements.
std::string paddedConfig(std::size_t size) {
    // The opening takes 43 bytes and the closing tag 9, so the size asked for must be at least 52;
    // below that the unsigned subtraction further down would wrap round.
    std::string xml = "<server><map>canyon</map><port>47800</port>";
    const std::string end = "</server>";
    // Each empty element takes 4 bytes and is added only while the closing tag still fits after
    // it.
    while (xml.size() + 4 + end.size() <= size) {
        xml += "<a/>";
    }
    // At most 3 bytes are left for blanks. For 262144 bytes, 65523 elements fill the 262092 bytes
    // between exactly and no blank is needed; one byte more needs one blank.
    xml.append(size - xml.size() - end.size(), ' ');
    return xml + end;
}

// `references` references to a declared entity of `entitySize` letters, in <map>.
std::string manyReferences(std::size_t entitySize, int references) {
    // The entity's text stands in the file once and each reference costs 3 bytes, so the file
    // stays small while its expanded text grows with the product of the two arguments.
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
    // The limit is put into the expected text from the constant, so these messages follow it when
    // it changes.
    const std::string tooLarge = "(larger than " + std::to_string(MaxConfigFileSize) + " bytes)";
    const std::string expands = "(its text, entity references replaced, is larger than " +
                                std::to_string(MaxConfigFileSize) + " bytes)";
    // A refused case must leave the defaults, so its map name is empty here.
    struct Case {
        const char* name;
        std::string xml;
        std::string refusal;  // empty: read, with map canyon or the expected text
        std::string mapName;
    };
    // The first two cases lie on either side of the size limit. The third file is about 200000
    // bytes and passes the size check, but its text would be 50000 * 50000 = 2.5 billion letters,
    // so only the bound on expansion can refuse it. The last has as many references but expands to
    // just 50000 letters, which shows that the size of the text counts and not the number of
    // references.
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
            // The reason follows the file name on the same line, and nothing else is written.
            EXPECT_EQ(err.str(),
                      "Could not open configuration file: " + file.name() + " " + c.refusal + "\n");
            // Both files name a port of 47800, so the 0 shows that nothing is kept from a refused
            // file.
            EXPECT_EQ(config.mapName, "");
            EXPECT_EQ(config.port, 0);
        }
    }
}

// Nothing outside the file is loaded: neither an external entity nor an external DTD.
TEST(ConfigReadingBounds, externalEntitiesAndDtdsAreNotLoaded) {
    TempFile secret("leaked");
    TempFile dtd("<!ENTITY fromDtd \"leaked\">");
    // One entity points at a file directly, and the other is declared only in the DTD file.
    // Loading either file would put "leaked" into the map name.
    TempFile file("<!DOCTYPE server SYSTEM \"" + dtd.name() + "\" [<!ENTITY outside SYSTEM \"" +
                  secret.name() + "\">]><server><map>[&outside;&fromDtd;]</map></server>");
    std::ostringstream err;
    const ServerConfig config = readServerConfig(file.name().c_str(), err);
    // The brackets prove that the element was read and that both references gave nothing. Had the
    // map been skipped altogether, the name would be empty.
    EXPECT_EQ(config.mapName, "[]");
    EXPECT_EQ(err.str(), "");
}

TEST(ConfigReadingFailure, missingFileWritesTheErrorLineAndKeepsDefaults) {
    std::ostringstream err;
    // The game reader gives no cause for a missing file, only this one line; the configuration
    // check is what adds a second line with the reason.
    const ServerConfig config = readServerConfig("config.xml.missing", err);
    EXPECT_EQ(err.str(), "Could not open configuration file: config.xml.missing\n");
    EXPECT_EQ(config.mapName, "");
    EXPECT_EQ(config.port, 0);
}

TEST(ConfigReadingFailure, malformedFileWritesTheErrorLineAndKeepsDefaults) {
    // Only the closing server tag is missing. The map and port before it are complete, yet neither
    // is taken: a file is used as a whole or not at all.
    TempFile file("<server><map>canyon</map><port>47800</port>");
    std::ostringstream err;
    const ServerConfig config = readServerConfig(file.name().c_str(), err);
    EXPECT_EQ(err.str(), "Could not open configuration file: " + file.name() + "\n");
    EXPECT_EQ(config.mapName, "");
    EXPECT_EQ(config.port, 0);
}

TEST(OperationsConfig, readsStatusAndShutdownWhenEmptyBesideTheGameSettings) {
    // The blanks around true and 60 are trimmed before the values are read.
    TempFile file(
        "<server><map>canyon</map><port>47800</port><status>0.0.0.0:8080</status>"
        "<shutdownWhenEmpty> true </shutdownWhenEmpty>"
        "<allocatedEmptyTimeout> 60 </allocatedEmptyTimeout></server>");
    OperationsConfig config;
    std::string error;
    // An assertion, as the status is read through an optional below; the reader's message is
    // printed if it refuses.
    ASSERT_TRUE(readOperationsConfig(file.name(), config, error)) << error;
    ASSERT_TRUE(config.status.has_value());
    EXPECT_EQ(config.status->host, "0.0.0.0");
    EXPECT_EQ(config.status->port, 8080);
    EXPECT_TRUE(config.shutdownWhenEmpty);
    EXPECT_EQ(config.allocatedEmptyTimeoutS, 60u);
}

TEST(OperationsConfig, absentElementsAndUnreadableFilesLeaveEverythingOff) {
    // The list holds plain character pointers, so each pass builds its own string. The second text
    // breaks off inside a tag and the third is an empty file.
    for (const std::string contents : {"<server><map>canyon</map></server>", "<server", ""}) {
        SCOPED_TRACE(contents);
        TempFile file(contents);
        OperationsConfig config;
        std::string error;
        // A file that cannot be parsed still counts as a success here. If both readers reported
        // it, the same fault would be told twice.
        EXPECT_TRUE(readOperationsConfig(file.name(), config, error));
        EXPECT_FALSE(config.status.has_value());
        EXPECT_FALSE(config.shutdownWhenEmpty);
        EXPECT_FALSE(config.allocatedEmptyTimeoutS.has_value());
    }
    OperationsConfig config;
    std::string error;
    EXPECT_TRUE(readOperationsConfig("no_such_dir/config.xml", config, error));
    EXPECT_FALSE(config.status.has_value());
}

// The server reads its file once: both readers take their settings from the one document, and
// a file refused by its size is no more than defaults to either.
TEST(OperationsConfig, theGameAndTheOperationsReadOneDocument) {
    // An optional lets the document be built inside the block and outlive the file it was read
    // from.
    std::optional<ConfigDocument> document;
    {
        TempFile file("<server><map>canyon</map><port>47800</port><status>8080</status></server>");
        document.emplace(file.name());
    }  // the file is gone; the document stays
    OperationsConfig config;
    std::string error;
    // Had the reader gone back to the path, it would find no file and leave the status unset, so a
    // status of 8080 can only come from the loaded document.
    ASSERT_TRUE(readOperationsConfig(*document, config, error)) << error;
    // A port alone is enough for the status element; an address before it, as in the test above,
    // may be left out.
    ASSERT_TRUE(config.status.has_value());
    EXPECT_EQ(config.status->port, 8080);
    std::ostringstream err;
    const ServerConfig game = readServerConfig(*document, err);
    EXPECT_EQ(game.mapName, "canyon");
    EXPECT_EQ(game.port, 47800);
    EXPECT_EQ(err.str(), "");

    // The blanks alone reach the limit and the tags take the file over it, so its status element
    // must not be seen.
    TempFile large("<server><status>8080</status>" + std::string(MaxConfigFileSize, ' ') +
                   "</server>");
    const ConfigDocument refused(large.name());
    OperationsConfig defaults;
    EXPECT_TRUE(readOperationsConfig(refused, defaults, error));
    EXPECT_FALSE(defaults.status.has_value());
    // The stream was empty until now, so the exact comparison below also shows that the line is
    // written once, by the game reader and not by the operations reader.
    EXPECT_EQ(readServerConfig(refused, err).port, 0);
    EXPECT_EQ(err.str(), "Could not open configuration file: " + large.name() + " (larger than " +
                             std::to_string(MaxConfigFileSize) + " bytes)\n");
}

TEST(OperationsConfig, unusableValuesAreRefusedWithTheElementNamed) {
    // The second string is only a part of the message, so the wording around it may change. Values
    // are matched by case, so Responsive is refused. A bad value is refused even after a good one,
    // as with parts followed by part. The timeout is tried just outside its range of 1 to 86400,
    // with 0 and 86401, and a unit as in 1m is not taken.
    const std::pair<std::string, std::string> cases[] = {
        {"<server><status>none</status></server>", "<status>"},
        {"<server><status/></server>", "<status>"},
        {"<server><shutdownWhenEmpty>yes</shutdownWhenEmpty></server>", "<shutdownWhenEmpty>"},
        {"<server><timing>fast</timing></server>", "<timing> is responsive or parts, not 'fast'"},
        {"<server><timing>Responsive</timing></server>", "not 'Responsive'"},
        {"<server><timing/></server>", "<timing> is responsive or parts, not ''"},
        {"<server><timing>parts</timing><timing>part</timing></server>", "not 'part'"},
        {"<server><allocatedEmptyTimeout>0</allocatedEmptyTimeout></server>",
         "<allocatedEmptyTimeout> is a number of seconds from 1 to 86400, not '0'"},
        {"<server><allocatedEmptyTimeout>86401</allocatedEmptyTimeout></server>", "'86401'"},
        {"<server><allocatedEmptyTimeout>1m</allocatedEmptyTimeout></server>", "'1m'"},
    };
    for (const auto& [contents, element] : cases) {
        SCOPED_TRACE(contents);
        TempFile file(contents);
        OperationsConfig config;
        std::string error;
        EXPECT_FALSE(readOperationsConfig(file.name(), config, error));
        // The whole message is printed when the expected part is not in it.
        EXPECT_NE(error.find(element), std::string::npos) << error;
    }
}

TEST(OperationsConfig, timingIsReadWhenGivenAndPartsWithoutIt) {
    // Parts is the value whenever the server element has no timing of its own, which covers one
    // nested inside settings. Blanks are trimmed, and of two timings the later one counts.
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

// Secure mode's element: key files read whole, the protocol id and the address checked, and
// every unusable value refused with the element named and nothing of a key file's bytes.
TEST(OperationsConfig, securityReadsItsKeysProtocolAndAddressOrRefusesWithTheElementNamed) {
    // The two keys are filled with different bytes, so a reader that swapped them would be caught.
    SecureKey key{};
    key.fill(0xab);
    SecureKey previous{};
    previous.fill(0x01);
    TempFile keyFile(keyToHex(key) + "\n");
    TempFile previousFile(keyToHex(previous) + "\n");
    TempFile badKeyFile("ABCDEF\n");
    // This one is 63 letters a and then a Z, so only its last character is wrong. The long run of
    // one letter is what the messages are searched for further down.
    TempFile secretLookingKeyFile(std::string(63, 'a') + "Z\n");
    const std::string k = "<key>" + keyFile.name() + "</key>";
    // The blanks around the path check that it is trimmed before the file is opened.
    const std::string p = "<previousKey> " + previousFile.name() + " </previousKey>";
    const std::string id = "<protocolId>77</protocolId>";
    auto security = [](const std::string& children) {
        return "<server><map>canyon</map><security>" + children + "</security></server>";
    };

    // What differs from case to case; the key and its path are the same in all of them and are
    // checked in the loop.
    struct Good {
        std::string children;
        std::uint64_t protocolId;
        bool previous;
        std::optional<PeerAddress> address;
    };
    const Good goods[] = {
        {k + id, 77, false, std::nullopt},
        {k + p + id, 77, true, std::nullopt},
        {k + "<protocolId> 18446744073709551615 </protocolId>", UINT64_MAX, false, std::nullopt},
        {id + k + "<address>127.0.0.1:47800</address>", 77, false,
         PeerAddress{htonl(0x7f000001), 47800}},
        {k + id + "<address>10.1.2.3:1</address><address>10.1.2.3:65535</address>", 77, false,
         PeerAddress{htonl(0x0a010203), 65535}},
        {k + id + "<other>x</other>", 77, false, std::nullopt},
    };
    for (const Good& good : goods) {
        SCOPED_TRACE(good.children);
        TempFile file(security(good.children));
        OperationsConfig config;
        std::string error;
        ASSERT_TRUE(readOperationsConfig(file.name(), config, error)) << error;
        ASSERT_TRUE(config.security.has_value());
        EXPECT_EQ(config.security->key, key);
        // The path is kept beside the key because a reload opens the file again.
        EXPECT_EQ(config.security->keyPath, keyFile.name());
        EXPECT_EQ(config.security->protocolId, good.protocolId);
        EXPECT_EQ(config.security->previousKey.has_value(), good.previous);
        // The previous key is looked into only when the case has one, as reading an empty optional
        // is undefined.
        if (good.previous) {
            EXPECT_EQ(*config.security->previousKey, previous);
        }
        EXPECT_EQ(config.security->address, good.address);
    }

    // The protocol id is refused one past the largest 64-bit number, below zero, in hex and when
    // empty. An address needs four numbers and a port from 1 to 65535 with nothing after it, so a
    // host name is refused as well. A previous key that cannot be read refuses the file even
    // though the current key is good.
    const std::pair<std::string, std::string> bads[] = {
        {id, "<security> needs <key>"},
        {"<key/>" + id, "<security> <key> needs the path of a key file"},
        {"<key>no_such_dir/key</key>" + id, "<security> <key> cannot be used: no_such_dir/key: "},
        {"<key>" + badKeyFile.name() + "</key>" + id, "<security> <key> cannot be used: "},
        {"<key>" + secretLookingKeyFile.name() + "</key>" + id,
         "it holds a character that is not a lower-case hex digit"},
        {k + id + "<previousKey>no_such_dir/old</previousKey>",
         "<security> <previousKey> cannot be used: no_such_dir/old"},
        {k, "<security> needs <protocolId>"},
        {k + "<protocolId>-1</protocolId>", "<security> <protocolId> is a number from 0 to"},
        {k + "<protocolId>18446744073709551616</protocolId>", "not '18446744073709551616'"},
        {k + "<protocolId>0x10</protocolId>", "not '0x10'"},
        {k + "<protocolId/>", "not ''"},
        {k + id + "<address>127.0.0.1</address>", "<security> <address> needs A.B.C.D:PORT"},
        {k + id + "<address>127.0.0.1:0</address>", "not '127.0.0.1:0'"},
        {k + id + "<address>127.0.0.1:65536</address>", "not '127.0.0.1:65536'"},
        {k + id + "<address>localhost:47800</address>", "not 'localhost:47800'"},
        {k + id + "<address>127.0.0.1:47800x</address>", "not '127.0.0.1:47800x'"},
        {k + id + "<address/>", "<security> <address> needs"},
    };
    for (const auto& [children, message] : bads) {
        SCOPED_TRACE(children);
        TempFile file(security(children));
        OperationsConfig config;
        std::string error;
        EXPECT_FALSE(readOperationsConfig(file.name(), config, error));
        EXPECT_NE(error.find(message), std::string::npos) << error;
        // Checked on every message, though only the key file with the 63 letters could put this
        // text there.
        EXPECT_EQ(error.find(std::string(63, 'a')), std::string::npos) << error;
    }

    // Without the element there is no secure mode; a <security> nested deeper is passed over.
    for (const std::string& contents :
         {std::string("<server><map>canyon</map></server>"),
          "<server><settings><security>" + k + id + "</security></settings></server>"}) {
        TempFile file(contents);
        OperationsConfig config;
        std::string error;
        EXPECT_TRUE(readOperationsConfig(file.name(), config, error)) << error;
        EXPECT_FALSE(config.security.has_value());
    }
}

// A reload takes both key files again, or neither: a file that cannot be read keeps the keys.
TEST(OperationsConfig, securityKeysAreReadAgainWholeOrNotAtAll) {
    SecureKey first{};
    first.fill(0x11);
    SecureKey second{};
    second.fill(0x22);
    // The process id keeps test runs side by side from writing over each other's key files.
    const std::string keyPath = testing::TempDir() + "reload_key_" + std::to_string(::getpid());
    const std::string previousPath = keyPath + "_previous";
    auto write = [](const std::string& path, const SecureKey& key) {
        // The stream is a temporary and closes at the end of the statement, so the key is on disk
        // before the next reread.
        std::ofstream(path, std::ios::trunc) << keyToHex(key) << "\n";
    };
    write(keyPath, first);
    SecurityConfig security;
    // Only the paths are set; the reread has to fill in the keys from the files they name.
    security.keyPath = keyPath;
    security.previousKeyPath = previousPath;
    std::string error;
    EXPECT_FALSE(rereadSecurityKeys(security, error));  // no previous key file yet
    EXPECT_NE(error.find("<previousKey>"), std::string::npos) << error;
    // The first key file was readable, but its key is not taken while the previous one is missing.
    EXPECT_EQ(security.key, SecureKey{});

    write(previousPath, second);
    ASSERT_TRUE(rereadSecurityKeys(security, error)) << error;
    EXPECT_EQ(security.key, first);
    EXPECT_EQ(security.previousKey, second);

    // The files now hold the two keys the other way round, so taking either of them would show in
    // the comparisons below.
    write(keyPath, second);
    write(previousPath, first);
    // Text after the line end makes the previous key file unusable while the current one stays
    // good.
    std::ofstream(previousPath, std::ios::app) << "more";
    EXPECT_FALSE(rereadSecurityKeys(security, error));
    EXPECT_EQ(security.key, first);  // the new key is not taken without the previous one
    EXPECT_EQ(security.previousKey, second);
    // These files were written by hand and not through TempFile, so they have to be removed here.
    std::remove(keyPath.c_str());
    std::remove(previousPath.c_str());
}

}  // namespace

namespace {

// <admin>: the token read from its file and trimmed, 127.0.0.1:8091 unless told otherwise, and
// each missing or unusable part refused by name, never showing the token.
TEST(OperationsConfig, adminReadsItsTokenBanFileAndAddressOrRefusesWithTheElementNamed) {
    // Trimmed, the token has 19 characters, and the other file's has 12; the reader takes 16 to
    // 1024.
    TempFile tokenFile("  a-token-of-20-chars \n");
    TempFile shortToken("short-secret\n");
    const std::string t = "<tokenFile>" + tokenFile.name() + "</tokenFile>";
    const std::string b = "<banFile> bans.txt </banFile>";
    auto admin = [](const std::string& children) {
        return "<server><map>canyon</map><admin>" + children + "</admin></server>";
    };
    {
        // Without an address element the default is used. The blanks around the ban file's name
        // must not end up in the path.
        TempFile file(admin(t + b));
        OperationsConfig config;
        std::string error;
        ASSERT_TRUE(readOperationsConfig(file.name(), config, error)) << error;
        ASSERT_TRUE(config.admin.has_value());
        EXPECT_EQ(config.admin->token, "a-token-of-20-chars");
        EXPECT_EQ(config.admin->banPath, "bans.txt");
        EXPECT_EQ(config.admin->address.text(), "127.0.0.1:8091");
    }
    {
        TempFile file(admin(b + t + "<address>9000</address>"));
        OperationsConfig config;
        std::string error;
        ASSERT_TRUE(readOperationsConfig(file.name(), config, error)) << error;
        EXPECT_EQ(config.admin->address.text(), "127.0.0.1:9000");
    }
    {
        TempFile file("<server><map>canyon</map></server>");
        OperationsConfig config;
        std::string error;
        ASSERT_TRUE(readOperationsConfig(file.name(), config, error)) << error;
        EXPECT_FALSE(config.admin.has_value());  // off unless configured
    }
    // Each case takes away or spoils one part and leaves the others good, so the message can only
    // be about that part. The last shows that port 0 is not taken for the admin address.
    const std::pair<std::string, std::string> refusals[] = {
        {b, "<admin> needs <tokenFile>"},
        {t, "<admin> needs <banFile>"},
        {"<tokenFile>no_such_dir/token</tokenFile>" + b, "<admin> <tokenFile> cannot be read"},
        {"<tokenFile>" + shortToken.name() + "</tokenFile>" + b,
         "<admin> <tokenFile> needs a token of 16 to 1024 characters"},
        {t + b + "<address>0.0.0.0:0</address>", "<admin> <address> needs ADDRESS:PORT"},
    };
    for (const auto& [children, reason] : refusals) {
        SCOPED_TRACE(children);
        TempFile file(admin(children));
        OperationsConfig config;
        std::string error;
        EXPECT_FALSE(readOperationsConfig(file.name(), config, error));
        EXPECT_NE(error.find(reason), std::string::npos) << error;
        // The refused token's text must not appear in the message; it is looked for in every case,
        // though only the one with the short token has read it.
        EXPECT_EQ(error.find("short-secret"), std::string::npos);
    }
}

}  // namespace
