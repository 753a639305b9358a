// The Agones SDK client against a stand-in sidecar: an HTTP server on 127.0.0.1 that records
// every call, keeps a Counter and a List as Agones does, and streams the GameServer's state on
// /watch/gameserver. The client's threads are real, so the test waits for calls with a bounded
// wait.

#include "server/operations/agones_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// One recorded request. The defaulted equality compares all four fields, so a test that compares
// against an expected Call checks the body and the Content-Type along with the route.
struct Call {
    std::string method;
    std::string path;
    std::string body;
    std::string contentType;
    bool operator==(const Call&) const = default;
};

// Lets gtest print a Call when an assertion fails. The content type is left out, so two calls that
// differ only there look the same in the message.
std::ostream& operator<<(std::ostream& out, const Call& call) {
    return out << call.method << " " << call.path << " " << call.body;
}

// Handlers run on the HTTP server's own threads while the test thread changes state and asks
// questions. What they share is guarded by one mutex, and one condition variable wakes both the
// test's waits and the open watch streams. A handler that finishes a call through record makes it
// visible to waitFor, countOf and calls.
class Sidecar {
public:
    Sidecar() {
        // All three routes only record, so their answers are decided in record, where failNext
        // takes effect.
        for (const char* path : {"/ready", "/health", "/shutdown"}) {
            http.Post(path, [this](const httplib::Request& request, httplib::Response& response) {
                record(request, response);
            });
        }
        http.Put("/metadata/label",
                 [this](const httplib::Request& request, httplib::Response& response) {
                     record(request, response);
                 });
        http.Post("/allocate",
                  [this](const httplib::Request& request, httplib::Response& response) {
                      record(request, response);
                      // Runs after record has let go of the mutex, because setState locks it again
                      // and std::mutex cannot be locked twice by one thread. An open watch then
                      // streams the new state to the client.
                      setState("Allocated");
                  });
        http.Patch("/v1beta1/counters/players",
                   [this](const httplib::Request& request, httplib::Response& response) {
                       // Returning before record keeps the refused call out of calls() and
                       // countOf, so a test cannot wait for it or count it.
                       if (!withCountsAndLists) {
                           response.status = 404;
                           return;
                       }
                       record(request, response);
                       std::lock_guard<std::mutex> guard(lock);
                       const std::string prefix = R"({"count":")";
                       // rfind with position 0 only tests the start of the body. For {"count":"1"}
                       // the rest after the prefix is 1"} and stoi stops at the quote, giving 1. A
                       // body of another shape leaves the counter as it was.
                       if (request.body.rfind(prefix, 0) == 0) {
                           counter = std::stoi(request.body.substr(prefix.size()));
                       }
                   });
        http.Post(R"(/v1beta1/lists/players:(addValue|removeValue))",
                  [this](const httplib::Request& request, httplib::Response& response) {
                      if (!withCountsAndLists) {
                          response.status = 404;
                          return;
                      }
                      record(request, response);
                      std::lock_guard<std::mutex> guard(lock);
                      const std::string prefix = R"({"value":")";
                      const std::string value = request.body.substr(
                          prefix.size(), request.body.size() - prefix.size() - 2);
                      // matches[1] is the verb captured by the route's pattern. Adding a value
                      // already held answers 409 and removing one not held answers 404, which
                      // replaces the status record left, so a client that sends a value twice gets
                      // an error and not a quiet success.
                      if (request.matches[1] == "addValue") {
                          if (!list.insert(value).second) {
                              response.status = 409;
                          }
                      } else if (list.erase(value) == 0) {
                          response.status = 404;
                      }
                  });
        http.Get("/watch/gameserver", [this](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider(
                "application/json",
                [this, sent = std::string()](std::size_t, httplib::DataSink& sink) mutable {
                    std::unique_lock<std::mutex> guard(lock);
                    // The server calls the provider again and again for as long as it returns
                    // true. The wait keeps that from spinning while nothing changes, and its 50 ms
                    // limit gives control back to the server regularly.
                    changed.wait_for(guard, 50ms, [&] { return closing || state != sent; });
                    if (closing) {
                        // False ends the stream, which frees the server thread that serves it.
                        // Without this an open watch could hold up the join in the destructor.
                        return false;
                    }
                    if (state != sent) {
                        sent = state;
                        // Built while the mutex is held, since it reads state. The newline at the
                        // end marks the end of one message in the stream.
                        const std::string line = R"({"result":{"object_meta":{"name":"gs"},)"
                                                 R"("status":{"state":")" +
                                                 state + "\"}}}\n";
                        // The write may block on the socket, so the mutex is released first;
                        // otherwise a slow reader would stop the other handlers and the test.
                        guard.unlock();
                        return sink.write(line.data(), line.size());
                    }
                    return true;
                });
        });
        // Binding happens here and not in the thread, so the port is known before settingsFor
        // reads it. The system picks a free one, which lets several sidecars exist at once.
        port = static_cast<std::uint16_t>(http.bind_to_any_port("127.0.0.1"));
        thread = std::thread([this] { http.listen_after_bind(); });
        // The constructor returns only when the server is running, so a client made right after it
        // does not meet a server that is still starting.
        while (!http.is_running()) {
            std::this_thread::sleep_for(1ms);
        }
    }
    // The order matters: closing is set under the mutex and announced so that watch providers
    // finish, then the server is stopped, and only then is its thread joined. The members the
    // handlers use are destroyed after that.
    ~Sidecar() {
        {
            std::lock_guard<std::mutex> guard(lock);
            closing = true;
        }
        changed.notify_all();
        http.stop();
        thread.join();
    }

    // The GameServer's state as the watch tells it, from now on.
    void setState(const std::string& newState) {
        {
            std::lock_guard<std::mutex> guard(lock);
            state = newState;
        }
        changed.notify_all();
    }
    // Waits until the Counter and the List hold these, at most 5 s.
    bool waitForPlayers(int count, const std::set<std::string>& values) {
        // Both values stand in one condition because they arrive in separate calls; between the
        // PATCH and the list call they can disagree for a moment. Returns false when the time runs
        // out.
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, 5s, [&] { return counter == count && list == values; });
    }

    // Waits until a call matches, at most 5 s; the calls up to and including it.
    bool waitFor(const std::string& method, const std::string& path, int count = 1) {
        // Calls recorded before the wait count too, so a call that has already arrived is not
        // missed. The result only tells whether at least `count` of them came in time; calls()
        // gives the calls themselves.
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, 5s, [&] { return countLocked(method, path) >= count; });
    }
    // Returns a copy, so a test can walk through it while handlers go on recording.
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
        // Holds one path at a time: a second call replaces the path and the number left. It
        // affects only routes that go through record.
        std::lock_guard<std::mutex> guard(lock);
        failing = path;
        failuresLeft = count;
    }

    std::uint16_t port = 0;
    // Read by the handlers without the mutex, so a test sets it before it creates the client.
    bool withCountsAndLists = true;  // false: 404 for the Counter and the List

