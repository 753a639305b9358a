/*
 * Feeds rewriteJoinAnswer one matching join answer and variants that differ from it in one byte or
 * in length. The answer is rewritten in place only when its length, identifier, acceptor port and
 * joiner address and port all fit, and the return value says whether that happened.
 */
#include "tools/impairment_proxy/join_answer.h"

#include <gtest/gtest.h>

#include <vector>

// The server on 47800 answers a joiner it sees at 127.0.0.1:50123; the proxy listens on 47900.
TEST(JoinAnswer, onlyTheAnswerToThisJoinerGetsTheProxysPort) {
    using Bytes = std::vector<std::uint8_t>;
    const Bytes answer = {13, 0xB8, 0xBA, 127, 0, 0, 1, 0xCB, 0xC3, 0, 0};
    struct Case {
        const char* name;
        Bytes bytes;
        bool rewritten;
    };
    // Works on a copy, so each variant differs from the good answer in a single byte and only that
    // byte can explain a refusal.
    auto changed = [&](std::size_t at, std::uint8_t value) {
        Bytes bytes = answer;
        bytes[at] = value;
        return bytes;
    };
    Bytes longer = answer;
    longer.push_back(0);
    const Case cases[] = {
        {"the answer", answer, true},
        {"reserved bytes are not looked at", changed(10, 0x55), true},
        {"another identifier", changed(0, 12), false},
        {"another acceptor port", changed(1, 0xB9), false},
        {"another joiner address", changed(6, 2), false},
        {"another joiner port", changed(7, 0xCC), false},
        {"one byte short", Bytes(answer.begin(), answer.end() - 1), false},
        {"one byte long", longer, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = c.bytes;
        EXPECT_EQ(rewriteJoinAnswer(bytes.data(), bytes.size(), 47800, 50123, 47900), c.rewritten);
        // The whole buffer is compared: a refused answer must stay untouched, and an accepted one
        // may change only in its two port bytes.
        Bytes expected = c.bytes;
        if (c.rewritten) {
            expected[1] = 0x1C;  // 47900, low byte first
            expected[2] = 0xBB;
        }
        EXPECT_EQ(bytes, expected);
    }
}
