#pragma once
// The server process from start to the end of time: SDL start-up, the transport facade, the
// configuration in the working directory, and the main loop with its 10 ms pause per pass.

#include <functional>
#include <memory>

#include "game/match_transport.h"

using MatchTransportFactory = std::function<std::unique_ptr<MatchTransport>()>;

inline constexpr const char* ConfigFileName = "config.xml";
inline constexpr unsigned PassPauseMs = 10;

// Runs the server over the facade that createFacade makes, on the process clock. Returns only
// when SDL cannot start (its error text goes to standard error), with the process status 0.
int runMatchServerProcess(const MatchTransportFactory& createFacade);
