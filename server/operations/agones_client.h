#pragma once
// The server's side of the Agones SDK, over the REST interface of the SDK sidecar on this host
// (AGONES_SDK_HTTP_PORT): Ready once the server listens, Health every few seconds while the main
// loop keeps passing, the player count as the label "players", and Shutdown when the server
// stops. The calls go out from a thread of its own: the main loop only records what it wants
// and never waits on the sidecar, except for Shutdown at the very end, and then briefly.
//
//   POST /ready           {}
//   POST /health          {}
//   PUT  /metadata/label  {"key":"players","value":"3"}
//   POST /shutdown        {}
//
// A call that fails is tried again a health interval later (Ready and the label) or at the next
// interval (Health); each path says on standard error when it starts failing and when it works
// again, not on every try.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

inline constexpr const char* AgonesPortVariable = "AGONES_SDK_HTTP_PORT";

class AgonesClient {
public:
    using Clock = std::chrono::steady_clock;

    struct Settings {
        std::string host = "localhost";
        std::uint16_t port = 0;
        std::chrono::milliseconds healthInterval{2000};
        // How long one call may take; the sidecar is on this host.
        std::chrono::milliseconds callTimeout{500};
    };

    // The port from AGONES_SDK_HTTP_PORT, or none when it is unset or not a port.
    static std::optional<std::uint16_t> portFromEnvironment();

    // Starts the client's thread. Failures are reported on `log`, from that thread.
    AgonesClient(const Settings& settings, std::ostream& log);
    // Stops the thread without sending Shutdown.
    ~AgonesClient();
    AgonesClient(const AgonesClient&) = delete;
    AgonesClient& operator=(const AgonesClient&) = delete;

    // --- Main loop ---

    // The server listens: Ready goes out, then Health every interval while loopPassed is called.
    void markReady();
    // The loop is alive; Health stops when this has not been called for two intervals, so that
    // Agones sees a server whose loop is stuck as unhealthy.
    void loopPassed();
    // The label goes out when the count differs from the last one sent.
    void setPlayerCount(int count);
    // Sends Shutdown, waits at most `wait` for it to go out, and stops the thread.
    void shutdown(std::chrono::milliseconds wait);

private:
    struct Work {
        bool ready = false;
        bool health = false;
        std::optional<int> players;
        bool shutdown = false;
    };

    void run();
    Work nextWork(Clock::time_point now);  // stateLock held
    bool call(const char* method, const char* path, const std::string& body);

    const Settings settings;
    std::ostream& log;

    // Guards every field below it; the thread never holds it during a call.
    std::mutex stateLock;
    std::condition_variable changed;
    bool readyWanted = false;
    bool readySent = false;
    int playersWanted = 0;
    std::optional<int> playersSent;
    Clock::time_point lastLoopPass{};
    Clock::time_point nextHealthAt{};
    Clock::time_point retryAt{};
    bool shutdownWanted = false;
    bool shutdownDone = false;  // sent, or given up when the thread stops
    bool stopping = false;
    // Paths whose last call failed, so that a failure is reported once (thread only).
    std::string failing;

    std::thread worker;
};
