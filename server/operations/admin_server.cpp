/*
 * Serves the admin requests over HTTP and passes the changes among them to the main loop. Each
 * request first goes through the token check; the two GET routes then answer on the HTTP thread
 * from the status board and the ban list, while the POST routes check their parameters, fill an
 * AdminCommand and wait in AdminMailbox::ask. The main loop empties the mailbox with serve, and
 * its reply travels back through a promise to the waiting thread. The mailbox queue has a lock of
 * its own, and a second one covers the log and the refusal count that the worker threads share.
 */
#include "server/operations/admin_server.h"

#include <httplib.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "tools/command_line/option_parser.h"

namespace {

constexpr std::int64_t MaxBanSeconds = 31'536'000;  // a year
constexpr std::size_t MaxPasswordCharacters = 19;

// What a request's method and path look like in the log: at most 80 characters, anything but
// printable ASCII shown as '?'.
std::string shown(const httplib::Request& request) {
    std::string text = request.method + " " + request.path.substr(0, 80);
    for (char& c : text) {
        // Where char is signed, bytes from 0x80 up are negative and fall under the first test;
        // where it is unsigned, the second catches them. Line breaks become '?' too, so a request
        // cannot spread over several log lines.
        if (c < 0x20 || c > 0x7e) {
            c = '?';
        }
    }
    return text;
}

// Returns what follows the scheme name, which is matched without regard to case: "bearer abc"
// gives "abc". A missing header, another scheme or "Bearer " with nothing after it gives an empty
// string, which adminTokenMatches refuses. The size test comes first because std::equal reads as
// many header characters as the scheme has.
std::string bearerToken(const httplib::Request& request) {
    const std::string header = request.get_header_value("Authorization");
    constexpr std::string_view scheme = "Bearer ";
    if (header.size() <= scheme.size() ||
        !std::equal(scheme.begin(), scheme.end(), header.begin(),
                    [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return {};
    }
    return header.substr(scheme.size());
}

void answer(httplib::Response& response, int status, const std::string& text) {
    response.status = status;
    response.set_content(text + "\n", "text/plain");
}

}  // namespace

// The entry is shared between the queue, this thread and serve. This thread may wake and return
// while serve is still inside set_value, and serve's own pointer keeps the promise alive until
// that call ends.
AdminReply AdminMailbox::ask(const AdminCommand& command, std::chrono::milliseconds wait) {
    auto entry = std::make_shared<Entry>();
    entry->command = command;
    std::future<AdminReply> reply = entry->reply.get_future();
    {
        std::lock_guard<std::mutex> guard(lock);
        // A full queue is refused at once, so waiting requests cannot pile up while the main loop
        // is stalled.
        if (waiting.size() >= MaxWaiting) {
            return {503, "too many admin requests waiting for the main loop; nothing was done"};
        }
        waiting.push_back(entry);
    }
    if (reply.wait_for(wait) == std::future_status::ready) {
        return reply.get();
    }
    {
        // The time ran out, but serve may have taken the entry just before this lock. Being still
        // in the queue settles it: once erased here the command can no longer run, so "nothing was
        // done" is true.
        std::lock_guard<std::mutex> guard(lock);
        const auto found = std::find(waiting.begin(), waiting.end(), entry);
        if (found != waiting.end()) {
            waiting.erase(found);
            return {503, "the main loop did not take the request within " +
                             std::to_string(wait.count()) + " ms; nothing was done"};
        }
    }
    // This wait has no time limit, because the command can no longer be withdrawn and the caller
    // has to learn its real outcome.
    return reply.get();  // taken: the loop is carrying it out now
}

// Takes commands in the order they were queued and goes on until the queue is empty, including
// those that arrive meanwhile. The handler has to return a reply for each one, since a request
// thread whose command was taken waits for it.
void AdminMailbox::serve(const std::function<AdminReply(const AdminCommand&)>& handle) {
    while (true) {
        std::shared_ptr<Entry> entry;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (waiting.empty()) {
                return;
            }
            entry = waiting.front();
            waiting.pop_front();
        }
        // Runs with the lock released, so that HTTP threads can queue or withdraw other commands
        // while this one is carried out.
        entry->reply.set_value(handle(entry->command));
    }
}

bool adminTokenMatches(const std::string& presented, const std::string& token) {
    // Both hashes have the same fixed size whatever the inputs' lengths, which sodium_memcmp
    // needs, as it takes one length for both buffers.
    unsigned char presentedHash[crypto_generichash_BYTES];
    unsigned char tokenHash[crypto_generichash_BYTES];
    crypto_generichash(presentedHash, sizeof presentedHash,
                       reinterpret_cast<const unsigned char*>(presented.data()), presented.size(),
                       nullptr, 0);
    crypto_generichash(tokenHash, sizeof tokenHash,
                       reinterpret_cast<const unsigned char*>(token.data()), token.size(), nullptr,
                       0);
    // An empty configured token matches nothing, not even an empty presented one, whose hash would
    // be equal.
    return sodium_memcmp(presentedHash, tokenHash, sizeof tokenHash) == 0 && !token.empty();
}

AdminServer::AdminServer(const StatusBoard& statusBoard, const BanList& banList,
                         AdminMailbox& commands, std::string adminToken, std::ostream& logStream)
    : board(statusBoard),
      bans(banList),
      mailbox(commands),
      token(std::move(adminToken)),
      log(logStream),
      listener(WorkerThreads) {
    // sodium_init gives 1 when the library is already initialised, so just a negative result
    // counts as a failure.
    if (sodium_init() < 0) {
        throw std::runtime_error("libsodium cannot start");
    }
    route();
}

void AdminServer::write(const std::string& line) {
    std::lock_guard<std::mutex> guard(logLock);
    log << line + "\n" << std::flush;
}

void AdminServer::refused(const std::string& who) {
    std::lock_guard<std::mutex> guard(logLock);
    ++refusedCount;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastRefusalLog < std::chrono::seconds(1)) {
        return;  // told with the next line, at most a second from now
    }
    log << "Admin: refused " + std::to_string(refusedCount) +
               " request(s) without the admin token, the last " + who + "\n"
        << std::flush;
    refusedCount = 0;
    lastRefusalLog = now;
}