private:
    // The caller must hold the mutex; taking it here would deadlock, as waitFor calls this from
    // inside its wait. Each comparison adds 0 or 1.
    int countLocked(const std::string& method, const std::string& path) const {
        int count = 0;
        for (const Call& call : recorded) {
            count += call.method == method && call.path == path;
        }
        return count;
    }
    // The call is recorded before its answer is chosen, so failed attempts are counted as well:
    // after failNext("/shutdown", 2) a shutdown that succeeds in the end counts 3. The mutex must
    // be free on entry.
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
    std::mutex lock;  // every field below
    std::condition_variable changed;
    std::vector<Call> recorded;
    std::string failing;
    int failuresLeft = 0;
    // Neither Ready nor Allocated, so a test that needs one of those sets it and the watch reports
    // a real change.
    std::string state = "Scheduled";
    int counter = 0;
    std::set<std::string> list;
    bool closing = false;
};

// The lifecycle calls alone: no Counter, List or watch.
AgonesClient::Settings settingsFor(const Sidecar& sidecar) {
    AgonesClient::Settings settings;
    settings.host = "127.0.0.1";
    settings.port = sidecar.port;
    // Short, so that several health calls fit into a test of a few hundred milliseconds.
    settings.healthInterval = 50ms;
    settings.playerCounter.clear();
    settings.playerList.clear();
    settings.watch = false;
    return settings;
}

