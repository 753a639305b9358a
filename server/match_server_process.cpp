/*
 * Runs one match server from SDL start-up to shutdown, through one flow shared by both public
 * entry points, which differ just in how the settings are read. runProcess builds the facade, the
 * log and the server in that order, starts the server, then gives the calling thread to MatchLoop
 * until a stop is asked for. The function hooks are tested before use, so an empty hook set runs
 * with console output and no planned end.
 */
#include "server/match_server_process.h"

#include <SDL.h>

#include <cstdlib>
#include <iostream>

#include "foundation/clock.h"
#include "game/match_loop.h"
#include "game/match_server.h"
#include "server/configuration/config_reader.h"

namespace {

// readSettings reads the game's settings: from a file name, or from a file the caller has read,
// after SDL and the facade are up either way, and says on standard error when it cannot.
int runProcess(const MatchTransportFactory& createFacade,
               const std::function<ServerConfig()>& readSettings, const MatchServerHooks& hooks) {
    if (SDL_Init(SDL_INIT_NOPARACHUTE) < 0) {
        std::cerr << SDL_GetError() << std::endl;
        return 0;
    }
    std::atexit(SDL_Quit);

    const std::unique_ptr<MatchTransport> facade = createFacade();
    static const SystemTimeSource clock;
    ConsoleMatchLog console(std::cout);
    MatchLog& log = hooks.log != nullptr ? *hooks.log : console;
    MatchServer server(*facade, clock, log);
    if (!server.start(readSettings())) {
        std::string reason = facade->startFailureReason();
        if (reason.empty()) {
            reason = "the transport did not start";
        }
        std::cerr << "Could not start the server on UDP port " << server.config().port << ": "
                  << reason << std::endl;
        return StartFailedStatus;
    }
    if (hooks.started) {
        hooks.started(server);
    }
    MatchLoop loop(server, *facade, clock);
    // Blocks until the loop ends, so the lambda may capture the locals by reference.
    loop.run(hooks.stopRequested, [&] {
        if (hooks.passFinished) {
            hooks.passFinished(server);
        }
    });
    facade->shutdown();
    log.serverStopped();
    return 0;
}

}  // namespace

int runMatchServerProcess(const MatchTransportFactory& createFacade, const char* configFileName,
                          const MatchServerHooks& hooks) {
    return runProcess(
        createFacade, [configFileName] { return readServerConfig(configFileName, std::cerr); },
        hooks);
}

int runMatchServerProcess(const MatchTransportFactory& createFacade,
                          const ConfigDocument& configFile, const MatchServerHooks& hooks) {
    // A reference to the document is enough, as runProcess calls the reader before it returns.
    return runProcess(
        createFacade, [&configFile] { return readServerConfig(configFile, std::cerr); }, hooks);
}
