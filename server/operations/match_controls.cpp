/*
 * Ties the process's signals and configuration to the running match. The constructor sets the join
 * password and registers its reloader, and attach puts the log and the per-step work into the
 * server's hooks. From then on each step polls the request flags: a drain may begin, a finished
 * drain raises the stop flag, and a reload runs the registered reloaders. The hooks and the
 * reloader capture this object by pointer, so it has to outlive their use.
 */
#include "server/operations/match_controls.h"

#include <iostream>

#include "server/operations/json_log.h"
#include "server/operations/stop_signals.h"

std::unique_ptr<MatchLog> makeMatchLog(LogFormat format, const std::string& matchId) {
    if (format == LogFormat::Json) {
        return std::make_unique<JsonMatchLog>(std::cout, matchId, systemWallClockMs);
    }
    return std::make_unique<ConsoleMatchLog>(std::cout, std::cerr);
}

MatchControls::MatchControls(ServerPeer& serverPeer, const ConfigCheck& configuration,
                             std::string path, MatchLog& matchLog)
    : peer(serverPeer),
      atStart(configuration),
      configPath(std::move(path)),
      log(matchLog),
      drain(configuration.operations.drainSeconds),
      password(configuration.operations.password) {
    if (password) {
        peer.setPassword(password->c_str());
    }
    reloadList.add([this](const ConfigCheck& fresh, std::string& words) {
        return reloadPassword(fresh, words);
    });
}

void MatchControls::attach(MatchServerHooks& hooks) {
    hooks.log = &log;
    // The earlier hook is copied into the new one and runs first; an empty one is skipped, since
    // calling an empty std::function throws.
    hooks.started = [this, before = hooks.started](MatchServer& server) {
        if (before) {
            before(server);
        }
        afterPass(server);
    };
    hooks.passFinished = [this, before = hooks.passFinished](MatchServer& server) {
        if (before) {
            before(server);
        }
        afterPass(server);
    };
}

void MatchControls::afterPass(MatchServer& server) {
    const std::int64_t nowMs = clock.nowMs();
    const int players = server.playerTable().playerCount();
    // The request flag is not cleared here. begin returns true just once, so joins are refused and
    // the line is logged a single time.
    if (drainRequested().load() && drain.begin(nowMs)) {
        server.refuseJoins();
        log.operationsEvent({LogLevel::Info,
                             "drain",
                             {textField("phase", "begin"), numberField("players", players),
                              numberField("seconds", drain.seconds())},
                             "Draining: no new players; stopping once the match is empty or in " +
                                 std::to_string(drain.seconds()) + " s"});
    }
    // An empty match ends its drain in the very pass that began it, with 0 ms elapsed. Once the
    // stop flag is up, whoever raised it, no end is logged, so later passes don't repeat the line.
    if (drain.over(players, nowMs) && !stopRequested().load()) {
        const std::int64_t elapsedMs = drain.elapsedMs(nowMs);
        log.operationsEvent({LogLevel::Info,
                             "drain",
                             {textField("phase", "end"), numberField("players", players),
                              numberField("elapsedMs", elapsedMs)},
                             std::string("Drain over after ") + std::to_string(elapsedMs / 1000) +
                                 " s" + (players == 0 ? ", the match empty" : ", time up") +
                                 ": stopping"});
        stopRequested().store(true);
    }
    // Taking and clearing the flag in one step merges requests made before this pass into one
    // reload, and keeps a request that arrives during the reload for the next pass.
    if (reloadRequested().exchange(false)) {
        log.operationsEvent(reloadList.reload(configPath, atStart));
    }
}

bool MatchControls::reloadPassword(const ConfigCheck& fresh, std::string& words) {
    const std::optional<std::string>& next = fresh.operations.password;
    // Two absent passwords compare equal, while an absent one differs from an empty string. The
    // words tell what changed but never contain the password.
    if (next == password) {
        words = password ? "join password unchanged" : "no join password";
        return true;
    }
    words = !next      ? "join password removed"
            : password ? "join password changed"
                       : "join password set";
    peer.setPassword(next ? next->c_str() : nullptr);
    // Remembered so that the next reload compares with the password now in force, not with the one
    // from startup.
    password = next;
    return true;
}
