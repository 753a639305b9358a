/*
 * Reports the game server's state to the Agones SDK over HTTP and follows the state that Agones
 * gives it. The public methods make no HTTP calls: under stateLock they record what is wanted, and
 * most of them wake the worker thread. The worker asks nextWork for the difference between what is
 * wanted and what was sent, makes those calls with the lock released, then records what got
 * through. An optional second thread reads the watch stream and passes each state to stateSeen,
 * which may ask for an Allocate. Apart from a Shutdown, nothing is sent until markReady was called
 * and the Ready call has succeeded.
 */
#include "server/operations/agones_client.h"

#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace {

// The watch's lines are short; a longer one is dropped whole rather than held without bound.
constexpr std::size_t WatchLineLimit = 1 << 20;

// The watch waits on a quiet stream for as long as the GameServer does not change; only a stop
// cuts it short.
constexpr std::chrono::hours WatchReadTimeout{24};

}  // namespace

// Accepts the variable only when its whole text is a decimal number from 1 to 65535. An unset
// variable, an empty one, "80a" and "70000" all give no port.
std::optional<std::uint16_t> AgonesClient::portFromEnvironment() {
    const char* text = std::getenv(AgonesPortVariable);
    if (text == nullptr) {
        return std::nullopt;
    }
    unsigned value = 0;
    const char* end = text + std::strlen(text);
    const auto [stop, failure] = std::from_chars(text, end, value);
    // from_chars stops at the first character that is not a digit without calling it an error, so
    // trailing text shows only by stop falling short of end.
    if (failure != std::errc() || stop != end || value < 1 || value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// Scans for the field instead of parsing the JSON, and looks at its first occurrence alone. In
// {"state": "Ready"} the key is at 1, so the search for the colon starts at 1 + 7 = 8, the length
// of the key with its quotes; the opening quote is at 10 and the closing one at 16, which leaves
// 16 - 10 - 1 = 5 characters.
std::optional<std::string> AgonesClient::stateInWatchLine(const std::string& line) {
    // "state" is a field of the GameServer's status only; its value is a plain word.
    const std::size_t key = line.find("\"state\"");
    if (key == std::string::npos) {
        return std::nullopt;
    }
    std::size_t at = line.find_first_not_of(" \t", key + 7);
    if (at == std::string::npos || line[at] != ':') {
        return std::nullopt;
    }
    at = line.find_first_not_of(" \t", at + 1);
    if (at == std::string::npos || line[at] != '"') {
        return std::nullopt;
    }
    const std::size_t end = line.find('"', at + 1);
    // A value without its closing quote or longer than 64 characters is taken as no state at all.
    if (end == std::string::npos || end - at - 1 > 64) {
        return std::nullopt;
    }
    return line.substr(at + 1, end - at - 1);
}

AgonesClient::AgonesClient(const Settings& clientSettings, std::ostream& logStream)
    : settings(clientSettings), log(logStream) {
    // The threads start in the body, after the members they use are initialised. With the watch
    // off, watcher stays not joinable and the destructor skips its loop.
    worker = std::thread([this] { run(); });
    if (settings.watch) {
        watcher = std::thread([this] { watchLoop(); });
    }
}

// Ends both threads without sending a Shutdown; that takes a call to shutdown() first. The worker
// finishes the round it is in, so this can last as long as the calls on their way.
AgonesClient::~AgonesClient() {
    {
        std::lock_guard<std::mutex> guard(stateLock);
        stopping = true;
    }
    changed.notify_all();
    if (worker.joinable()) {
        worker.join();
    }
    // The watch may be inside a request that only a cut ends; it may also be about to open one,
    // so the cut is repeated until the thread has seen the stop.
    while (watcher.joinable()) {
        {
            std::lock_guard<std::mutex> guard(watchLock);
            if (watchClient != nullptr) {
                // Called under watchLock, which watchLoop also takes to clear the pointer before
                // its client is destroyed, so the client still exists here.
                watchClient->stop();
            }
        }
        std::unique_lock<std::mutex> guard(stateLock);
        if (changed.wait_for(guard, std::chrono::milliseconds(50), [this] { return watchEnded; })) {
            guard.unlock();
            watcher.join();
        }
    }
}

void AgonesClient::markReady() {
    {
        std::lock_guard<std::mutex> guard(stateLock);
        readyWanted = true;
        // Counts as a loop pass, so that the first Health is not held back for want of one.
        lastLoopPass = Clock::now();
    }
    changed.notify_all();
}

void AgonesClient::loopPassed() {
    std::lock_guard<std::mutex> guard(stateLock);
    // No wake-up is needed: the worker reads this time when a Health falls due.
    lastLoopPass = Clock::now();
}

// Records the wanted count and the set of values. The two can differ, as equal entries count
// separately but merge in the set: {"a", "a"} gives a count of 2 and one value, so both are
// compared.
void AgonesClient::setPlayers(const std::vector<std::string>& players) {
    {
        std::lock_guard<std::mutex> guard(stateLock);
        const int count = static_cast<int>(players.size());
        std::set<std::string> now(players.begin(), players.end());
        if (count == playersWanted && now == listWanted) {
            return;  // the common case, every pass: nothing changed
        }
        // Only the step from no players to some asks for an Allocate, and not when the watch has
        // already told of one.
        if (playersWanted == 0 && count > 0 && gameServerState != "Allocated") {
            allocateWanted = true;
        }
        if (count > 0) {
            joinedSinceReady = true;
            joinedSinceAllocated = allocatedAt.has_value();
        }
        playersWanted = count;
        listWanted = std::move(now);
    }
    changed.notify_all();
}

// Gives the time the current allocation was seen, as long as no player has joined since. It gives
// nothing when the server is not allocated or when someone has joined, even if they have left
// again.
std::optional<AgonesClient::Clock::time_point> AgonesClient::allocatedEmptySince() const {
    std::lock_guard<std::mutex> guard(stateLock);
    if (!allocatedAt || joinedSinceAllocated) {
        return std::nullopt;
    }
    return allocatedAt;
}

// Asks for the Shutdown and waits until the worker is done or the time is up. The join can outlast
// `wait` by the calls already on their way. A second call finds the worker joined and sends
// nothing more.
void AgonesClient::shutdown(std::chrono::milliseconds wait) {
    {
        std::unique_lock<std::mutex> guard(stateLock);
        shutdownWanted = true;
        shutdownBy = Clock::now() + wait;
        // Drops the pause left by an earlier failure, which could otherwise use up the time
        // allowed.
        retryAt = {};
        changed.notify_all();
        changed.wait_until(guard, shutdownBy, [this] { return shutdownDone; });
        stopping = true;
    }
    changed.notify_all();
    if (worker.joinable()) {
        worker.join();
    }
}

void AgonesClient::stateSeen(const std::string& state) {
    {
        std::lock_guard<std::mutex> guard(stateLock);
        // The stream can repeat a state when something else in the GameServer changes; leaving
        // here keeps allocatedAt at the first sight of the allocation.
        if (state == gameServerState) {
            return;
        }
        gameServerState = state;
        if (state == "Allocated") {
            allocatedAt = Clock::now();
            // A player that came and went before the watch told of the Allocate it caused has
            // joined this match too.
            joinedSinceAllocated = joinedSinceReady;
            allocateWanted = false;  // someone else allocated it, or our own Allocate did
        } else {
            allocatedAt.reset();
            if (state == "Ready") {
                // A new Ready starts a new match, so joins count afresh, with the players present
                // now as the first of them.
                joinedSinceReady = playersWanted > 0;
                allocateWanted = allocateWanted || playersWanted > 0;  // or it may be taken away
            }
        }
    }
    changed.notify_all();
}

// Picks the calls for one round; the caller holds stateLock. Empty work means there is nothing to
// do yet, and run() then works out how long to sleep. A Shutdown goes before the rest, then the
// pause after a failure, then Ready, which travels alone; the other calls may share a round.
AgonesClient::Work AgonesClient::nextWork(Clock::time_point now) {
    Work work;
    if (shutdownWanted) {
        if (now < retryAt || now >= shutdownBy) {
            return work;
        }
        // One round for the players' figures, should they have changed since they were last
        // sent (the leave that ended the match, most often), then the Shutdown: whatever that
        // round's calls do, the Shutdown comes next.
        if (!finalPlayersTaken && readySent) {
            // Set before the calls are made, so the extra round happens once, even if it fails.
            finalPlayersTaken = true;
            addPlayerWork(work);
            if (work.any()) {
                return work;
            }
        }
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
    work.allocate = allocateWanted;
    addPlayerWork(work);
    // Health depends on the main loop still turning, so that a hung server stops reporting itself
    // healthy. With an interval of 5 s, a last pass 9 s ago still lets it go out, and one 10 s ago
    // does not.
    if (now >= nextHealthAt && now - lastLoopPass < 2 * settings.healthInterval) {
        work.health = true;
    }
    return work;
}

// Compares what was sent with what is wanted, so changes that cancel out between two rounds cost
// no call. A Counter or List with no name set, or one found missing, is left alone.
void AgonesClient::addPlayerWork(Work& work) const {
    if (labelSent != playersWanted) {
        work.label = playersWanted;
    }
    if (!settings.playerCounter.empty() && !counterMissing && counterSent != playersWanted) {
        work.counter = playersWanted;
    }
    if (!settings.playerList.empty() && !listMissing) {
        // One value a round, removals first, so that the List never holds more than the slots.
        for (const std::string& value : listSent) {
            // With A and B sent and B and C wanted, this round removes A, the next adds C, and the
            // one after finds no difference.
            if (listWanted.count(value) == 0) {
                work.listRemove = value;
                break;
            }
        }
        if (!work.listRemove) {
            for (const std::string& value : listWanted) {
                if (listSent.count(value) == 0) {
                    work.listAdd = value;
                    break;
                }
            }
        }
    }
}

void AgonesClient::run() {
    // Held throughout except while waiting and during the HTTP calls.
    std::unique_lock<std::mutex> guard(stateLock);
    while (!stopping) {
        const Clock::time_point now = Clock::now();
        const Work work = nextWork(now);
        if (!work.any()) {
            if (shutdownWanted && now >= shutdownBy) {
                break;  // given up
            }
            // Before Ready has gone out there is no time to wake for, just a notification.
            Clock::time_point wakeAt = readySent ? nextHealthAt : Clock::time_point::max();
            if (now < retryAt) {
                // The deadline is included so that the worker gives up on time instead of sleeping
                // through to a later retry.
                wakeAt = shutdownWanted ? std::min(retryAt, shutdownBy) : retryAt;
            } else if (readySent && now >= nextHealthAt) {
                // Health is due but the loop has gone quiet: look again an interval later.
                wakeAt = now + settings.healthInterval;
                // Moved forward because the old time has passed: waiting for it would return at
                // once, and the loop would spin until the main loop came back.
                nextHealthAt = wakeAt;
            }
            if (wakeAt == Clock::time_point::max()) {
                // An untimed wait stands in for the largest time point, whose conversion to
                // another clock could overflow.
                changed.wait(guard);
            } else {
                changed.wait_until(guard, wakeAt);
            }
            continue;
        }

        // Released so that the game's threads do not wait for HTTP in setPlayers or loopPassed.
        // `work` is a copy, so it keeps its values while the wanted ones change.
        guard.unlock();
        bool ok = true;
        // Done also stands for a call that was not made, so the tests after the round look at
        // `work` as well.
        Outcome counter = Outcome::Done;
        Outcome listCall = Outcome::Done;
        if (work.shutdown) {
            ok = call("POST", "/shutdown", "{}") == Outcome::Done;
        } else if (work.ready) {
            ok = call("POST", "/ready", "{}") == Outcome::Done;
        } else {
            if (work.allocate) {
                // The call stands before `&& ok` so that it is made even when an earlier one in
                // the round failed.
                ok = call("POST", "/allocate", "{}") == Outcome::Done && ok;
            }
            if (work.label) {
                ok = call("PUT", "/metadata/label",
                          R"({"key":"players","value":")" + std::to_string(*work.label) + "\"}") ==
                         Outcome::Done &&
                     ok;
            }
            if (work.counter) {
                counter = call("PATCH", "/v1beta1/counters/" + settings.playerCounter,
                               R"({"count":")" + std::to_string(*work.counter) + "\"}");
                // Missing is not a failure here: trying again would not create the Counter, and
                // the flag set below ends the attempts.
                ok = counter != Outcome::Failed && ok;
            }
            if (work.listRemove) {
                // 404 for a value not in the List: it is not there, as wanted.
                listCall = call("POST", "/v1beta1/lists/" + settings.playerList + ":removeValue",
                                R"({"value":")" + *work.listRemove + "\"}", 404);
                ok = listCall != Outcome::Failed && ok;
            } else if (work.listAdd) {
                // 409 for a value already in the List: it is there, as wanted.
                listCall = call("POST", "/v1beta1/lists/" + settings.playerList + ":addValue",
                                R"({"value":")" + *work.listAdd + "\"}", 409);
                ok = listCall != Outcome::Failed && ok;
            }
            if (work.health) {
                ok = call("POST", "/health", "{}") == Outcome::Done && ok;
            }
        }
        if (counter == Outcome::Missing) {
            reportMissing("Counter", settings.playerCounter);
        }
        if (listCall == Outcome::Missing) {
            reportMissing("List", settings.playerList);
        }
        guard.lock();

        if (work.shutdown) {
            if (ok) {
                break;
            }
            retryAt = Clock::now() + settings.shutdownRetry;
            continue;
        }
        if (work.ready && ok) {
            readySent = true;
            // Makes the first Health due in the very next round.
            nextHealthAt = Clock::now();
        }
        if (work.allocate && ok) {
            allocateWanted = false;
        }
        if (work.label && ok) {
            // Takes the value that was sent, not playersWanted, which may have moved on during the
            // call. If 3 was sent while the count rose to 4, the difference remains and the next
            // round sends 4. The label has no outcome of its own, so a failure elsewhere in the
            // round has it sent again.
            labelSent = *work.label;
        }
        if (work.counter && counter == Outcome::Done) {
            counterSent = *work.counter;
        }
        counterMissing = counterMissing || counter == Outcome::Missing;
        if (listCall == Outcome::Done) {
            if (work.listRemove) {
                listSent.erase(*work.listRemove);
            } else if (work.listAdd) {
                listSent.insert(*work.listAdd);
            }
        }
        listMissing = listMissing || listCall == Outcome::Missing;
        if (work.health) {
            // Counted from the end of the round whether or not the Health got through.
            nextHealthAt = Clock::now() + settings.healthInterval;
        }
        // A failed call is tried again a health interval later, unless a Shutdown was asked for
        // meanwhile (while the call was on its way, or this was the round before it): that
        // comes next, and no retry may push it past its deadline.
        if (!ok && !shutdownWanted) {
            retryAt = Clock::now() + settings.healthInterval;
        }
    }
    // Set on each way out, giving up included, so it tells shutdown() that the worker has ended,
    // not that the call succeeded.
    shutdownDone = true;
    changed.notify_all();
}

