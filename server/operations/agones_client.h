#pragma once
// The server's side of the Agones SDK, over the REST interface of the SDK sidecar on this host
// (AGONES_SDK_HTTP_PORT): Ready once the server listens, Health every few seconds while the main
// loop keeps passing, Allocate when the first player joins a server that is still Ready, the
// players in a label, a Counter and a List, a watch of the GameServer's state, and Shutdown when
// the server stops. The calls go out from threads of their own: the main loop only records what
// it wants and never waits on the sidecar, except for Shutdown at the very end, and then briefly.
//
//   POST  /ready                            {}
//   POST  /health                           {}
//   POST  /allocate                         {}
//   PUT   /metadata/label                   {"key":"players","value":"3"}
//                                           (Agones names the label agones.dev/sdk-players)
//   PATCH /v1beta1/counters/players         {"count":"3"}
//   POST  /v1beta1/lists/players:addValue    {"value":"10.0.0.7:50000"}
//   POST  /v1beta1/lists/players:removeValue {"value":"10.0.0.7:50000"}
//   GET   /watch/gameserver                 one JSON object a line, {"result":{..."status":
//                                           {"state":"Allocated",...}...}}, for as long as it runs
//   POST  /shutdown                         {}
//
// A call that fails is tried again a health interval later (Ready, Allocate, the label, the
// Counter and the List) or at the next interval (Health); Shutdown is tried again every
// ShutdownRetry until it goes through or the wait is over. A Counter or List the GameServer does
// not define (404) is left alone from then on, said once. A watch that ends is opened again a
// second later. Each path says on standard error when it starts failing and when it works again,
// not on every try.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Client;
}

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
        // The Counter (the player count) and the List (each player's address) to keep; empty:
        // none.
        std::string playerCounter = "players";
        std::string playerList = "players";
        // Watch the GameServer's state (for Allocate, and allocatedState).
        bool watch = true;
        std::chrono::milliseconds watchRetry{1000};
        std::chrono::milliseconds shutdownRetry{200};
    };

    // The port from AGONES_SDK_HTTP_PORT, or none when it is unset or not a port.
    static std::optional<std::uint16_t> portFromEnvironment();

    // The state in one line of the watch stream ("Ready", "Allocated", ...); none without one.
    static std::optional<std::string> stateInWatchLine(const std::string& line);

    // Starts the client's threads. Failures are reported on `log`, from them.
    AgonesClient(const Settings& settings, std::ostream& log);
    // Stops the threads without sending Shutdown.
    ~AgonesClient();
    AgonesClient(const AgonesClient&) = delete;
    AgonesClient& operator=(const AgonesClient&) = delete;

    // --- Main loop ---

    // The server listens: Ready goes out, then Health every interval while loopPassed is called.
    void markReady();
    // The loop is alive; Health stops when this has not been called for two intervals, so that
    // Agones sees a server whose loop is stuck as unhealthy.
    void loopPassed();
    // The players connected now, each by an identifier unique among them (the address). What
    // changed goes out: the label and the Counter with the count, the List value by value, and
    // Allocate when the first player comes to a server not known to be Allocated.
    void setPlayers(const std::vector<std::string>& players);
    // Since when the GameServer has been Allocated with nobody joining it (the watch tells the
    // state); none while it is not Allocated, or once a player has joined it since.
    std::optional<Clock::time_point> allocatedEmptySince() const;
    // Sends Shutdown, tries again until it goes through or `wait` is over, and stops the thread
    // that calls (the watch ends with the client).
    void shutdown(std::chrono::milliseconds wait);

private:
    struct Work {
        bool ready = false;
        bool health = false;
        bool allocate = false;
        std::optional<int> label;
        std::optional<int> counter;
        std::optional<std::string> listAdd;
        std::optional<std::string> listRemove;
        bool shutdown = false;
        bool any() const {
            return ready || health || allocate || label || counter || listAdd || listRemove ||
                   shutdown;
        }
    };
    enum class Outcome { Done, Failed, Missing };  // Missing: a 404

    void run();
    void watchLoop();
    void stateSeen(const std::string& state);
    Work nextWork(Clock::time_point now);  // stateLock held
    // The label, Counter and List calls that would bring them to the players wanted.
    void addPlayerWork(Work& work) const;  // stateLock held
    Outcome call(const char* method, const std::string& path, const std::string& body,
                 int alsoDone = 0);
    void reportMissing(const char* what, const std::string& name);

    const Settings settings;
    std::ostream& log;

    // Guards every field below it; the threads never hold it during a call.
    mutable std::mutex stateLock;
    std::condition_variable changed;
    bool readyWanted = false;
    bool readySent = false;
    int playersWanted = 0;
    std::optional<int> labelSent;
    std::optional<int> counterSent;
    bool counterMissing = false;
    std::set<std::string> listWanted;
    std::set<std::string> listSent;
    bool listMissing = false;
    bool allocateWanted = false;
    std::string gameServerState;  // from the watch; empty before it said
    std::optional<Clock::time_point> allocatedAt;
    bool joinedSinceAllocated = false;
    bool joinedSinceReady = false;  // a player since the watch last said Ready (or the start)
    Clock::time_point lastLoopPass{};
    Clock::time_point nextHealthAt{};
    Clock::time_point retryAt{};
    bool shutdownWanted = false;
    // The players' figures were brought up to date once more before the Shutdown: a match that
    // ended with its last leave tells Agones so, even while the server stops.
    bool finalPlayersTaken = false;
    Clock::time_point shutdownBy{};  // the last moment to try it
    bool shutdownDone = false;       // sent, or given up
    bool stopping = false;
    bool watchEnded = false;
    // Paths whose last call failed, so that a failure is reported once (under logLock).
    std::mutex logLock;
    std::string failing;

    // The watch's connection, so that a stop can cut it (under watchLock).
    std::mutex watchLock;
    httplib::Client* watchClient = nullptr;

    std::thread worker;
    std::thread watcher;
};
