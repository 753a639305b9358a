#include "server/operations/status_server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "server/operations/metrics_text.h"
#include "server/operations/process_figures.h"
#include "server/operations/status_json.h"
#include "server/operations/status_page.h"

namespace {

// Every socket wait is this short, so stop never waits long on a silent client.
constexpr time_t SocketTimeoutS = 1;

void notYet(httplib::Response& response) {
    response.status = 503;
    response.set_content("the server has not started yet\n", "text/plain");
}

}  // namespace

StatusServer::StatusServer(const StatusBoard& statusBoard, const LoopWatch& loopWatch)
    : board(statusBoard), loop(loopWatch), http(std::make_unique<httplib::Server>()) {
    http->new_task_queue = [] { return new httplib::ThreadPool(WorkerThreads); };
    http->set_read_timeout(SocketTimeoutS);
    http->set_write_timeout(SocketTimeoutS);
    http->set_keep_alive_timeout(SocketTimeoutS);
    http->set_payload_max_length(4096);
    // The library's default also sets SO_REUSEPORT, which would let a second server bind the
    // same status port beside this one and take half of its requests.
    http->set_socket_options([](socket_t socket) {
        const int enable = 1;
        setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &enable, sizeof enable);
    });
    route();
}

StatusServer::~StatusServer() {
    stop();
}

void StatusServer::route() {
    http->Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
        const auto status = board.latest();
        if (status == nullptr) {
            return notYet(response);
        }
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
    http->Get("/history", [this](const httplib::Request&, httplib::Response& response) {
        response.set_content(renderHistoryJson(board.history()), "application/json");
    });
    http->Get("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(StatusPageHtml, "text/html; charset=utf-8");
    });
}

bool StatusServer::start(const ListenAddress& address, std::string& error) {
    errno = 0;
    const int bound = address.port != 0
                          ? (http->bind_to_port(address.host, address.port) ? address.port : -1)
                          : http->bind_to_any_port(address.host);
    if (bound <= 0) {
        error = errno != 0 ? std::strerror(errno) : "the address cannot be used";
        return false;
    }
    boundPort = static_cast<std::uint16_t>(bound);
    listenEnded.store(false);
    listener = std::thread([this] {
        http->listen_after_bind();
        listenEnded.store(true);
    });
    // A stop that came before the listening loop runs would be missed by it.
    while (!http->is_running() && !listenEnded.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (listenEnded.load()) {
        listener.join();
        error = "the listening loop ended at once";
        return false;
    }
    return true;
}

void StatusServer::stop() {
    if (!listener.joinable()) {
        return;
    }
    http->stop();
    listener.join();
}
