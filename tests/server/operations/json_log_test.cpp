/*
 * Compares the JSON match log with exact text, so a change in key order, spacing or line ends
 * fails here. One test sends events through a JsonMatchLog into a string stream and checks the
 * whole output at once. The others call the helpers for escaping, timestamps and match ids
 * directly. No test depends on another.
 */
#include "server/operations/json_log.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "game/game_test_support.h"

namespace {

// 2027-01-04T05:14:29.123Z
constexpr std::int64_t SomeMomentMs = 1'799'039'669'123;

TEST(JsonMatchLog, everyEventIsOneObjectWithTimeLevelMatchEventAndItsFields) {
    std::ostringstream out;
    // The clock is passed in and stands still, so all lines carry the same time and the expected
    // text can share one head.
    JsonMatchLog log(out, "m-1", [] { return SomeMomentMs; });
    log.serverStarted("can\"yon", 47800);
    log.playerJoined(0, playerAddress(0));
    log.playerRejoined(0, playerAddress(0));
    log.departureNotice(playerAddress(0));  // no event of its own
    log.playerLeft(0, playerAddress(0), LeaveReason::Banned, 2);
    log.playerKilled(1, 2);
    log.scoreChanged(2, -3);
    log.unhandledMessage(200, playerAddress(4));
    // Without an id the key is left out altogether, not written as null.
    log.unhandledMessage(std::nullopt, playerAddress(4));
    log.heldBack(playerAddress(4), 4995);
    // The fields follow the event's name in the order given, texts quoted and numbers bare. The
    // last text does not appear in the output.
    log.operationsEvent({LogLevel::Error,
                         "reload",
                         {textField("file", "config.xml"), numberField("players", 3)},
                         "ignored here"});
    log.serverStopped();
    const std::string head = R"({"time":"2027-01-04T05:14:29.123Z","level":)";
    EXPECT_EQ(
        out.str(),
        head +
            R"("info","match":"m-1","event":"server_start","map":"can\"yon","port":47800})"
            "\n" +
            head +
            R"("info","match":"m-1","event":"join","slot":0,"address":"127.0.0.1:50000"})"
            "\n" +
            head +
            R"("info","match":"m-1","event":"rejoin","slot":0,"address":"127.0.0.1:50000"})"
            "\n" +
            head +
            R"("info","match":"m-1","event":"leave","slot":0,"address":"127.0.0.1:50000",)"
            R"("reason":"banned","players":2})"
            "\n" +
            head +
            R"("info","match":"m-1","event":"kill","victim":1,"shooter":2})"
            "\n" +
            head +
            R"("info","match":"m-1","event":"score","slot":2,"score":-3})"
            "\n" +
            head +
            R"("warning","match":"m-1","event":"unhandled","id":200,"sender":"127.0.0.1:50004"})"
            "\n" +
            head +
            R"("warning","match":"m-1","event":"unhandled","sender":"127.0.0.1:50004"})"
            "\n" +
            head +
            R"("warning","match":"m-1","event":"held_back","sender":"127.0.0.1:50004","lines":4995})"
            "\n" +
            head +
            R"("error","match":"m-1","event":"reload","file":"config.xml","players":3})"
            "\n" +
            head +
            R"("info","match":"m-1","event":"server_stop"})"
            "\n");
}

TEST(JsonMatchLog, textsAreEscapedAndBytesThatAreNotUtf8Replaced) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", R"("plain")"},
        {"a\"b\\c/d", R"("a\"b\\c/d")"},
        {"tab\tnew\nline\rbell\x07" + std::string(1, '\0') + "\x7f",
         R"("tab\tnew\nline\rbell\u0007\u0000\u007f")"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xae",
         "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xae\""},
        {"\xff\xfe", R"("\ufffd\ufffd")"},
        {"\xc3", R"("\ufffd")"},                                // cut short
        {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // a surrogate
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
    };
    for (const auto& [text, json] : cases) {
        SCOPED_TRACE(json);
        EXPECT_EQ(jsonString(text), json);
    }
}

TEST(JsonMatchLog, timestampsAreUtcWithMilliseconds) {
    EXPECT_EQ(utcTimestamp(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(utcTimestamp(SomeMomentMs), "2027-01-04T05:14:29.123Z");
    EXPECT_EQ(utcTimestamp(951'782'400'999), "2000-02-29T00:00:00.999Z");
    // Needs rounding down: -1 ms is second -1 plus 999 ms. Division that rounds towards zero would
    // give second 0 and -1 ms.
    EXPECT_EQ(utcTimestamp(-1), "1969-12-31T23:59:59.999Z");
    // Only the id's form can be checked, as its value is not known beforehand: 16 lowercase
    // hexadecimal digits.
    const std::string id = drawMatchId();
    EXPECT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
}

}  // namespace
