/*
 * Runs an httplib server on a background thread and tells the caller whether it came up. The
 * constructor sets the limits, routes are added through server(), and start binds on the calling
 * thread so that a bind error can be returned directly. Only then does the listening thread begin,
 * and stop ends and joins it.
 */
#include "server/operations/http_listener.h"

#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

// Every socket wait is this short, so stop never waits long on a silent client.
constexpr time_t SocketTimeoutS = 1;

}  // namespace

HttpListener::HttpListener(int workerThreads) : http(std::make_unique<httplib::Server>()) {
    http->new_task_queue = [workerThreads] {
        return new httplib::ThreadPool(static_cast<std::size_t>(workerThreads));
    };
    http->set_read_timeout(SocketTimeoutS);
    http->set_write_timeout(SocketTimeoutS);
    http->set_keep_alive_timeout(SocketTimeoutS);
    http->set_payload_max_length(4096);
    http->set_socket_options([](socket_t socket) {
        const int enable = 1;
        setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &enable, sizeof enable);
    });
}

HttpListener::~HttpListener() {
    stop();
}

bool HttpListener::start(const ListenAddress& address, std::string& error) {
    // Cleared so that an old error isn't reported as the reason for this bind.
    errno = 0;
    // Both branches give the bound port on success and a value of 0 or less on failure.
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
        // A std::thread must be joined before it is destroyed or assigned again.
        listener.join();
        error = "the listening loop ended at once";
        return false;
    }
    return true;
}

void HttpListener::stop() {
    // After the join the thread is no longer joinable, so a second call returns here.
    if (!listener.joinable()) {
        return;
    }
    http->stop();
    listener.join();
}
