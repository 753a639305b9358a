#pragma once
// What the process adds to the match from its own configuration and signals, on the main loop's
// thread after each step: the match's log (console lines or JSON), the join password and its
// reload, SIGHUP's reloaders, and the drain that SIGTERM or startDrain asks for.

#include <memory>
#include <string>

#include "foundation/clock.h"
#include "game/match_log.h"
#include "game/match_server.h"
#include "peer/server_peer.h"
#include "server/configuration/config_check.h"
#include "server/match_server_process.h"
#include "server/operations/match_drain.h"
#include "server/operations/reloaders.h"

// The match's log in `format`, to standard output (console errors to standard error).
std::unique_ptr<MatchLog> makeMatchLog(LogFormat format, const std::string& matchId);

class MatchControls {
public:
    // `atStart`: the configuration the server starts with, read from `configPath`. Sets the
    // peer's join password when it names one; the peer must outlive this object.
    MatchControls(ServerPeer& peer, const ConfigCheck& atStart, std::string configPath,
                  MatchLog& log);

    // SIGHUP's reloaders: the join password's is the first; the process adds its own.
    Reloaders& reloaders() { return reloadList; }

    // The hooks made to give the match this log, and to run this object after each step, after
    // what they ran already.
    void attach(MatchServerHooks& hooks);

    // After a step: a drain asked for begins, a drain that is over stops the server, a reload
    // asked for is made.
    void afterPass(MatchServer& server);

private:
    bool reloadPassword(const ConfigCheck& fresh, std::string& words);

    ServerPeer& peer;
    const ConfigCheck& atStart;
    const std::string configPath;
    MatchLog& log;
    const SystemTimeSource clock;
    MatchDrain drain;
    Reloaders reloadList;
    std::optional<std::string> password;
};