// Adds the Counter, the List and the watch to the lifecycle calls. Both names must be "players",
// since the sidecar's routes have that name built in.
AgonesClient::Settings everythingFor(const Sidecar& sidecar) {
    AgonesClient::Settings settings = settingsFor(sidecar);
    settings.playerCounter = "players";
    settings.playerList = "players";
    settings.watch = true;
    settings.watchRetry = 50ms;
    return settings;
}

// Waits at most 5 s for `condition`.
template <typename Condition>
bool eventually(Condition condition) {
    // 500 rounds of 10 ms make the 5 s. The check after the loop covers a condition that became
    // true during the last sleep.
    for (int i = 0; i < 500; ++i) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

// Follows a whole life of the client: silence before markReady, Ready first, Shutdown last, and
// between them only labels, one allocation and health calls, whose order is left open because the
// client's threads decide it.
TEST(AgonesClient, readyThenLabelAndHealthWhileTheLoopRunsThenShutdown) {
    Sidecar sidecar;
    std::ostringstream log;
    AgonesClient client(settingsFor(sidecar), log);
    client.setPlayers({});
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(sidecar.calls().empty()) << "nothing before the server listens";

    client.markReady();
    ASSERT_TRUE(sidecar.waitFor("POST", "/ready"));
    client.setPlayers({"a", "b", "c"});
    ASSERT_TRUE(sidecar.waitFor("PUT", "/metadata/label"));
    // Health calls depend on loopPassed, so the test plays the server's loop until three have
    // arrived, for at most 60 passes of 10 ms plus the time the calls take.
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
    const Call allocate{"POST", "/allocate", "{}", "application/json"};
    const Call shutdown{"POST", "/shutdown", "{}", "application/json"};
    ASSERT_GE(calls.size(), 5u);
    EXPECT_EQ(calls.front(), ready);
    EXPECT_EQ(calls.back(), shutdown);
    int labels = 0;
    int allocates = 0;
    // Skips the first and the last call, which were checked above. Writing i + 1 < size avoids
    // subtracting from an unsigned size.
    for (std::size_t i = 1; i + 1 < calls.size(); ++i) {
        if (calls[i].path == "/metadata/label") {
            // Only a count the sidecar has not seen goes out; 0 was never sent, so
            // it may be.
            EXPECT_TRUE(calls[i] == label || calls[i].body == R"({"key":"players","value":"0"})")
                << calls[i];
            ++labels;
        } else if (calls[i].path == "/allocate") {
            // Players joined a server whose state is not known (no watch here): it allocates.
            EXPECT_EQ(calls[i], allocate);
            ++allocates;
        } else {
            EXPECT_EQ(calls[i], health);
        }
    }
    EXPECT_LE(labels, 2);
    EXPECT_EQ(allocates, 1);
    // Nothing failed, so the client must have written nothing.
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
    // By now 200 ms have gone by, four health intervals, so calls already on their way have
    // arrived. The next 300 ms, six more intervals, must not add one.
    const int settled = sidecar.countOf("POST", "/health");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sidecar.countOf("POST", "/health"), settled);
    EXPECT_LE(settled, 3);
}

