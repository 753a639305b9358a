/*
 * Maps each HTTP path to a handler that runs on the listener's worker threads and builds its reply
 * on request. Figures of the game come from the status board, while those of the loop and the
 * process are read at the moment of the request. The constructor registers the routes, start opens
 * the listener, and stop ends it. Handlers only read, and they reach the board and the loop watch
 * through references that this object does not own.
 */
#include "server/operations/status_server.h"

#include <httplib.h>

#include "server/operations/metrics_text.h"
#include "server/operations/process_figures.h"
#include "server/operations/status_json.h"
#include "server/operations/status_page.h"

namespace {

// Shared by the handlers that need a snapshot, for the time before the first one is on the board.
// 503 marks the state as temporary, and a monitor does not take the reply for real figures.
void notYet(httplib::Response& response) {
    response.status = 503;
    response.set_content("the server has not started yet\n", "text/plain");
}

}  // namespace

// Routes are registered here, before start can be called, so the first request already finds them.
// The board and the loop watch are held by reference and have to outlive this object.
StatusServer::StatusServer(const StatusBoard& statusBoard, const LoopWatch& loopWatch)
    : board(statusBoard), loop(loopWatch), listener(WorkerThreads) {
    route();
}

// The handlers capture `this` and run later on other threads, so the object must stay at its
// address until the listener has stopped; the deleted copy operations help to keep it there.
void StatusServer::route() {
    httplib::Server* http = &listener.server();
    http->Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
        // Taken once into a local, so the null test and the rendering work on the same snapshot
        // even if the loop puts up a newer one meanwhile.
        const auto status = board.latest();
        if (status == nullptr) {
            return notYet(response);
        }
        // The loop and process figures are read now and not taken from the snapshot, so they stay
        // current while the loop is stuck and the snapshot grows old.
        response.set_content(renderMetrics(*status, {loop.figures(), readProcessFigures()}),
                             MetricsContentType);
    });
    // Not from the snapshot, which stays as it was while the loop is stuck: from the loop's own
    // last pass, read now.
    http->Get("/healthz", [this](const httplib::Request&, httplib::Response& response) {
        if (loop.passedWithin(HealthLimitMs)) {
            response.set_content("ok\n", "text/plain");
            return;
        }
        response.status = 503;
        // This second look at the loop only chooses the wording: the reply stays 503 even if the
        // loop passes between the two reads. Without a last pass there is no age to report, hence
        // the separate text for a loop that has yet to run.
        response.set_content(loop.figures().secondsSinceLastPass
                                 ? "the main loop has not passed for over 3 s\n"
                                 : "the main loop has not passed yet\n",
                             "text/plain");
    });
    http->Get("/status", [this](const httplib::Request&, httplib::Response& response) {
        const auto status = board.latest();
        if (status == nullptr) {
            return notYet(response);
        }
        response.set_content(renderStatusJson(*status), "application/json");
    });
    // Needs no test for a first snapshot: an empty history is a valid reply with an empty list,
    // for which the page's charts show a short text.
    http->Get("/history", [this](const httplib::Request&, httplib::Response& response) {
        response.set_content(renderHistoryJson(board.history()), "application/json");
    });
    // Captures nothing, as the page is a constant. It therefore loads even before the first
    // snapshot and reports the 503 replies itself, through its stale banner.
    http->Get("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(StatusPageHtml, "text/html; charset=utf-8");
    });
}

bool StatusServer::start(const ListenAddress& address, std::string& error) {
    return listener.start(address, error);
}

void StatusServer::stop() {
    listener.stop();
}
