// The match server. Without arguments it reads config.xml from the working directory and runs
// until SIGINT or SIGTERM stops it; --help lists the options (another configuration file, an
// HTTP status endpoint, a check of the configuration, the log's format). Under Agones
// (AGONES_SDK_HTTP_PORT set) it also reports to the SDK.

#include <chrono>
#include <ctime>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "foundation/udp_socket.h"
#include "game/match_server.h"
#include "peer/server_peer.h"
#include "server/configuration/config_check.h"
#include "server/configuration/config_document.h"
#include "server/configuration/config_reader.h"
#include "server/driven_server_transport.h"
#include "server/match_server_process.h"
#include "server/operations/admin_server.h"
#include "server/operations/agones_client.h"
#include "server/operations/ban_gate.h"
#include "server/operations/ban_list.h"
#include "server/operations/empty_match_watch.h"
#include "server/operations/json_log.h"
#include "server/operations/loop_watch.h"
#include "server/operations/match_controls.h"
#include "server/operations/secure_gate.h"
#include "server/operations/server_options.h"
#include "server/operations/server_peer_figures.h"
#include "server/operations/status_board.h"
#include "server/operations/status_collector.h"
#include "server/operations/status_server.h"
#include "server/operations/stop_signals.h"
#include "server/operations/tallying_transport.h"
#include "server/operations/version.h"
#include "tools/command_line/option_parser.h"

namespace {

// Shutdown is tried again for this long: without it Agones restarts the container in place.
constexpr auto AgonesShutdownWait = std::chrono::milliseconds(3000);

// A player as the Agones List holds it: "A.B.C.D:PORT".
std::string playerIdentifier(PeerAddress address) {
    return std::string(UdpSocket::addressToText(address.binaryAddress)) + ":" +
           std::to_string(address.port);
}

// The admin command's name in the log.
const char* adminCommandName(AdminCommand::Kind kind) {
    switch (kind) {
        case AdminCommand::Kind::Kick:
            return "kick";
        case AdminCommand::Kind::Ban:
            return "ban";
        case AdminCommand::Kind::Unban:
            return "unban";
        case AdminCommand::Kind::Password:
            return "password";
        case AdminCommand::Kind::Drain:
            return "drain";
    }
    return "unknown";
}

// Everything the process runs beside the game, fed by the main loop after each 10 ms step.
class ServerOperations {
public:
    // gate: the peer's secure mode, null without it. bans: the admin's, null without <admin>.
    // log: the match's, which the process's own events go to as well (on the main thread only);
    // requests: where the admin interface writes its line for each request, from its own thread.
    ServerOperations(ServerPeer& peer, const OperationsConfig& config, SecureGate* gate,
                     BanList* bans, MatchLog& matchLog, std::ostream& requests)
        : log(matchLog),
          requestLog(requests),
          facade(peer),
          figures(peer, gate),
          collector(figures, clock),
          loopWatch(clock),
          shutdownWhenEmpty(config.shutdownWhenEmpty),
          allocatedEmptyTimeout(config.allocatedEmptyTimeoutS ? std::optional(std::chrono::seconds(
                                                                    *config.allocatedEmptyTimeoutS))
                                                              : std::nullopt),
          security(config.security),
          secureGate(gate),
          admin(config.admin),
          banList(bans) {}

    bool startStatus(const std::optional<ListenAddress>& address) {
        if (!address) {
            return true;
        }
        statusServer = std::make_unique<StatusServer>(board, loopWatch);
        std::string error;
        if (!statusServer->start(*address, error)) {
            std::cerr << "Could not serve the status on " << address->text() << ": " << error
                      << std::endl;
            return false;
        }
        log.operationsEvent({LogLevel::Info,
                             "status",
                             {textField("address", address->text())},
                             "Status on http://" + address->text() + "/"});
        return true;
    }

    bool startAdmin() {
        if (!admin) {
            return true;
        }
        adminServer =
            std::make_unique<AdminServer>(board, *banList, adminMailbox, admin->token, requestLog);
        std::string error;
        if (!adminServer->start(admin->address, error)) {
            std::cerr << "Could not serve the admin interface on " << admin->address.text() << ": "
                      << error << std::endl;
            return false;
        }
        log.operationsEvent({LogLevel::Info,
                             "admin_interface",
                             {textField("address", admin->address.text())},
                             "Admin interface on http://" + admin->address.text() + "/admin/"});
        return true;
    }

