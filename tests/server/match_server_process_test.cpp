// The process around the loop: a failed start, the hooks and a stop asked for from outside.

#include "server/match_server_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "game/fake_match_transport.h"
#include "game/game_test_support.h"
#include "game/match_server.h"

namespace {

// The in-memory transport, with a start that may fail and a stop that is recorded. The process
// destroys it before it returns, so what the test reads afterwards lives in the fake.
class ProcessTransport final : public MatchTransport {
public:
    ProcessTransport(FakeMatchTransport& inner, bool starts) : fake(inner), startWorks(starts) {}

    bool start(std::uint16_t maxConnections, std::uint32_t unused, bool busyUpdate,
               std::uint16_t port) override {
        fake.start(maxConnections, unused, busyUpdate, port);
        return startWorks;
    }
    InboundMessage* nextMessage() override { return fake.nextMessage(); }
    // The process runs on the real clock: an empty queue is waited out as the peer would.
    bool waitForMessage(std::uint32_t timeoutMs) override {
        if (fake.waitForMessage(timeoutMs)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
        return false;
    }
    void releaseMessage(InboundMessage* message) override { fake.releaseMessage(message); }
    bool sendBuffer(const BitBuffer& message, SendPriority priority, DeliveryMode mode,
                    std::uint8_t channel, PeerAddress target, bool broadcast,
                    bool digest) override {
        return fake.sendBuffer(message, priority, mode, channel, target, broadcast, digest);
    }
    void kick(PeerAddress address) override { fake.kick(address); }
    std::string startFailureReason() override { return "Address already in use"; }
    void shutdown() override { ++shutdowns; }

    FakeMatchTransport& fake;
    bool startWorks;
    inline static int shutdowns = 0;
};

TEST(MatchServerProcess, aFailedStartNamesPortAndReasonOnStandardErrorAndEndsWithStatusOne) {
    FakeMatchTransport fake;
    TempFile config("<server><map>canyon</map><port>47800</port></server>");
    MatchServerHooks hooks;
    bool started = false;
    ProcessTransport::shutdowns = 0;
    hooks.started = [&](const MatchServer&) { started = true; };

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status =
        runMatchServerProcess([&] { return std::make_unique<ProcessTransport>(fake, false); },
                              config.name().c_str(), hooks);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(status, StartFailedStatus);
    EXPECT_EQ(err, "Could not start the server on UDP port 47800: Address already in use\n");
    EXPECT_EQ(out, "");  // no start-up line for a server that does not listen
    EXPECT_FALSE(started);
    EXPECT_EQ(ProcessTransport::shutdowns, 0);
    ASSERT_EQ(fake.starts.size(), 1u);
    EXPECT_EQ(fake.starts[0].port, 47800);
}

TEST(MatchServerProcess, aStopAskedForEndsTheLoopDropsThePlayersAndEndsWithStatusZero) {
    FakeMatchTransport fake;
    TempFile config("<server><map>canyon</map><port>47800</port></server>");
    std::atomic<bool> stop{false};
    ProcessTransport::shutdowns = 0;
    int passes = 0;
    int playersSeenAtStart = -1;
    MatchServerHooks hooks;
    hooks.stopRequested = &stop;
    hooks.started = [&](const MatchServer& server) {
        playersSeenAtStart = server.playerTable().playerCount();
        fake.connect(playerAddress(0));
    };
    hooks.passFinished = [&](const MatchServer& server) {
        ++passes;
        if (server.playerTable().playerCount() == 1) {
            stop.store(true);  // as a signal handler would
        }
    };

    testing::internal::CaptureStdout();
    const int status =
        runMatchServerProcess([&] { return std::make_unique<ProcessTransport>(fake, true); },
                              config.name().c_str(), hooks);
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(status, 0);
    EXPECT_EQ(playersSeenAtStart, 0);
    EXPECT_EQ(passes, 1);  // the flag is read after every step
    EXPECT_EQ(ProcessTransport::shutdowns, 1);
    EXPECT_EQ(out,
              "Server started, map: canyon, listening on port: 47800\n"
              "player connected, assigned number 0\n"
              "Server stopped\n");
}

// A file that cannot be read is named once and leaves the defaults: port 0, no map name.
TEST(MatchServerProcess, aFileItCannotReadIsNamedAndTheServerStartsOnPortZeroWithNoMap) {
    FakeMatchTransport fake;
    const std::atomic<bool> stop{true};  // the loop ends before its first turn
    MatchServerHooks hooks;
    hooks.stopRequested = &stop;

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status =
        runMatchServerProcess([&] { return std::make_unique<ProcessTransport>(fake, true); },
                              "no_such_dir/config.xml", hooks);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(status, 0);
    EXPECT_EQ(err, "Could not open configuration file: no_such_dir/config.xml\n");
    EXPECT_EQ(out, "Server started, map: , listening on port: 0\nServer stopped\n");
    ASSERT_EQ(fake.starts.size(), 1u);
    EXPECT_EQ(fake.starts[0].port, 0);
}

}  // namespace