// Opens the stream, reads it until it ends or is cut, waits watchRetry and opens it again, until a
// stop is seen. The stream's callbacks run on this thread with no lock held, so stateSeen can take
// stateLock.
void AgonesClient::watchLoop() {
    while (true) {
        {
            std::lock_guard<std::mutex> guard(stateLock);
            if (stopping) {
                break;
            }
        }
        httplib::Client client(settings.host, settings.port);
        client.set_connection_timeout(settings.callTimeout);
        client.set_read_timeout(WatchReadTimeout);
        {
            std::lock_guard<std::mutex> guard(watchLock);
            // Published so that the destructor can cut the request; cleared under the same lock
            // before the client goes out of scope.
            watchClient = &client;
        }
        std::string line;
        bool overlong = false;
        bool anyLine = false;
        const httplib::Result result = client.Get(
            "/watch/gameserver", httplib::Headers{{"Accept", "application/json"}},
            [&](const httplib::Response& response) { return response.status == 200; },
            [&](const char* data, std::size_t length) {
                // Data comes in pieces cut at arbitrary places, so `line` lives across calls:
                // {"state":"Re followed by ady"} and a line break gives one line.
                for (std::size_t i = 0; i < length; ++i) {
                    if (data[i] != '\n') {
                        // A line of exactly WatchLineLimit characters is still kept; one more
                        // marks it, and the rest is skipped up to the line break, where reading
                        // starts afresh.
                        overlong = overlong || line.size() >= WatchLineLimit;
                        if (!overlong) {
                            line += data[i];
                        }
                        continue;
                    }
                    if (!overlong) {
                        if (const auto state = stateInWatchLine(line)) {
                            stateSeen(*state);
                            anyLine = true;
                        }
                    }
                    line.clear();
                    overlong = false;
                }
                return true;
            });
        {
            std::lock_guard<std::mutex> guard(watchLock);
            watchClient = nullptr;
        }
        std::unique_lock<std::mutex> guard(stateLock);
        // Tested before the result is judged, so a request cut by the destructor is not logged as
        // a failure.
        if (stopping) {
            break;
        }
        const bool failed = !result || result->status != 200;
        const std::string key = "GET /watch/gameserver;";
        {
            // Taken while stateLock is held. The other users of logLock take it without stateLock;
            // taking stateLock inside it would risk a deadlock.
            std::lock_guard<std::mutex> logGuard(logLock);
            const bool wasFailing = failing.find(key) != std::string::npos;
            if (failed && !wasFailing) {
                failing += key;
                log << "Agones SDK: GET /watch/gameserver failed: "
                    << (result ? "status " + std::to_string(result->status)
                               : httplib::to_string(result.error()))
                    << std::endl;
            } else if (!failed && anyLine && wasFailing) {
                failing.erase(failing.find(key), key.size());
                log << "Agones SDK: GET /watch/gameserver works again" << std::endl;
            }
        }
        // The predicate keeps the worker's and the game's notifications from cutting the pause
        // short; only a stop does.
        changed.wait_for(guard, settings.watchRetry, [this] { return stopping; });
    }
    std::lock_guard<std::mutex> guard(stateLock);
    // The last thing the thread does; the destructor repeats its cut until it sees this, then
    // joins.
    watchEnded = true;
    changed.notify_all();
}