    void startAgones() {
        const auto port = AgonesClient::portFromEnvironment();
        if (!port) {
            return;
        }
        AgonesClient::Settings settings;
        settings.port = *port;
        agones = std::make_unique<AgonesClient>(settings, std::cerr);
    }

    MatchTransportFactory transportFactory(ServerPeer& peer) {
        return [this, &peer] {
            auto tallying =
                std::make_unique<TallyingTransport>(std::make_unique<DrivenServerTransport>(peer));
            tally = tallying.get();
            return tallying;
        };
    }

    MatchServerHooks hooks() {
        MatchServerHooks result;
        result.stopRequested = &stopRequested();
        result.started = [this](const MatchServer& server) {
            tally->timeWakings(clock);
            afterPass(server);
            if (agones) {
                agones->markReady();
            }
        };
        result.passFinished = [this](const MatchServer& server) {
            afterPass(server);
            loopWatch.passed(tally->lastWakeUs());
        };
        return result;
    }

    // SIGHUP's reloader of secure mode: the key files that `fresh` names read again, into the
    // keys in use. A file that cannot be read keeps the keys in use, and so does a configuration
    // without <security>: secure mode stays on until a restart.
    bool reloadKeys(const std::optional<SecurityConfig>& fresh, std::string& words) {
        if (!fresh) {
            words = "kept the token keys in use: secure mode stays on until a restart";
            return false;
        }
        SecurityConfig next = *fresh;
        std::string error;
        if (!rereadSecurityKeys(next, error)) {
            words = "kept the token keys in use: " + error;
            return false;
        }
        security->keyPath = next.keyPath;
        security->previousKeyPath = next.previousKeyPath;
        security->key = next.key;
        security->previousKey = next.previousKey;
        secureGate->setTokenKeys(security->key, security->previousKey);
        words = "token keys read again from " + security->keyPath;
        return true;
    }

    // SIGHUP's reloader of the admin's bans: the ban file read again. One that cannot be read
    // keeps the bans in force.
    bool reloadBans(std::string& words) {
        std::string error;
        if (!banList->load(error)) {
            words = "kept the bans in force: " + error;
            return false;
        }
        words = "bans read again from " + banList->path();
        return true;
    }

    void stop() {
        if (agones) {
            agones->shutdown(AgonesShutdownWait);
        }
        if (statusServer) {
            statusServer->stop();
        }
        if (adminServer) {
            adminServer->stop();
        }
    }

private:
    void afterPass(const MatchServer& server) {
        if (adminServer) {
            adminMailbox.serve(
                [&](const AdminCommand& command) { return carryOut(command, server); });
        }
        if (statusServer || adminServer) {
            board.publish(collector.collect(server, tally->counts()));
            if (const auto sample = collector.takeHistorySample()) {
                board.record(*sample);
            }
        }
        const int players = server.playerTable().playerCount();
        if (agones) {
            agones->loopPassed();
            std::vector<std::string> connected;
            for (int slot = 0; slot < PlayerTable::SlotCount; ++slot) {
                if (const Player* player = server.playerTable().at(slot)) {
                    connected.push_back(playerIdentifier(player->address));
                }
            }
            agones->setPlayers(connected);
            watchAllocatedEmpty();
        }
        if (shutdownWhenEmpty && emptyWatch.emptied(players)) {
            stopRequested().store(true);
        }
    }

    // An Allocated GameServer that nobody joins within the configured time stops, and with it the
    // match Agones gave it to.
    void watchAllocatedEmpty() {
        if (!allocatedEmptyTimeout || stopRequested().load()) {
            return;
        }
        const auto since = agones->allocatedEmptySince();
        if (since && AgonesClient::Clock::now() - *since >= *allocatedEmptyTimeout) {
            const std::int64_t seconds = allocatedEmptyTimeout->count();
            log.operationsEvent(
                {LogLevel::Info,
                 "allocated_empty",
                 {numberField("seconds", seconds)},
                 "Allocated and nobody joined within " + std::to_string(seconds) + " s: stopping"});
            stopRequested().store(true);
        }
    }

