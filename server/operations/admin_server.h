#pragma once
// The admin interface: an HTTP listener of its own (127.0.0.1 unless configured otherwise),
// off unless <admin> names a token file. Every request carries "Authorization: Bearer TOKEN";
// one without the token is answered 401 and nothing else. Every request is logged, with its
// outcome (refusals at most once a second, with their count).
//
//   GET  /admin/players                   {"players":[{"slot","address","score","health",
//                                         "roundTripMs"}]} from the latest status snapshot
//   GET  /admin/bans                      {"bans":[{"address","until"}]} (Unix seconds)
//   POST /admin/kick      slot=N          the player gets the leave notice, the others see it go
//   POST /admin/ban       address=A.B.C.D&seconds=N   (1 to 31536000) kept in the ban file; the
//                                         address's players are kicked, and its joins refused
//   POST /admin/unban     address=A.B.C.D
//   POST /admin/password  password=TEXT   the join password from now on (up to 19 characters,
//                                         printable ASCII; empty: none)
//   POST /admin/drain                     starts a drain
//
// Parameters come in the query or as a form body (curl -d). The changes are carried out by the
// main loop, which takes them from the AdminMailbox after a step; the request waits for its
// answer, at most MainLoopWaitMs (503 when the loop did not take it: nothing was done).

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "server/configuration/listen_address.h"
#include "server/operations/ban_list.h"
#include "server/operations/http_listener.h"
#include "server/operations/status_board.h"

struct AdminCommand {
    enum class Kind { Kick, Ban, Unban, Password, Drain };
    Kind kind = Kind::Kick;
    int slot = -1;
    std::uint32_t address = 0;  // network order
    std::int64_t seconds = 0;
    std::string password;
};

struct AdminReply {
    int status = 200;
    std::string text;  // one line, for the log and the answer
};

// Between the HTTP threads, which ask, and the main loop, which answers.
class AdminMailbox {
public:
    static constexpr std::size_t MaxWaiting = 16;

    // HTTP thread: the main loop's answer, or 503 when it did not take the command within
    // `wait` (it is then withdrawn, never carried out).
    AdminReply ask(const AdminCommand& command, std::chrono::milliseconds wait);
    // Main loop: every command waiting, each answered by `handle`.
    void serve(const std::function<AdminReply(const AdminCommand&)>& handle);

private:
    struct Entry {
        AdminCommand command;
        std::promise<AdminReply> reply;
    };
    std::mutex lock;  // waiting
    std::deque<std::shared_ptr<Entry>> waiting;
};

// Whether `presented` is the token: both hashed (BLAKE2b) and the hashes compared in constant
// time, so that neither the token's bytes nor its length show in the time taken.
bool adminTokenMatches(const std::string& presented, const std::string& token);

class AdminServer {
public:
    static constexpr int WorkerThreads = 2;
    static constexpr std::int64_t MainLoopWaitMs = 2000;

    AdminServer(const StatusBoard& board, const BanList& bans, AdminMailbox& mailbox,
                std::string token, std::ostream& log);
    AdminServer(const AdminServer&) = delete;
    AdminServer& operator=(const AdminServer&) = delete;

    // As StatusServer::start.
    bool start(const ListenAddress& address, std::string& error);
    std::uint16_t port() const { return listener.port(); }
    void stop();

private:
    void route();
    void write(const std::string& line);
    void refused(const std::string& who);

    const StatusBoard& board;
    const BanList& bans;
    AdminMailbox& mailbox;
    const std::string token;
    std::ostream& log;
    std::mutex logLock;  // log, refusedCount, lastRefusalLog
    std::uint64_t refusedCount = 0;
    std::chrono::steady_clock::time_point lastRefusalLog{};
    HttpListener listener;  // last: its threads stop before the fields they use go
};