// Makes one request with a client of its own and sorts the answer: 200 or alsoDone is Done,
// another 404 is Missing, the rest Failed. A lasting failure is logged once, and once more when
// the call works again.
AgonesClient::Outcome AgonesClient::call(const char* method, const std::string& path,
                                         const std::string& body, int alsoDone) {
    httplib::Client client(settings.host, settings.port);
    const auto timeout = settings.callTimeout;
    // Connecting, reading and writing each get the full timeout, so a whole call can take longer
    // than one of them.
    client.set_connection_timeout(timeout);
    client.set_read_timeout(timeout);
    client.set_write_timeout(timeout);
    httplib::Result result{nullptr, httplib::Error::Unknown};
    if (std::strcmp(method, "PUT") == 0) {
        result = client.Put(path.c_str(), body, "application/json");
    } else if (std::strcmp(method, "PATCH") == 0) {
        result = client.Patch(path.c_str(), body, "application/json");
    } else {
        result = client.Post(path.c_str(), body, "application/json");
    }
    Outcome outcome = Outcome::Failed;
    // alsoDone is tested before the 404 below, so removing a value that is already gone ends as
    // Done, not Missing.
    if (result && (result->status == 200 || result->status == alsoDone)) {
        outcome = Outcome::Done;
    } else if (result && result->status == 404) {
        outcome = Outcome::Missing;
    }
    // `failing` is a string used as a set, with one entry per method and path, such as "POST
    // /health;". The semicolon closes the entry, so a path does not match a longer one that begins
    // with it.
    const std::string key = std::string(method) + " " + path + ";";
    std::lock_guard<std::mutex> guard(logLock);
    const bool wasFailing = failing.find(key) != std::string::npos;
    if (outcome == Outcome::Failed && !wasFailing) {
        failing += key;
        log << "Agones SDK: " << method << " " << path << " failed: "
            << (result ? "status " + std::to_string(result->status)
                       : httplib::to_string(result.error()))
            << std::endl;
    } else if (outcome == Outcome::Done && wasFailing) {
        failing.erase(failing.find(key), key.size());
        log << "Agones SDK: " << method << " " << path << " works again" << std::endl;
    }
    return outcome;
}

// Runs once for a Counter or List, since the flag that run() sets right after keeps addPlayerWork
// from asking for it again.
void AgonesClient::reportMissing(const char* what, const std::string& name) {
    std::lock_guard<std::mutex> guard(logLock);
    log << "Agones SDK: the GameServer has no " << what << " '" << name
        << "' (404); the players are not kept in it" << std::endl;
}
