/*
 * Exercises the bot client's command line parser and its password encoding as plain functions,
 * without sockets or a second process. The parser cases hand parseBotOptions a list of arguments
 * with a fresh BotOptions and error string, check the returned bool, then look at the filled
 * fields or the error text. The last case checks the byte form of the join password.
 */
#include "tools/bot_client/bot_options.h"

#include <gtest/gtest.h>

TEST(BotOptions, readsEveryFlag) {
    BotOptions options;
    std::string error;
    // The list starts at the first flag, without a program name. --peer-threads and --quiet take
    // no value, so the parser must not swallow the word after them.
    ASSERT_TRUE(parseBotOptions({"--host",
                                 "10.0.0.2",
                                 "--port",
                                 "47801",
                                 "--password",
                                 "X",
                                 "--bots",
                                 "8",
                                 "--move-rate",
                                 "30",
                                 "--fire-rate",
                                 "0.5",
                                 "--respawn-delay",
                                 "250",
                                 "--duration",
                                 "60",
                                 "--drain",
                                 "3000",
                                 "--join-timeout",
                                 "4000",
                                 "--join-budget",
                                 "9000",
                                 "--first-local-port",
                                 "48000",
                                 "--peer-threads",
                                 "--quiet"},
                                options, error))
        << error;
    EXPECT_EQ(options.host, "10.0.0.2");
    EXPECT_EQ(options.port, 47801);
    EXPECT_TRUE(options.hasPassword);
    EXPECT_EQ(options.password, "X");
    EXPECT_EQ(options.bots, 8);
    EXPECT_EQ(options.moveRate, 30.0);
    EXPECT_EQ(options.fireRate, 0.5);
    EXPECT_EQ(options.respawnDelayMs, 250);
    EXPECT_EQ(options.durationS, 60.0);
    EXPECT_EQ(options.drainMs, 3000);
    EXPECT_EQ(options.joinTimeoutMs, 4000);
    EXPECT_EQ(options.joinBudgetMs, 9000);
    EXPECT_EQ(options.firstLocalPort, 48000);
    EXPECT_TRUE(options.peerThreads);
    EXPECT_TRUE(options.quiet);
    EXPECT_FALSE(options.help);
}

TEST(BotOptions, timingIsResponsiveUnlessPartsIsAskedFor) {
    // The last row repeats the flag: the later value wins, so parts followed by responsive ends as
    // Responsive.
    const std::pair<std::vector<std::string>, TimingProfile> cases[] = {
        {{}, TimingProfile::Responsive},
        {{"--timing", "parts"}, TimingProfile::Parts},
        {{"--timing", "responsive"}, TimingProfile::Responsive},
        {{"--timing", "parts", "--timing", "responsive"}, TimingProfile::Responsive},
    };
    for (const auto& [arguments, timing] : cases) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        BotOptions options;
        std::string error;
        ASSERT_TRUE(parseBotOptions(arguments, options, error)) << error;
        EXPECT_EQ(options.timing, timing);
    }
    EXPECT_NE(botUsageText().find("--timing T"), std::string::npos);
    EXPECT_NE(botUsageText().find("(responsive)"), std::string::npos);
}

TEST(BotOptions, refusesBadCommandLines) {
    // The port rows sit just outside 1 to 65535 or carry trailing text; nan is refused although
    // standard number conversions accept it, and Parts because the names are case-sensitive. Eight
    // bots with a local port each from 65530 would need 65537, past the last port.
    const std::vector<std::vector<std::string>> bad = {
        {"--bogus"},
        {"--port"},
        {"--port", "0"},
        {"--port", "65536"},
        {"--port", "12x"},
        {"--bots", "0"},
        {"--bots", "-3"},
        {"--move-rate", "nan"},
        {"--move-rate", "-1"},
        {"--duration", "0"},
        {"--duration", "1e9"},
        {"--host", ""},
        {"--join-budget", "999"},
        {"--bots", "8", "--first-local-port", "65530"},
        {"--timing"},
        {"--timing", "fast"},
        {"--timing", "Parts"},
    };
    for (const auto& arguments : bad) {
        BotOptions options;
        std::string error;
        SCOPED_TRACE(arguments.front());
        EXPECT_FALSE(parseBotOptions(arguments, options, error));
        EXPECT_FALSE(error.empty());
    }
    BotOptions options;
    std::string error;
    // Asking for help is a successful parse reported through the flag. hasPassword stays false
    // without --password, which keeps "no password" apart from an empty one.
    EXPECT_TRUE(parseBotOptions({"-h"}, options, error));
    EXPECT_TRUE(options.help);
    EXPECT_FALSE(options.hasPassword);
}

TEST(BotOptions, joinPasswordIsTheServersStoredForm) {
    // The zero byte is part of the password, so even an empty text gives one byte.
    EXPECT_EQ(joinPasswordBytes("X"), (std::vector<std::uint8_t>{'X', 0}));
    EXPECT_EQ(joinPasswordBytes(""), (std::vector<std::uint8_t>{0}));
    // Cut to 19 characters plus the zero byte: index 18 holds the 19th letter, s, and index 19 the
    // terminator.
    auto longOne = joinPasswordBytes("abcdefghijklmnopqrstuvwxy");  // 25 characters
    ASSERT_EQ(longOne.size(), 20u);
    EXPECT_EQ(longOne[18], 's');
    EXPECT_EQ(longOne[19], 0);
}
