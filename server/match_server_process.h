#pragma once
// The server process from start to stop: SDL start-up, the transport facade, the configuration
// file, and the main loop (MatchLoop: each message as it arrives, a step every 10 ms). Whoever
// runs the process may watch it through hooks that the loop calls on its own thread, and may ask
// it to stop.

#include <atomic>
#include <functional>
#include <memory>

#include "game/match_transport.h"

class ConfigDocument;
class MatchLog;
class MatchServer;

using MatchTransportFactory = std::function<std::unique_ptr<MatchTransport>()>;

inline constexpr const char* ConfigFileName = "config.xml";
inline constexpr int StartFailedStatus = 1;

// What the caller of the process adds to it. Every hook runs on the loop's thread and must not
// block: the loop's pace is the players' pace.
struct MatchServerHooks {
    // Read before every turn of the loop and after every step; once true the loop ends, within a
    // step interval. Null: the loop never ends.
    const std::atomic<bool>* stopRequested = nullptr;
    // Once, after the transport listens and the start-up line is printed.
    std::function<void(MatchServer&)> started;
    // After every step of the world, every 10 ms.
    std::function<void(MatchServer&)> passFinished;
    // Where the match's events go (the start-up line and "Server stopped" too); it outlives the
    // process's run. Null: the console lines, on standard output.
    MatchLog* log = nullptr;
};

// Runs the server over the facade that createFacade makes, on the process clock, reading
// configFileName. Returns 0 when SDL cannot start (its error text goes to standard error) and
// after a stop was asked for (the players are dropped with a notice and "Server stopped" is
// printed), StartFailedStatus when the transport could not start (one line on standard error
// names the port and the reason).
int runMatchServerProcess(const MatchTransportFactory& createFacade,
                          const char* configFileName = ConfigFileName,
                          const MatchServerHooks& hooks = {});
// The same with the configuration file already read, by a caller that reads it too.
int runMatchServerProcess(const MatchTransportFactory& createFacade,
                          const ConfigDocument& configFile, const MatchServerHooks& hooks = {});