    // An admin's command, on the main loop. A kick drops the connection with the transport's
    // leave notice to the player, and the transport reports the departure to the game, which
    // frees the slot and tells the others, as for any departure.
    // An admin's command carried out, and told as an event of its own (the admin interface has
    // written its line for the request already).
    AdminReply carryOut(const AdminCommand& command, const MatchServer& server) {
        const AdminReply reply = carryOutCommand(command, server);
        log.operationsEvent({reply.status < 400 ? LogLevel::Info : LogLevel::Warning,
                             "admin",
                             {textField("command", adminCommandName(command.kind)),
                              numberField("status", reply.status), textField("result", reply.text)},
                             ""});
        return reply;
    }

    AdminReply carryOutCommand(const AdminCommand& command, const MatchServer& server) {
        const PlayerTable& table = server.playerTable();
        const auto now = static_cast<std::int64_t>(std::time(nullptr));
        std::string error;
        switch (command.kind) {
            case AdminCommand::Kind::Kick: {
                const Player* player =
                    command.slot < PlayerTable::SlotCount ? table.at(command.slot) : nullptr;
                if (player == nullptr) {
                    return {404, "no player in slot " + std::to_string(command.slot)};
                }
                const PeerAddress address = player->address;
                tally->kick(address);
                return {200, "kicked player " + std::to_string(command.slot) + " (" +
                                 playerIdentifier(address) + ")"};
            }
            case AdminCommand::Kind::Ban: {
                const bool kept = banList->ban(command.address, now + command.seconds, now, error);
                int kicked = 0;
                for (int slot = 0; slot < PlayerTable::SlotCount; ++slot) {
                    const Player* player = table.at(slot);
                    if (player != nullptr && player->address.binaryAddress == command.address) {
                        tally->kick(player->address);
                        ++kicked;
                    }
                }
                const std::string done = "banned " + banAddressText(command.address) + " until " +
                                         std::to_string(now + command.seconds) + ", kicked " +
                                         std::to_string(kicked) + " player(s)";
                if (!kept) {
                    return {500, done + ", but not kept in the ban file: " + error};
                }
                return {200, done};
            }
            case AdminCommand::Kind::Unban:
                if (!banList->unban(command.address, now, error)) {
                    return {banList->isBanned(command.address, now) ? 500 : 404, error};
                }
                return {200, "unbanned " + banAddressText(command.address)};
            case AdminCommand::Kind::Password:
                facade.setPassword(command.password.empty() ? nullptr : command.password.c_str());
                return {200, command.password.empty() ? "join password removed"
                                                      : "join password changed"};
            case AdminCommand::Kind::Drain:
                return startDrain();
        }
        return {500, "unknown command"};
    }

    // The admin's drain: as a first SIGTERM with <drainSeconds>, no new player, and a stop
    // once the match is over or the drain's time is up.
    AdminReply startDrain() {
        ::startDrain();
        return {200, "draining"};
    }

