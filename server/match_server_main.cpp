// The match server. Without arguments it reads config.xml from the working directory and runs
// until SIGINT or SIGTERM stops it; --help lists the options (another configuration file, an
// HTTP status endpoint). Under Agones (AGONES_SDK_HTTP_PORT set) it also reports to the SDK.

#include <chrono>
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
#include "server/configuration/config_document.h"
#include "server/configuration/config_reader.h"
#include "server/driven_server_transport.h"
#include "server/match_server_process.h"
#include "server/operations/agones_client.h"
#include "server/operations/empty_match_watch.h"
#include "server/operations/loop_watch.h"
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

// Everything the process runs beside the game, fed by the main loop after each 10 ms step.
class ServerOperations {
public:
    // gate: the peer's secure mode, null without it.
    ServerOperations(ServerPeer& peer, const OperationsConfig& config, SecureGate* gate)
        : figures(peer, gate),
          collector(figures, clock),
          loopWatch(clock),
          shutdownWhenEmpty(config.shutdownWhenEmpty),
          allocatedEmptyTimeout(config.allocatedEmptyTimeoutS ? std::optional(std::chrono::seconds(
                                                                    *config.allocatedEmptyTimeoutS))
                                                              : std::nullopt),
          security(config.security),
          secureGate(gate) {}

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
        std::cout << "Status on http://" << address->text() << "/" << std::endl;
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

    void stop() {
        if (agones) {
            agones->shutdown(AgonesShutdownWait);
        }
        if (statusServer) {
            statusServer->stop();
        }
    }

private:
    void afterPass(const MatchServer& server) {
        if (secureGate != nullptr && reloadRequested().exchange(false)) {
            reloadKeys();
        }
        if (statusServer) {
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
            std::cout << "Allocated and nobody joined within " << allocatedEmptyTimeout->count()
                      << " s: stopping" << std::endl;
            stopRequested().store(true);
        }
    }

    // SIGHUP: the key files read again. One that cannot be read keeps the keys in use.
    void reloadKeys() {
        std::string error;
        if (!rereadSecurityKeys(*security, error)) {
            std::cerr << "Kept the token keys in use: " << error << std::endl;
            return;
        }
        secureGate->setTokenKeys(security->key, security->previousKey);
        std::cout << "Token keys read again from " << security->keyPath << std::endl;
    }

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
    // Read and parsed once: the operations take their settings from it here, the game its map
    // and port when it starts.
    const ConfigDocument configFile(options.configPath);
    OperationsConfig config;
    if (!readOperationsConfig(configFile, config, error)) {
        std::cerr << options.configPath << ": " << error << std::endl;
        return UsageStatus;
    }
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

    installStopSignals();
    ServerPeer peer(&peerClock);
    peer.setTimingProfile(config.timing);  // before the game starts it
    if (secureGate) {
        peer.setDatagramHook(&*secureGate);  // before the game starts the peer
        installReloadSignal();
    }
    ServerOperations operations(peer, config, secureGate ? &*secureGate : nullptr);
    if (!operations.startStatus(config.status)) {
        return StartFailedStatus;
    }
    operations.startAgones();
    const int status =
        runMatchServerProcess(operations.transportFactory(peer), configFile, operations.hooks());
    operations.stop();
    return status;
}
