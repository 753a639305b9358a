#pragma once
// What the status endpoint and the admin interface share: an httplib server set up for a
// listener that a slow or silent client cannot hold up (every socket wait a second, requests of
// at most 4 KiB, a fixed pool of worker threads, and no SO_REUSEPORT, which would let a second
// server bind the same port beside it and take half of its requests), and its listening loop on
// a thread of its own.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "server/configuration/listen_address.h"

namespace httplib {
class Server;
}

class HttpListener {
public:
    explicit HttpListener(int workerThreads);
    ~HttpListener();
    HttpListener(const HttpListener&) = delete;
    HttpListener& operator=(const HttpListener&) = delete;

    // For the routes, before start.
    httplib::Server& server() { return *http; }
    // Binds and starts serving (port 0: any free port); false with the system's reason in
    // `error` when the address cannot be bound.
    bool start(const ListenAddress& address, std::string& error);
    std::uint16_t port() const { return boundPort; }
    // Stops serving and waits for the threads; a request under way is cut short after at most a
    // second. Safe to call when not started, and more than once.
    void stop();

private:
    std::unique_ptr<httplib::Server> http;
    std::thread listener;
    std::atomic<bool> listenEnded{false};
    std::uint16_t boundPort = 0;
};
