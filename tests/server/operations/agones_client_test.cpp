// The Agones SDK client against a stand-in sidecar: an HTTP server on 127.0.0.1 that records
// every call. The client's thread is real, so the test waits for calls with a bounded wait.

#include "server/operations/agones_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct Call {
    std::string method;
    std::string path;
    std::string body;
    std::string contentType;
    bool operator==(const Call&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Call& call) {
    return out << call.method << " " << call.path << " " << call.body;
}

class Sidecar {
public:
    Sidecar() {
        for (const char* path : {"/ready", "/health", "/shutdown"}) {
            http.Post(path, [this](const httplib::Request& request, httplib::Response& response) {
                record(request, response);
            });
        }
        http.Put("/metadata/label",
                 [this](const httplib::Request& request, httplib::Response& response) {
                     record(request, response);
                 });
        port = static_cast<std::uint16_t>(http.bind_to_any_port("127.0.0.1"));
        thread = std::thread([this] { http.listen_after_bind(); });
        while (!http.is_running()) {
            std::this_thread::sleep_for(1ms);
        }
    }
    ~Sidecar() {
        http.stop();
        thread.join();
    }

    // Waits until a call matches, at most 5 s; the calls up to and including it.
    bool waitFor(const std::string& method, const std::string& path, int count = 1) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, 5s, [&] { return countLocked(method, path) >= count; });
    }
    std::vector<Call> calls() {
        std::lock_guard<std::mutex> guard(lock);
        return recorded;
    }
    int countOf(const std::string& method, const std::string& path) {
        std::lock_guard<std::mutex> guard(lock);
        return countLocked(method, path);
    }
    // The next `count` calls to `path` are answered with status 500.
    void failNext(const std::string& path, int count) {
        std::lock_guard<std::mutex> guard(lock);
        failing = path;
        failuresLeft = count;
    }

    std::uint16_t port = 0;

private:
    int countLocked(const std::string& method, const std::string& path) const {
        int count = 0;
        for (const Call& call : recorded) {
            count += call.method == method && call.path == path;
        }
        return count;
    }
    void record(const httplib::Request& request, httplib::Response& response) {
        {
            std::lock_guard<std::mutex> guard(lock);
            recorded.push_back({request.method, request.path, request.body,
                                request.get_header_value("Content-Type")});
            if (request.path == failing && failuresLeft > 0) {
                --failuresLeft;
                response.status = 500;
            } else {
                response.set_content("{}", "application/json");
            }
        }
        changed.notify_all();
    }

    httplib::Server http;
    std::thread thread;
    std::mutex lock;  // recorded, failing, failuresLeft
    std::condition_variable changed;
    std::vector<Call> recorded;
    std::string failing;
    int failuresLeft = 0;
};

AgonesClient::Settings settingsFor(const Sidecar& sidecar) {
    AgonesClient::Settings settings;
    settings.host = "127.0.0.1";
    settings.port = sidecar.port;
    settings.healthInterval = 50ms;
    return settings;
}

TEST(AgonesClient, readyThenLabelAndHealthWhileTheLoopRunsThenShutdown) {
    Sidecar sidecar;
    std::ostringstream log;
    AgonesClient client(settingsFor(sidecar), log);
    client.setPlayerCount(0);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(sidecar.calls().empty()) << "nothing before the server listens";

    client.markReady();
    ASSERT_TRUE(sidecar.waitFor("POST", "/ready"));
    client.setPlayerCount(3);
    ASSERT_TRUE(sidecar.waitFor("PUT", "/metadata/label"));
    for (int pass = 0; pass < 60 && sidecar.countOf("POST", "/health") < 3; ++pass) {
        client.loopPassed();
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(sidecar.countOf("POST", "/health"), 3);
    client.shutdown(1s);

    const auto calls = sidecar.calls();
    const Call ready{"POST", "/ready", "{}", "application/json"};
    const Call label{"PUT", "/metadata/label", R"({"key":"players","value":"3"})",
                     "application/json"};
    const Call health{"POST", "/health", "{}", "application/json"};
    const Call shutdown{"POST", "/shutdown", "{}", "application/json"};
    ASSERT_GE(calls.size(), 5u);
    EXPECT_EQ(calls.front(), ready);
    EXPECT_EQ(calls.back(), shutdown);
    int labels = 0;
    for (std::size_t i = 1; i + 1 < calls.size(); ++i) {
        if (calls[i].path == "/metadata/label") {
            // Only a count the sidecar has not seen goes out; 0 was never sent, so it may be.
            EXPECT_TRUE(calls[i] == label || calls[i].body == R"({"key":"players","value":"0"})")
                << calls[i];
            ++labels;
        } else {
            EXPECT_EQ(calls[i], health);
        }
    }
    EXPECT_LE(labels, 2);
    EXPECT_EQ(log.str(), "");
}

TEST(AgonesClient, healthStopsWhenTheLoopStopsPassing) {
    Sidecar sidecar;
    std::ostringstream log;
    AgonesClient client(settingsFor(sidecar), log);
    client.markReady();
    // The loop passes until the first Health, however long Ready took to go out.
    for (int pass = 0; pass < 500 && sidecar.countOf("POST", "/health") == 0; ++pass) {
        client.loopPassed();
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(sidecar.countOf("POST", "/health"), 1);
    // No loopPassed from here on: after two intervals the health calls stop.
    std::this_thread::sleep_for(200ms);
    const int settled = sidecar.countOf("POST", "/health");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sidecar.countOf("POST", "/health"), settled);
    EXPECT_LE(settled, 3);
}

TEST(AgonesClient, aRefusedReadyIsTriedAgainAndTheFailureIsToldOnce) {
    Sidecar sidecar;
    sidecar.failNext("/ready", 2);
    std::ostringstream log;
    AgonesClient client(settingsFor(sidecar), log);
    client.markReady();
    ASSERT_TRUE(sidecar.waitFor("POST", "/ready", 3));
    client.shutdown(1s);
    EXPECT_EQ(log.str(),
              "Agones SDK: POST /ready failed: status 500\n"
              "Agones SDK: POST /ready works again\n");
}

TEST(AgonesClient, shutdownWithoutASidecarGivesUpWithinItsWait) {
    std::uint16_t closedPort = 0;
    {
        Sidecar gone;  // a port that was just free; nobody listens there any more
        closedPort = gone.port;
    }
    AgonesClient::Settings settings;
    settings.host = "127.0.0.1";
    settings.port = closedPort;
    std::ostringstream log;
    AgonesClient client(settings, log);
    client.markReady();
    const auto started = std::chrono::steady_clock::now();
    client.shutdown(500ms);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
    EXPECT_NE(log.str().find("Agones SDK: POST /shutdown failed: Connection"), std::string::npos)
        << log.str();
}

TEST(AgonesClient, portComesFromTheEnvironment) {
    const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {{"9358", 9358},
                                                                          {"0", std::nullopt},
                                                                          {"65536", std::nullopt},
                                                                          {"93x", std::nullopt},
                                                                          {"", std::nullopt}};
    for (const auto& [text, port] : cases) {
        SCOPED_TRACE(text);
        setenv(AgonesPortVariable, text, 1);
        EXPECT_EQ(AgonesClient::portFromEnvironment(), port);
    }
    unsetenv(AgonesPortVariable);
    EXPECT_EQ(AgonesClient::portFromEnvironment(), std::nullopt);
}

}  // namespace