TEST(AgonesClient, aRefusedReadyIsTriedAgainAndTheFailureIsToldOnce) {
    Sidecar sidecar;
    // The sidecar sees three attempts, answered 500, 500 and then 200. Two failures in a row give
    // one line in the log, and the first success gives the second line.
    sidecar.failNext("/ready", 2);
    std::ostringstream log;
    AgonesClient client(settingsFor(sidecar), log);
    client.markReady();
    ASSERT_TRUE(sidecar.waitFor("POST", "/ready", 3));
    // waitFor returns once the third attempt is recorded, which may be before the client has read
    // its answer. The log is therefore compared only after the shutdown.
    client.shutdown(1s);
    EXPECT_EQ(log.str(),
              "Agones SDK: POST /ready failed: status 500\n"
              "Agones SDK: POST /ready works again\n");
}

TEST(AgonesClient, shutdownWithoutASidecarGivesUpWithinItsWait) {
    // A port held by a socket that does not listen: a connection there is refused, and no other
    // program can take the port while the test runs, as it could a port just let go.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in `address` is still 0 from the value initialisation, so the system picks a free
    // one; getsockname then tells which.
    ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::uint16_t closedPort = ntohs(address.sin_port);
    AgonesClient::Settings settings;
    settings.host = "127.0.0.1";
    settings.port = closedPort;
    std::ostringstream log;
    AgonesClient client(settings, log);
    client.markReady();
    const auto started = std::chrono::steady_clock::now();
    client.shutdown(500ms);
    // The wait given is 500 ms; the other second is slack for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
    // Searched for and not compared as a whole, because markReady meets the same closed port and
    // may log too, and the text after "Connection" is left open.
    EXPECT_NE(log.str().find("Agones SDK: POST /shutdown failed: Connection"), std::string::npos)
        << log.str();
    ::close(holder);
}

// The players go into the label, the Counter and the List as they join and leave;
// the first player on a server that is still Ready allocates it, once.
TEST(AgonesClient, playersAreKeptInTheCounterAndTheListAndTheFirstJoinAllocates) {
    Sidecar sidecar;
    std::ostringstream log;
    AgonesClient client(everythingFor(sidecar), log);
    client.markReady();
    ASSERT_TRUE(sidecar.waitFor("POST", "/ready"));
    sidecar.setState("Ready");
    // Waiting for this first PATCH shows that the client is already reporting, so the check for no
    // allocation that follows is not merely too early.
    ASSERT_TRUE(sidecar.waitFor("PATCH", "/v1beta1/counters/players"));  // the count of 0
    EXPECT_EQ(sidecar.countOf("POST", "/allocate"), 0);

    client.setPlayers({"10.0.0.1:5000"});
    // Waiting after each change makes sure the sidecar has seen this set of players before the
    // next one replaces it.
    ASSERT_TRUE(sidecar.waitForPlayers(1, {"10.0.0.1:5000"}));
    ASSERT_TRUE(sidecar.waitFor("POST", "/allocate"));
    client.setPlayers({"10.0.0.1:5000", "10.0.0.2:6000"});
    ASSERT_TRUE(sidecar.waitForPlayers(2, {"10.0.0.1:5000", "10.0.0.2:6000"}));
    client.setPlayers({"10.0.0.2:6000"});
    ASSERT_TRUE(sidecar.waitForPlayers(1, {"10.0.0.2:6000"}));
    client.setPlayers({});
    ASSERT_TRUE(sidecar.waitForPlayers(0, {}));
    ASSERT_TRUE(sidecar.waitFor("PUT", "/metadata/label", 1));
    client.shutdown(1s);

    EXPECT_EQ(sidecar.countOf("POST", "/allocate"),
              1);  // the server was Allocated from then on
    const std::vector<Call> calls = sidecar.calls();
    const Call add{"POST", "/v1beta1/lists/players:addValue", R"({"value":"10.0.0.1:5000"})",
                   "application/json"};
    const Call count{"PATCH", "/v1beta1/counters/players", R"({"count":"1"})", "application/json"};
    const Call label{"PUT", "/metadata/label", R"({"key":"players","value":"0"})",
                     "application/json"};
    // Looked up anywhere in the record, since the order between label, Counter and List calls is
    // not part of what is tested.
    EXPECT_NE(std::find(calls.begin(), calls.end(), add), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), count), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), label), calls.end());
    EXPECT_EQ(log.str(), "");
}

