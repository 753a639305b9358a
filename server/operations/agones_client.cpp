#include "server/operations/agones_client.h"

#include <httplib.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

std::optional<std::uint16_t> AgonesClient::portFromEnvironment() {
    const char* text = std::getenv(AgonesPortVariable);
    if (text == nullptr) {
        return std::nullopt;
    }
    unsigned value = 0;
    const char* end = text + std::strlen(text);
    const auto [stop, failure] = std::from_chars(text, end, value);
    if (failure != std::errc() || stop != end || value < 1 || value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

AgonesClient::AgonesClient(const Settings& clientSettings, std::ostream& logStream)
    : settings(clientSettings), log(logStream) {
    worker = std::thread([this] { run(); });
}

AgonesClient::~AgonesClient() {
    {
        std::lock_guard<std::mutex> guard(stateLock);
        stopping = true;
    }
    changed.notify_all();
    if (worker.joinable()) {
        worker.join();
    }
}

void AgonesClient::markReady() {
    {
        std::lock_guard<std::mutex> guard(stateLock);
        readyWanted = true;
        lastLoopPass = Clock::now();
    }
    changed.notify_all();
}

void AgonesClient::loopPassed() {
    std::lock_guard<std::mutex> guard(stateLock);
    lastLoopPass = Clock::now();
}

void AgonesClient::setPlayerCount(int count) {
    {
        std::lock_guard<std::mutex> guard(stateLock);
        if (count == playersWanted && playersSent == count) {
            return;
        }
        playersWanted = count;
    }
    changed.notify_all();
}

void AgonesClient::shutdown(std::chrono::milliseconds wait) {
    {
        std::unique_lock<std::mutex> guard(stateLock);
        shutdownWanted = true;
        retryAt = {};
        changed.notify_all();
        changed.wait_for(guard, wait, [this] { return shutdownDone; });
        stopping = true;
    }
    changed.notify_all();
    if (worker.joinable()) {
        worker.join();
    }
}

AgonesClient::Work AgonesClient::nextWork(Clock::time_point now) {
    Work work;
    if (shutdownWanted) {
        work.shutdown = true;  // the last call; nothing else matters any more
        return work;
    }
    if (now < retryAt) {
        return work;
    }
    if (readyWanted && !readySent) {
        work.ready = true;
        return work;
    }
    if (!readySent) {
        return work;
    }
    if (playersSent != playersWanted) {
        work.players = playersWanted;
    }
    if (now >= nextHealthAt && now - lastLoopPass < 2 * settings.healthInterval) {
        work.health = true;
    }
    return work;
}

void AgonesClient::run() {
    std::unique_lock<std::mutex> guard(stateLock);
    while (!stopping) {
        const Clock::time_point now = Clock::now();
        const Work work = nextWork(now);
        if (!work.ready && !work.health && !work.players && !work.shutdown) {
            Clock::time_point wakeAt = readySent ? nextHealthAt : Clock::time_point::max();
            if (now < retryAt) {
                wakeAt = retryAt;
            } else if (readySent && now >= nextHealthAt) {
                // Health is due but the loop has gone quiet: look again an interval later.
                wakeAt = now + settings.healthInterval;
                nextHealthAt = wakeAt;
            }
            if (wakeAt == Clock::time_point::max()) {
                changed.wait(guard);
            } else {
                changed.wait_until(guard, wakeAt);
            }
            continue;
        }

        guard.unlock();
        bool ok = true;
        if (work.shutdown) {
            ok = call("POST", "/shutdown", "{}");
        } else if (work.ready) {
            ok = call("POST", "/ready", "{}");
        } else {
            if (work.players) {
                ok =
                    call("PUT", "/metadata/label",
                         R"({"key":"players","value":")" + std::to_string(*work.players) + "\"}") &&
                    ok;
            }
            if (work.health) {
                ok = call("POST", "/health", "{}") && ok;
            }
        }
        guard.lock();

        if (work.shutdown) {
            shutdownDone = true;  // sent or not: there is no time for another try
            changed.notify_all();
            return;
        }
        if (work.ready && ok) {
            readySent = true;
            nextHealthAt = Clock::now();
        }
        if (work.players && ok) {
            playersSent = *work.players;
        }
        if (work.health) {
            nextHealthAt = Clock::now() + settings.healthInterval;
        }
        if (!ok) {
            retryAt = Clock::now() + settings.healthInterval;
        }
    }
    shutdownDone = true;
    changed.notify_all();
}

bool AgonesClient::call(const char* method, const char* path, const std::string& body) {
    httplib::Client client(settings.host, settings.port);
    const auto timeout = settings.callTimeout;
    client.set_connection_timeout(timeout);
    client.set_read_timeout(timeout);
    client.set_write_timeout(timeout);
    const httplib::Result result = std::strcmp(method, "PUT") == 0
                                       ? client.Put(path, body, "application/json")
                                       : client.Post(path, body, "application/json");
    const bool ok = result && result->status == 200;
    const std::string key = std::string(method) + " " + path + ";";
    const bool wasFailing = failing.find(key) != std::string::npos;
    if (!ok && !wasFailing) {
        failing += key;
        log << "Agones SDK: " << method << " " << path << " failed: "
            << (result ? "status " + std::to_string(result->status)
                       : httplib::to_string(result.error()))
            << std::endl;
    } else if (ok && wasFailing) {
        failing.erase(failing.find(key), key.size());
        log << "Agones SDK: " << method << " " << path << " works again" << std::endl;
    }
    return ok;
}
