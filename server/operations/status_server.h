#pragma once
// The HTTP status endpoint: /metrics (Prometheus text), /status (JSON), /history (JSON), /healthz
// (200 while the main loop passes, 503 once it has not for HealthLimitMs) and / (the status page).
// It runs on threads of its own and only ever reads the StatusBoard and the LoopWatch, so a slow
// or hostile client cannot slow the game loop; requests carry no body that it reads.

#include <cstdint>
#include <string>

#include "server/configuration/listen_address.h"
#include "server/operations/http_listener.h"
#include "server/operations/loop_watch.h"
#include "server/operations/status_board.h"

class StatusServer {
public:
    // The HTTP worker threads; one more listens.
    static constexpr int WorkerThreads = 2;

    // /healthz fails once the main loop's last pass is older than this.
    static constexpr std::int64_t HealthLimitMs = 3000;

    StatusServer(const StatusBoard& board, const LoopWatch& loop);
    StatusServer(const StatusServer&) = delete;
    StatusServer& operator=(const StatusServer&) = delete;

    // Binds and starts serving (port 0: any free port); false with the system's reason in
    // `error` when the address cannot be bound.
    bool start(const ListenAddress& address, std::string& error);
    // The port it listens on, once started.
    std::uint16_t port() const { return listener.port(); }
    // Stops serving and waits for the threads; a request under way is cut short after at most a
    // second. Safe to call when not started, and more than once.
    void stop();

private:
    void route();

    const StatusBoard& board;
    const LoopWatch& loop;
    HttpListener listener;
};