    MatchLog& log;
    std::ostream& requestLog;
    ServerPeer& facade;
    const SystemTimeSource clock;
    ServerPeerFigures figures;
    StatusCollector collector;
    LoopWatch loopWatch;
    StatusBoard board;
    std::unique_ptr<StatusServer> statusServer;
    std::unique_ptr<AgonesClient> agones;
    TallyingTransport* tally = nullptr;
    EmptyMatchWatch emptyWatch;
    const bool shutdownWhenEmpty;
    const std::optional<std::chrono::seconds> allocatedEmptyTimeout;
    std::optional<SecurityConfig> security;
    SecureGate* secureGate;
    std::optional<AdminConfig> admin;
    BanList* banList;
    AdminMailbox adminMailbox;
    std::unique_ptr<AdminServer> adminServer;
};

// Secure mode's settings from the configuration: false with the reason when this server's
// address cannot be known (no <address>, and a port the system picks).
bool secureSettings(const SecurityConfig& security, std::uint16_t gamePort,
                    SecureServerSettings& settings, std::string& error) {
    settings.protocolId = security.protocolId;
    settings.tokenKey = security.key;
    settings.previousTokenKey = security.previousKey;
    if (security.address) {
        settings.publicAddress = *security.address;
    } else if (gamePort != 0) {
        settings.publicAddress = PeerAddress{Peer::firstLocalAddress(), gamePort};
    } else {
        error = "<security> needs <address> when the server listens on a port the system picks";
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string program = argc > 0 ? argv[0] : "match_server";
    ServerOptions options;
    std::string error;
    if (!parseServerOptions(commandLineArguments(argc, argv), options, error)) {
        return refuseCommandLine(program, error, serverUsageLine(program));
    }
    if (options.help) {
        std::cout << serverHelpText(program) << std::flush;
        return 0;
    }
    if (options.version) {
        std::cout << "match_server " << ServerVersion << std::endl;
        return 0;
    }
    // Read, parsed and checked once: the operations take their settings from it here, the game
    // its map and port when it starts. A file the server cannot use stops it here.
    const ConfigDocument configFile(options.configPath);
    const ConfigCheck check = checkConfiguration(configFile);
    for (const auto* lines : {&check.warnings, &check.errors}) {
        for (const std::string& line : *lines) {
            std::cerr << line << std::endl;
        }
    }
    if (options.checkConfig) {
        if (check.usable()) {
            std::cout << options.configPath << ": usable: map '" << check.game.mapName
                      << "', UDP port " << check.game.port << std::endl;
        }
        return check.usable() ? 0 : ConfigRefusedStatus;
    }
    if (!check.usable()) {
        return ConfigRefusedStatus;
    }
    OperationsConfig config = check.operations;
    if (options.status) {
        config.status = options.status;  // the command line wins over the file
    }

    // Secure mode's hook is made before the peer, so that it outlives the peer, which sends
    // through it as it shuts down; both read the one clock.
    static const SystemTimeSource peerClock;
    std::optional<SecureGate> secureGate;
    if (config.security) {
        std::ostringstream ignored;  // the game's reader says it when it runs
        SecureServerSettings settings;
        if (!secureSettings(*config.security, readServerConfig(configFile, ignored).port, settings,
                            error)) {
            std::cerr << options.configPath << ": " << error << std::endl;
            return UsageStatus;
        }
        secureGate.emplace(peerClock, settings);
    }

    // The admin's bans, and the hook that refuses their joins in front of secure mode's; made
    // before the peer for the same reason.
    std::optional<BanList> banList;
    std::optional<BanGate> banGate;
    if (config.admin) {
        banList.emplace(config.admin->banPath);
        if (!banList->load(error)) {
            std::cerr << options.configPath << ": <admin> <banFile>: " << error << std::endl;
            return StartFailedStatus;
        }
        banGate.emplace(*banList, secureGate ? &*secureGate : nullptr);
    }

    installStopSignals();
    installReloadSignal();
    ignoreStraySignals();
    setDrainOnTerminate(config.drainSeconds > 0);
    ServerPeer peer(&peerClock);
    peer.setTimingProfile(config.timing);  // before the game starts it
    // Before the game starts the peer.
    if (banGate) {
        peer.setDatagramHook(&*banGate);
    } else if (secureGate) {
        peer.setDatagramHook(&*secureGate);
    }
    const std::unique_ptr<MatchLog> log =
        makeMatchLog(options.logFormat.value_or(config.log),
                     options.matchId.empty() ? drawMatchId() : options.matchId);
    MatchControls controls(peer, check, options.configPath, *log);
    // With the JSON log, standard output holds nothing but its objects: the admin interface's
    // line for each request goes to standard error instead.
    const bool jsonLog = options.logFormat.value_or(config.log) == LogFormat::Json;
    ServerOperations operations(peer, config, secureGate ? &*secureGate : nullptr,
                                banList ? &*banList : nullptr, *log,
                                jsonLog ? std::cerr : std::cout);
    if (secureGate) {
        controls.reloaders().add([&operations](const ConfigCheck& fresh, std::string& words) {
            return operations.reloadKeys(fresh.operations.security, words);
        });
    }
    if (banList) {
        controls.reloaders().add([&operations](const ConfigCheck&, std::string& words) {
            return operations.reloadBans(words);
        });
    }
    if (!operations.startStatus(config.status) || !operations.startAdmin()) {
        return StartFailedStatus;
    }
    operations.startAgones();
    MatchServerHooks hooks = operations.hooks();
    controls.attach(hooks);
    const int status = runMatchServerProcess(operations.transportFactory(peer), configFile, hooks);
    operations.stop();
    return status;
}