// The leave that ends a match is told to Agones though the server stops at once: the players'
// figures go once more, then the Shutdown.
TEST(AgonesClient, theLastLeaveIsToldBeforeTheShutdown) {
    Sidecar sidecar;
    std::ostringstream log;
    AgonesClient client(everythingFor(sidecar), log);
    client.markReady();
    sidecar.setState("Ready");
    client.setPlayers({"10.0.0.1:5000"});
    ASSERT_TRUE(sidecar.waitForPlayers(1, {"10.0.0.1:5000"}));
    // No wait before the shutdown on purpose: the client still has the leave to report when it is
    // told to stop.
    client.setPlayers({});
    client.shutdown(1s);
    const std::vector<Call> calls = sidecar.calls();
    // Index of the last matching call, or -1 if there is none. The loop tests i before lowering
    // it, so the unsigned index stops at 0 without wrapping.
    const auto at = [&](const std::string& method, const std::string& path) {
        for (std::size_t i = calls.size(); i-- > 0;) {
            if (calls[i].method == method && calls[i].path == path) return static_cast<int>(i);
        }
        return -1;
    };
    const int shutdown = at("POST", "/shutdown");
    ASSERT_GE(shutdown, 0);
    // Also guards the next check: a missing removal would give -1, which is less than the
    // shutdown's index and would pass.
    EXPECT_EQ(sidecar.countOf("POST", "/v1beta1/lists/players:removeValue"), 1);
    EXPECT_LT(at("POST", "/v1beta1/lists/players:removeValue"), shutdown);
    EXPECT_LT(at("PATCH", "/v1beta1/counters/players"), shutdown);
    // The index cannot be -1 here, because waitForPlayers saw the count reach 1 and only a PATCH
    // sets it. The last PATCH must carry 0.
    EXPECT_EQ(calls[static_cast<std::size_t>(at("PATCH", "/v1beta1/counters/players"))].body,
              R"({"count":"0"})");
}

// A server Allocated by someone else is not allocated again, and says since when it
// has waited for a player, until one joins.
TEST(AgonesClient, anAllocatedServerTellsSinceWhenNobodyHasJoinedIt) {
    Sidecar sidecar;
    std::ostringstream log;
    AgonesClient client(everythingFor(sidecar), log);
    client.markReady();
    sidecar.setState("Ready");
    EXPECT_FALSE(client.allocatedEmptySince().has_value());
    // Taken before the state changes, so the time the client notes on seeing Allocated cannot be
    // earlier.
    const auto before = AgonesClient::Clock::now();
    sidecar.setState("Allocated");
    // The state reaches the client through the watch on another thread, so it has to be polled
    // for.
    ASSERT_TRUE(eventually([&] { return client.allocatedEmptySince().has_value(); }));
    EXPECT_GE(*client.allocatedEmptySince(), before);

    client.setPlayers({"10.0.0.1:5000"});
    // Checked without waiting: setPlayers must have cleared the time by its return.
    EXPECT_FALSE(client.allocatedEmptySince().has_value());
    ASSERT_TRUE(sidecar.waitForPlayers(1, {"10.0.0.1:5000"}));
    client.setPlayers({});  // the match emptied: that is <shutdownWhenEmpty>'s business
    EXPECT_FALSE(client.allocatedEmptySince().has_value());
    client.shutdown(1s);
    // The state was already Allocated when the player joined, so the join must not allocate again.
    EXPECT_EQ(sidecar.countOf("POST", "/allocate"), 0);
}