// The handlers keep `this`, directly or through carryOut, so the object must outlive the
// listener's threads.
void AdminServer::route() {
    httplib::Server* http = &listener.server();
    // Before any route, for every path, known or not.
    http->set_pre_routing_handler(
        [this](const httplib::Request& request, httplib::Response& response) {
            // Unhandled lets httplib go on to the routes; Handled, below, ends the request with
            // the 401 already filled in.
            if (adminTokenMatches(bearerToken(request), token)) {
                return httplib::Server::HandlerResponse::Unhandled;
            }
            refused("from " + request.remote_addr + ": " + shown(request));
            response.set_header("WWW-Authenticate", "Bearer");
            answer(response, 401, "the admin token is needed: Authorization: Bearer TOKEN");
            return httplib::Server::HandlerResponse::Handled;
        });
    http->set_logger([this](const httplib::Request& request, const httplib::Response& response) {
        if (response.status == 401) {
            return;  // refused() said it
        }
        std::string outcome = response.body.substr(0, 200);
        // answer() ends each text with a line break, and write() adds one as well, so this one is
        // dropped to avoid an empty log line.
        if (!outcome.empty() && outcome.back() == '\n') {
            outcome.pop_back();
        }
        // A successful GET returns a JSON listing, of which the log keeps just the size.
        if (request.method == "GET" && response.status == 200) {
            outcome = std::to_string(response.body.size()) + " bytes";
        }
        write("Admin: " + request.remote_addr + " " + shown(request) + ": " +
              std::to_string(response.status) + " " + outcome);
    });

    http->Get("/admin/players", [this](const httplib::Request&, httplib::Response& response) {
        const auto status = board.latest();
        if (status == nullptr) {
            return answer(response, 503, "the server has not started yet");
        }
        std::string json = "{\"players\":[";
        // Empty before the first player and a comma from then on, so the array has no leading or
        // trailing comma.
        const char* separator = "";
        for (const PlayerStatus& player : status->players) {
            json += separator;
            json += "{\"slot\":" + std::to_string(player.slot) + ",\"address\":\"" +
                    player.address + "\",\"score\":" + std::to_string(player.score) +
                    ",\"health\":" + std::to_string(player.health) + ",\"roundTripMs\":" +
                    (player.roundTripMs >= 0 ? std::to_string(player.roundTripMs) : "null") + "}";
            separator = ",";
        }
        response.set_content(json + "]}\n", "application/json");
    });
    http->Get("/admin/bans", [this](const httplib::Request&, httplib::Response& response) {
        const auto now = static_cast<std::int64_t>(std::time(nullptr));
        std::string json = "{\"bans\":[";
        const char* separator = "";
        for (const auto& [address, untilS] : *bans.current()) {
            // Bans that have run out are left out of the listing; one whose end equals the current
            // second counts as over.
            if (untilS > now) {
                json += separator;
                json += "{\"address\":\"" + banAddressText(address) +
                        "\",\"until\":" + std::to_string(untilS) + "}";
                separator = ",";
            }
        }
        response.set_content(json + "]}\n", "application/json");
    });

    // The handlers capture this by copy, because the local is gone once route() returns while they
    // are still in use. It holds an HTTP worker until the main loop replies or the wait ends.
    const auto carryOut = [this](httplib::Response& response, const AdminCommand& command) {
        const AdminReply reply = mailbox.ask(command, std::chrono::milliseconds(MainLoopWaitMs));
        answer(response, reply.status, reply.text);
    };
    http->Post("/admin/kick",
               [carryOut](const httplib::Request& request, httplib::Response& response) {
                   AdminCommand command;
                   command.kind = AdminCommand::Kind::Kick;
                   // Bad parameters are answered 400 on the HTTP thread, here and in the routes
                   // below, and do not take a place in the mailbox.
                   if (!readNumber<int>(request.get_param_value("slot"), 0, 255, command.slot)) {
                       return answer(response, 400, "kick needs slot=N");
                   }
                   carryOut(response, command);
               });
    http->Post("/admin/ban", [carryOut](const httplib::Request& request,
                                        httplib::Response& response) {
        AdminCommand command;
        command.kind = AdminCommand::Kind::Ban;
        const auto address = parseBanAddress(request.get_param_value("address"));
        if (!address || !readNumber<std::int64_t>(request.get_param_value("seconds"), 1,
                                                  MaxBanSeconds, command.seconds)) {
            return answer(response, 400, "ban needs address=A.B.C.D and seconds=N (1 to 31536000)");
        }
        command.address = *address;
        carryOut(response, command);
    });
    http->Post("/admin/unban",
               [carryOut](const httplib::Request& request, httplib::Response& response) {
                   AdminCommand command;
                   command.kind = AdminCommand::Kind::Unban;
                   const auto address = parseBanAddress(request.get_param_value("address"));
                   if (!address) {
                       return answer(response, 400, "unban needs address=A.B.C.D");
                   }
                   command.address = *address;
                   carryOut(response, command);
               });
    http->Post("/admin/password", [carryOut](const httplib::Request& request,
                                             httplib::Response& response) {
        AdminCommand command;
        command.kind = AdminCommand::Kind::Password;
        command.password = request.get_param_value("password");
        const bool printable = std::all_of(command.password.begin(), command.password.end(),
                                           [](char c) { return c >= 0x20 && c <= 0x7e; });
        // get_param_value gives an empty string for an absent parameter too, and an empty password
        // means none. Without has_param, a request that forgot the parameter would remove the join
        // password.
        if (!request.has_param("password") || !printable ||
            command.password.size() > MaxPasswordCharacters) {
            return answer(response, 400,
                          "password needs password=TEXT, up to 19 printable ASCII characters "
                          "(empty for none)");
        }
        carryOut(response, command);
    });
    http->Post("/admin/drain", [carryOut](const httplib::Request&, httplib::Response& response) {
        AdminCommand command;
        command.kind = AdminCommand::Kind::Drain;
        carryOut(response, command);
    });
}

// The constructor has registered the routes, so they are in place before the first connection.
bool AdminServer::start(const ListenAddress& address, std::string& error) {
    return listener.start(address, error);
}

void AdminServer::stop() {
    listener.stop();
}
