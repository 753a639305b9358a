/*
 * Runs configuration files through ConfigDocument and checkConfiguration and compares the complete
 * lists of error or warning lines, then the settings the result carries. Each XML text is written
 * to a TempFile, loaded as a document and checked; because the messages name the file, the
 * expected lines hold the word FILE until named() puts the real name in. Refused documents come
 * first, then usable ones with their warnings, then the nested admin and security elements. Key
 * and token files named inside a configuration are TempFiles too, and must still exist when the
 * check runs.
 */
#include "server/configuration/config_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game/game_test_support.h"

namespace {

using Lines = std::vector<std::string>;

// `lines` with every "FILE" replaced by the file's name.
Lines named(Lines lines, const std::string& file) {
    // The list came in by value, so the table of cases keeps its FILE words and only this copy is
    // changed.
    for (std::string& line : lines) {
        // The search resumes after the inserted name, not at its start, so a file name that itself
        // contains FILE is not replaced again without end. With the name /tmp/x, "FILE: is empty"
        // becomes "/tmp/x: is empty" and the next search starts at position 6.
        for (std::size_t at = line.find("FILE"); at != std::string::npos;
             at = line.find("FILE", at + file.size())) {
            line.replace(at, 4, file);
        }
    }
    return lines;
}

// Every document the server cannot use is refused with lines that name the file, the element and
// the value; the server exits with ConfigRefusedStatus on them and never starts.
TEST(ConfigCheck, documentsTheServerCannotUseAreRefusedWithTheProblemNamed) {
    // The errors are compared as a whole list in order, so an extra line, a missing line or a
    // changed word fails the case.
    struct Case {
        const char* name;
        std::string xml;
        Lines errors;
    };
    // Some of these values are ones readServerConfig would take in its own way: 70000 keeps its
    // low 16 bits and becomes 70000 - 65536 = 4464, and 123abc reads as 123. The check refuses
    // them instead. Upper limits are tried one step too far, with 65536, 3601 and 1001, and the
    // password has 20 characters against at most 19. The oversized text is 8 + 262144 + 9 = 262161
    // bytes, with 262144 the limit its messages print.
    const Case cases[] = {
        {"empty file", "", {"Could not open configuration file: FILE", "FILE: is empty"}},
        {"blanks only", "  \n\t\n", {"Could not open configuration file: FILE", "FILE: is empty"}},
        {"broken XML",
         "<server><map>canyon</map>\n<port>47800</port>",
         {"Could not open configuration file: FILE",
          "FILE: is not well-formed XML: line 2: Premature end of data in tag server line 1"}},
        {"mismatched tags",
         "<server><map>canyon</mpa></server>",
         {"Could not open configuration file: FILE",
          "FILE: is not well-formed XML: line 1: Opening and ending tag mismatch: map line 1 and "
          "mpa"}},
        {"too large",
         "<server>" + std::string(MaxConfigFileSize, ' ') + "</server>",
         {"Could not open configuration file: FILE (larger than 262144 bytes)",
          "FILE: is larger than 262144 bytes"}},
        {"another root",
         "<config><port>1</port></config>",
         {"FILE: the root element is <config>, not <server>"}},
        {"port above 65535",
         "<server><port>70000</port></server>",
         {"FILE: <port> is a number from 0 to 65535, not '70000'"}},
        {"negative port",
         "<server><port>-5</port></server>",
         {"FILE: <port> is a number from 0 to 65535, not '-5'"}},
        {"port of letters",
         "<server><port>abc</port></server>",
         {"FILE: <port> is a number from 0 to 65535, not 'abc'"}},
        {"number and letters",
         "<server><port>123abc</port></server>",
         {"FILE: <port> is a number from 0 to 65535, not '123abc'"}},
        {"empty port",
         "<server><map>m</map><port/></server>",
         {"FILE: <port> is a number from 0 to 65535, not ''"}},
        {"a later bad port",
         "<server><port>1</port><port>65536</port></server>",
         {"FILE: <port> is a number from 0 to 65535, not '65536'"}},
        {"unknown timing",
         "<server><port>1</port><timing>fast</timing></server>",
         {"FILE: <timing> is responsive or parts, not 'fast'"}},
        {"drain in words",
         "<server><port>1</port><drainSeconds>ten</drainSeconds></server>",
         {"FILE: <drainSeconds> is a whole number from 0 to 3600, not 'ten'"}},
        {"drain too long",
         "<server><port>1</port><drainSeconds>3601</drainSeconds></server>",
         {"FILE: <drainSeconds> is a whole number from 0 to 3600, not '3601'"}},
        {"relay tick in words",
         "<server><port>1</port><relayTickHz>sixty</relayTickHz></server>",
         {"FILE: <relayTickHz> is a whole number from 0 to 1000, not 'sixty'"}},
        {"relay tick too fast",
         "<server><port>1</port><relayTickHz>1001</relayTickHz></server>",
         {"FILE: <relayTickHz> is a whole number from 0 to 1000, not '1001'"}},
        {"negative relay tick",
         "<server><port>1</port><relayTickHz>-60</relayTickHz></server>",
         {"FILE: <relayTickHz> is a whole number from 0 to 1000, not '-60'"}},
        {"unknown log",
         "<server><port>1</port><log>syslog</log></server>",
         {"FILE: <log> is console or json, not 'syslog'"}},
        {"password too long",
         "<server><port>1</port><password>twenty characters!!!</password></server>",
         {"FILE: <password> is at most 19 characters, not 20"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh file for each case, kept until the end of the pass because its name is needed
        // again for the expected lines.
        TempFile file(c.xml);
        // The document is a temporary that ends with this statement, so the result is read after
        // the document is gone.
        const ConfigCheck check = checkConfiguration(ConfigDocument(file.name()));
        EXPECT_FALSE(check.usable());
        EXPECT_EQ(check.errors, named(c.errors, file.name()));
        // A refused document brings no warnings along, not even the one whose root element is
        // wrong.
        EXPECT_EQ(check.warnings, Lines{});
    }
    // A missing file needs its own step, since TempFile would create one. The path is relative, so
    // the directory the tests run in must not hold a no_such_dir.
    const ConfigCheck missing = checkConfiguration(ConfigDocument("no_such_dir/config.xml"));
    EXPECT_EQ(missing.errors, (Lines{"Could not open configuration file: no_such_dir/config.xml",
                                     "no_such_dir/config.xml: cannot be read: No such file or "
                                     "directory"}));
    // Pins the exit status as a number, so changing the constant fails here instead of passing
    // unnoticed.
    EXPECT_EQ(ConfigRefusedStatus, 2);
}

// What the server can use starts it: unknown elements are warned about and passed over, and the
// values are those the readers take.
TEST(ConfigCheck, usableDocumentsStartWithAWarningForEachElementTheServerDoesNotRead) {
    // There is no field for the map because the loop expects canyon of every case; a new case has
    // to name that map too.
    struct Case {
        const char* name;
        std::string xml;
        std::uint16_t port;
        Lines warnings;
    };
    // The last port wins: with 0 and then 65535 both ends of the range pass and 65535 is kept,
    // while no port at all gives 0. Element names are matched by case, so Port is unknown beside
    // port and its 2 does not replace the 1. Only the outer settings element is warned about, not
    // the x inside it.
    const Case cases[] = {
        {"the shipped file", "<server><map>canyon</map><port>47800</port></server>", 47800, {}},
        {"blanks around the port",
         "<server><map>canyon</map><port> 47800\n</port></server>",
         47800,
         {}},
        {"lowest and highest",
         "<server><map>canyon</map><port>0</port><port>65535</port></server>",
         65535,
         {}},
        {"no port at all", "<server><map>canyon</map></server>", 0, {}},
        {"comments and a declaration",
         "<?xml version=\"1.0\"?><!-- c --><server><!-- c --><map>canyon</map><port>1</port>"
         "</server>",
         1,
         {}},
        {"a typo",
         "<server><map>canyon</map><port>1</port><tming>parts</tming></server>",
         1,
         {"FILE: warning: <tming> is not an element the server reads; passed over"}},
        {"two unknown, deeper ones not looked at",
         "<server><settings><x/></settings><map>canyon</map><port>1</port><Port>2</Port></server>",
         1,
         {"FILE: warning: <settings> is not an element the server reads; passed over",
          "FILE: warning: <Port> is not an element the server reads; passed over"}},
        {"every element",
         "<server><map>canyon</map><port>1</port><status>8080</status>"
         "<shutdownWhenEmpty>false</shutdownWhenEmpty><timing>parts</timing>"
         "<password>secret</password><drainSeconds>30</drainSeconds><log>json</log>"
         "<relayTickHz> 60 </relayTickHz></server>",
         1,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFile file(c.xml);
        const ConfigCheck check = checkConfiguration(ConfigDocument(file.name()));
        // On failure the error lines are printed, which tells at once which element was refused.
        EXPECT_TRUE(check.usable()) << testing::PrintToString(check.errors);
        EXPECT_EQ(check.warnings, named(c.warnings, file.name()));
        EXPECT_EQ(check.game.mapName, "canyon");
        EXPECT_EQ(check.game.port, c.port);
    }

    // Index 7 is the "every element" case. Adding or moving a case before it shifts the index, and
    // the values expected below would then be looked for in the wrong document.
    TempFile every(cases[7].xml);
    const ConfigCheck check = checkConfiguration(ConfigDocument(every.name()));
    EXPECT_EQ(check.operations.password, "secret");
    EXPECT_EQ(check.operations.drainSeconds, 30);
    EXPECT_EQ(check.operations.log, LogFormat::Json);
    EXPECT_EQ(check.game.relayTickHz, 60);
    // This file leaves out every operations element but the password, so the lines below it show
    // the defaults.
    TempFile none("<server><map>canyon</map><password> </password></server>");
    const ConfigCheck defaults = checkConfiguration(ConfigDocument(none.name()));
    EXPECT_EQ(defaults.operations.password, std::nullopt);  // a blank password is none
    EXPECT_EQ(defaults.operations.drainSeconds, 0);
    EXPECT_EQ(defaults.operations.log, LogFormat::Console);
    EXPECT_EQ(defaults.game.relayTickHz, 0);  // each move relayed at once, as always
}

// The Agones and admin elements are read, so the check passes them without a word, and warns
// about a child of <admin> it does not read.
TEST(ConfigCheck, theAdminAndAgonesElementsAreKnownAndUnknownAdminChildrenWarnedAbout) {
    // The token has to be a usable one, or the check would refuse the file before the warning
    // could be seen. It has 29 characters, within the 16 to 1024 that the admin reader takes.
    TempFile token("an-admin-token-of-some-length\n");
    // The misspelt adress is the only child expected to be warned about. The test creates no
    // bans.txt, and the configuration counts as usable all the same.
    TempFile file("<server><map>canyon</map><port>47800</port>"
                  "<allocatedEmptyTimeout>60</allocatedEmptyTimeout><admin><tokenFile>" +
                  token.name() + "</tokenFile><banFile>bans.txt</banFile><adress>1</adress>" +
                  "</admin></server>");
    const ConfigCheck check = checkConfiguration(ConfigDocument(file.name()));
    EXPECT_TRUE(check.usable()) << testing::PrintToString(check.errors);
    // The warning names the parent and then the child, so the same unknown name at the top level
    // reads differently.
    EXPECT_EQ(check.warnings,
              Lines{file.name() +
                    ": warning: <admin> <adress> is not an element the server reads; passed over"});
    EXPECT_EQ(check.operations.allocatedEmptyTimeoutS, 60u);
    EXPECT_TRUE(check.operations.admin.has_value());
}

// The two names differ in one letter's case only: protocolId is read and protocolID is passed over
// with a warning, so the id stays 7 and does not become 8.
TEST(ConfigCheck, unknownChildrenOfSecurityAreWarnedAboutToo) {
    SecureKey key{};
    key.fill(0x5a);
    // The key is written as hex with a line end after it, the form the key reader takes.
    TempFile keyFile(keyToHex(key) + "\n");
    // The fixed port matters here: with it the security element needs no address, as the last step
    // shows by leaving the port out.
    TempFile file("<server><map>canyon</map><port>47800</port><security><key>" + keyFile.name() +
                  "</key><protocolId>7</protocolId><protocolID>8</protocolID></security></server>");
    const ConfigCheck check = checkConfiguration(ConfigDocument(file.name()));
    EXPECT_TRUE(check.usable()) << testing::PrintToString(check.errors);
    EXPECT_EQ(check.warnings,
              Lines{file.name() +
                    ": warning: <security> <protocolID> is not an element the server reads; "
                    "passed over"});
    // An assertion and not an expectation, because the next line reads through the optional.
    ASSERT_TRUE(check.operations.security.has_value());
    EXPECT_EQ(check.operations.security->protocolId, 7u);

    // Without a port element the port is 0, which leaves the choice to the system. The security
    // element is complete but for its address, so the address is the only thing refused.
    TempFile anyPort("<server><map>canyon</map><security><key>" + keyFile.name() +
                     "</key><protocolId>7</protocolId></security></server>");
    EXPECT_EQ(checkConfiguration(ConfigDocument(anyPort.name())).errors,
              Lines{anyPort.name() + ": <security> needs <address> when the server listens on a "
                                     "port the system picks"});
}

}  // namespace