TEST(AgonesClient, aFailedShutdownIsTriedAgainWithinItsWait) {
    Sidecar sidecar;
    sidecar.failNext("/shutdown", 2);
    std::ostringstream log;
    AgonesClient::Settings settings = settingsFor(sidecar);
    // With 20 ms between attempts, two failures and the success fit easily into the 2 s given to
    // shutdown.
    settings.shutdownRetry = 20ms;
    AgonesClient client(settings, log);
    client.markReady();
    ASSERT_TRUE(sidecar.waitFor("POST", "/ready"));
    client.shutdown(2s);
    EXPECT_EQ(sidecar.countOf("POST", "/shutdown"), 3);
    EXPECT_EQ(log.str(),
              "Agones SDK: POST /shutdown failed: status 500\n"
              "Agones SDK: POST /shutdown works again\n");
}

// A GameServer without the Counter and List (or without the feature) answers 404:
// said once, and not asked again.
TEST(AgonesClient, aCounterAndListTheGameServerDoesNotHaveAreLeftAlone) {
    Sidecar sidecar;
    sidecar.withCountsAndLists = false;
    std::ostringstream log;
    AgonesClient client(everythingFor(sidecar), log);
    client.markReady();
    client.setPlayers({"10.0.0.1:5000"});
    ASSERT_TRUE(sidecar.waitFor("PUT", "/metadata/label"));
    // A second change gives the client another occasion to ask for the Counter and the List; the
    // log must still hold one line for each. The label's route does not look at the flag, so
    // labels keep arriving and can be waited for.
    client.setPlayers({"10.0.0.1:5000", "10.0.0.2:6000"});
    ASSERT_TRUE(sidecar.waitFor("PUT", "/metadata/label", 2));
    client.shutdown(1s);
    EXPECT_EQ(log.str(),
              "Agones SDK: the GameServer has no Counter 'players' (404); the "
              "players are not "
              "kept in it\n"
              "Agones SDK: the GameServer has no List 'players' (404); the players "
              "are not kept "
              "in it\n");
}

TEST(AgonesClient, theStateIsReadFromAWatchLine) {
    // The good lines have other fields around the state and spaces around its colon. The rest lack
    // the state, its value, the closing quote or any text, and must give nullopt.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {R"({"result":{"object_meta":{"name":"gs"},"status":{"state":"Allocated"}}})", "Allocated"},
        {R"({"result":{"status":{"address":"1.2.3.4","state" : "Ready","ports":[]}}})", "Ready"},
        {R"({"result":{"status":{}}})", std::nullopt},
        {R"({"result":{"status":{"state":}}})", std::nullopt},
        {R"({"result":{"status":{"state":"Ready)", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [line, state] : cases) {
        SCOPED_TRACE(line);
        EXPECT_EQ(AgonesClient::stateInWatchLine(line), state);
    }
}

TEST(AgonesClient, portComesFromTheEnvironment) {
    // A port has to fit 16 bits, so 65536 is one too many. 0 is refused, and "93x" is refused as a
    // whole and not read as 93.
    const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {{"9358", 9358},
                                                                          {"0", std::nullopt},
                                                                          {"65536", std::nullopt},
                                                                          {"93x", std::nullopt},
                                                                          {"", std::nullopt}};
    for (const auto& [text, port] : cases) {
        SCOPED_TRACE(text);
        // The last argument, 1, overwrites the value left by the case before.
        setenv(AgonesPortVariable, text, 1);
        EXPECT_EQ(AgonesClient::portFromEnvironment(), port);
    }
    // Covers the variable that is not set at all, and keeps the last case from reaching later
    // tests in the same process.
    unsetenv(AgonesPortVariable);
    EXPECT_EQ(AgonesClient::portFromEnvironment(), std::nullopt);
}

}  // namespace
