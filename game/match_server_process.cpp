/*
 * Starts SDL, builds the transport and the server over it, then alternates one server pass with a
 * short sleep for as long as the process lives.
 */
#include "game/match_server_process.h"

#include <SDL.h>

#include <cstdlib>
#include <iostream>

#include "foundation/clock.h"
#include "game/match_server.h"

int runMatchServerProcess(const MatchTransportFactory& createFacade) {
    if (SDL_Init(SDL_INIT_NOPARACHUTE) < 0) {
        std::cerr << SDL_GetError() << std::endl;
        return 0;
    }
    // Registered only once SDL has started, so the failed start above leaves without it.
    std::atexit(SDL_Quit);

    // Lives as long as the process: the loop below never ends.
    const std::unique_ptr<MatchTransport> facade = createFacade();
    static const SystemTimeSource clock;
    MatchServer server(*facade, clock, std::cout, std::cerr);
    server.start(ConfigFileName);
    for (;;) {
        server.runPass();
        SDL_Delay(PassPauseMs);
    }
}
