/*
 * Runs the proxy's command line parser over one full set of options and over a list of command
 * lines it must refuse. Options without a direction set both links, while those starting with --up
 * or --down set one and take precedence regardless of their position. A refusal returns false and
 * leaves a message in the error string.
 */
#include "tools/impairment_proxy/proxy_options.h"

#include <gtest/gtest.h>

TEST(ProxyOptions, readsBothDirectionsAndLetsOneDirectionWinWhereverItStands) {
    ProxyOptions options;
    std::string error;
    // --down-loss stands before --loss and --up-delay-ms after --delay-ms, so both orders are
    // covered. Applying the options simply from left to right would let --loss overwrite the 0.5
    // already set for the down link.
    ASSERT_TRUE(parseProxyOptions({"--listen",
                                   "47900",
                                   "--down-loss",
                                   "0.5",
                                   "--server",
                                   "localhost:47800",
                                   "--loss",
                                   "0.2",
                                   "--dup",
                                   "0.05",
                                   "--delay-ms",
                                   "25",
                                   "--jitter-ms",
                                   "10",
                                   "--reorder",
                                   "0.1",
                                   "--reorder-ms",
                                   "80",
                                   "--up-delay-ms",
                                   "5",
                                   "--seed",
                                   "99",
                                   "--stats",
                                   "2.5",
                                   "--max-clients",
                                   "16",
                                   "--idle-timeout",
                                   "30",
                                   "--rewrite-join-port"},
                                  options, error))
        << error;
    EXPECT_EQ(options.listenPort, 47900);
    EXPECT_EQ(options.serverPort, 47800);
    // In memory the bytes are 7F 00 00 01, which a little-endian host reads as this number.
    EXPECT_EQ(options.serverAddress, 0x0100007Fu);  // 127.0.0.1 in network order
    // The text holds the numeric address, not the name localhost given on the command line.
    EXPECT_EQ(options.serverText, "127.0.0.1:47800");
    EXPECT_EQ(options.up.lossRate, 0.2);
    EXPECT_EQ(options.down.lossRate, 0.5);
    EXPECT_EQ(options.up.delayMs, 5u);
    EXPECT_EQ(options.down.delayMs, 25u);
    // No option for one direction was given for these four, so both links must carry the shared
    // values.
    for (const LinkImpairment* link : {&options.up, &options.down}) {
        EXPECT_EQ(link->duplicateRate, 0.05);
        EXPECT_EQ(link->jitterMs, 10u);
        EXPECT_EQ(link->reorderRate, 0.1);
        EXPECT_EQ(link->reorderMs, 80u);
    }
    EXPECT_EQ(options.seed, 99u);
    EXPECT_EQ(options.statsEveryS, 2.5);
    EXPECT_EQ(options.maxClients, 16);
    EXPECT_EQ(options.idleTimeoutS, 30.0);
    EXPECT_TRUE(options.rewriteJoinPort);
    EXPECT_FALSE(options.help);
}

TEST(ProxyOptions, refusesBadCommandLinesAndServersOffThisHost) {
    const std::vector<std::string> server = {"--listen", "47900", "--server", "127.0.0.1:47800"};
    // Adds to a command line that has both required options, so a refusal can only come from what
    // was added.
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> all = server;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    // The first two lack a required option. Among the server cases are addresses off this host, a
    // missing port and an address with a trailing letter; a listening port equal to the server's
    // is refused too.
    const std::vector<std::vector<std::string>> bad = {
        {"--server", "127.0.0.1:47800"},
        {"--listen", "47900"},
        {"--listen", "47900", "--server", "10.0.0.1:47800"},
        {"--listen", "47900", "--server", "example.org:47800"},
        {"--listen", "47900", "--server", "127.0.0.1"},
        {"--listen", "47900", "--server", "127.0.0.256:47800"},
        {"--listen", "47900", "--server", "127.0.0.1x:47800"},
        {"--listen", "47800", "--server", "127.0.0.1:47800"},
        {"--listen", "0", "--server", "127.0.0.1:47800"},
        with({"--loss", "1.5"}),
        with({"--up-dup", "-0.1"}),
        with({"--down-reorder", "nan"}),
        with({"--delay-ms", "60001"}),
        with({"--jitter-ms"}),
        with({"--seed", "-1"}),
        with({"--max-clients", "0"}),
        with({"--bogus"}),
    };
    for (const auto& arguments : bad) {
        // Options and error are new for each case, so a message left by an earlier one cannot
        // satisfy the check below.
        ProxyOptions options;
        std::string error;
        std::string joined;
        for (const std::string& argument : arguments) joined += argument + " ";
        SCOPED_TRACE(joined);
        EXPECT_FALSE(parseProxyOptions(arguments, options, error));
        EXPECT_FALSE(error.empty());
    }
    ProxyOptions options;
    std::string error;
    // Asking for help is accepted on its own, without the otherwise required --listen and
    // --server.
    EXPECT_TRUE(parseProxyOptions({"--help"}, options, error));
    EXPECT_TRUE(options.help);
}
