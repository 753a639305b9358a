// impairment_proxy: relays UDP between clients on this host and a server on its loopback and
// impairs each direction as the options say (see --help). One thread waits in ppoll for a
// datagram, a key, a signal or the next datagram due, whichever comes first. The fate of every
// datagram is ImpairmentSchedule's to decide; this file only moves bytes. It sits beside the
// server rather than in the transport, so it makes its Linux calls directly.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tools/command_line/option_parser.h"
#include "tools/impairment_proxy/join_answer.h"
#include "tools/impairment_proxy/proxy_options.h"
#include "tools/link_impairment/impairment_schedule.h"

namespace {

constexpr std::size_t ReceiveCapacity = 65536;  // the largest UDP payload fits
// Upper bound on one sleep. wait() sets no deadline for idle clients, so this cap is what brings
// run() back to expireIdle about once a second on a quiet link.
constexpr std::int64_t LongestWaitMs = 1000;

// The first three are counters that the handler alone writes. run() compares each with the value
// it last handled, so it never has to reset one. Requests that arrive together merge into one
// action: two cut requests seen at once toggle the link a single time.
volatile std::sig_atomic_t cutRequests = 0;    // SIGUSR1
volatile std::sig_atomic_t statsRequests = 0;  // SIGUSR2
volatile std::sig_atomic_t remapRequests = 0;  // SIGHUP
volatile std::sig_atomic_t stopRequested = 0;  // SIGINT, SIGTERM

// Does nothing but store to volatile sig_atomic_t variables, which is allowed in a signal handler;
// the work itself is done later by run(). The last branch takes SIGINT and SIGTERM, the other two
// signals main() installs it for.
void onSignal(int number) {
    if (number == SIGUSR1) {
        cutRequests = cutRequests + 1;
    } else if (number == SIGUSR2) {
        statsRequests = statsRequests + 1;
    } else if (number == SIGHUP) {
        remapRequests = remapRequests + 1;
    } else {
        stopRequested = 1;
    }
}

// Datagrams are timed to the microsecond, everything else to the millisecond.
std::int64_t monotonicUs() {
    // CLOCK_MONOTONIC does not jump when the wall clock is set, so due times stay valid.
    // Nanoseconds are cut, not rounded: 12 s and 345,678,901 ns give 12,345,678.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

std::int64_t monotonicMs() {
    return monotonicUs() / 1000;
}

// The address must already be in network byte order, while the port is in host order and is
// converted here.
sockaddr_in socketAddress(std::uint32_t binaryAddress, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = binaryAddress;
    address.sin_port = htons(port);
    return address;
}

const std::uint32_t Loopback = htonl(INADDR_LOOPBACK);

// A non-blocking UDP socket bound to 127.0.0.1:port (0: any free port); -1 on failure.
int openSocket(std::uint16_t port) {
    // SOCK_NONBLOCK is what ends the read loops in readClients and readServer: once the queue is
    // empty the call fails instead of blocking the one thread.
    int handle = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (handle < 0) {
        return -1;
    }
    sockaddr_in address = socketAddress(Loopback, port);
    if (bind(handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(handle);
        return -1;
    }
    return handle;
}

// Needed because binding to port 0 leaves the choice to the kernel. Returns 0, which is no real
// port, when the socket cannot be asked. The result is in host byte order.
std::uint16_t boundPort(int handle) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(handle, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

// Both sides hold network byte order, so they compare without conversion.
bool sameAddress(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Sums field by field; a counter added to ScheduleCounts has to be added here too, or the report
// leaves it out of its totals.
void add(ScheduleCounts& total, const ScheduleCounts& part) {
    total.received += part.received;
    total.lost += part.lost;
    total.duplicated += part.duplicated;
    total.cut += part.cut;
    total.overflowed += part.overflowed;
    total.delivered += part.delivered;
    total.reordered += part.reordered;
}

// One client as the proxy knows it: its address, its own socket towards the server (so the
// server sees a port of its own for it, as behind a NAT) and the two directions of its link.
struct Client {
    // Takes over the socket, which the destructor closes. Each direction gets a seed made from the
    // run's seed, the client's index and the direction, so the index must differ between clients
    // for their seeds to be derived from different inputs.
    Client(const sockaddr_in& from, int socketHandle, const ProxyOptions& options,
           std::uint64_t index)
        : address(from),
          upstream(socketHandle),
          upstreamPort(boundPort(socketHandle)),
          up(options.up, directionSeed(options.seed, index, true)),
          down(options.down, directionSeed(options.seed, index, false)) {}
    // Closing here is why copying is deleted: a copy would close the same descriptor a second
    // time, perhaps after the kernel had given that number to another socket.
    ~Client() { close(upstream); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    sockaddr_in address;
    int upstream;
    std::uint16_t upstreamPort;
    // Set from the arrival time of datagrams in either direction, and read by expireIdle.
    std::int64_t lastActiveMs = 0;
    ImpairmentSchedule up;
    ImpairmentSchedule down;
};

// Owns the listening socket and the clients, and runs the relay loop. A datagram read from a
// socket goes into the schedule of its client and direction, and leaves through sendDue once the
// schedule says it is due, so reading and sending never meet directly. Call open() successfully
// before run(). Everything runs on one thread, so the shared buffers need no lock.
class Proxy {
public:
    // Keeps a reference to the options, which must therefore outlive the proxy.
    explicit Proxy(const ProxyOptions& proxyOptions)
        : options(proxyOptions),
          server(socketAddress(proxyOptions.serverAddress, proxyOptions.serverPort)) {}
    ~Proxy() {
        if (listener >= 0) {
            close(listener);
        }
    }

    bool open() {
        listener = openSocket(options.listenPort);
        if (listener < 0) {
            std::fprintf(stderr, "impairment_proxy: cannot bind 127.0.0.1:%u: %s\n",
                         options.listenPort, std::strerror(errno));
            return false;
        }
        return true;
    }

    // Each cycle handles requests first, then sends, expires, reports and sleeps. Because remaps
    // and cuts come before sendDue, datagrams due in the same cycle already leave under the new
    // state. waitMask is the signal mask that applies during the sleep.
    void run(const sigset_t& waitMask) {
        startMs = monotonicMs();
        nextStatsMs = startMs + statsPeriodMs();
        say("listening on 127.0.0.1:" + std::to_string(options.listenPort) + ", relaying to " +
            options.serverText + ", each client from a port of its own" +
            (options.rewriteJoinPort ? ", join answers rewritten to this port" : ""));
        say(describeImpairment(options));
        int handledCuts = 0;
        int handledStats = 0;
        int handledRemaps = 0;
        while (!stopRequested) {
            if (remapRequests != handledRemaps) {
                handledRemaps = remapRequests;
                remapPorts();
            }
            if (cutRequests != handledCuts) {
                handledCuts = cutRequests;
                // Mends the link just when both directions are cut; otherwise cuts both. With up
                // cut and down open, the result is true and down is cut as well.
                const bool cut = !(cutUp && cutDown);
                setCut(cut, cut);
            }
            if (statsRequests != handledStats) {
                handledStats = statsRequests;
                report("counters");
            }
            const std::int64_t nowUs = monotonicUs();
            const std::int64_t now = nowUs / 1000;
            // Comes before expireIdle so that what is already due still leaves before its client
            // may be dropped.
            sendDue(nowUs);
            expireIdle(now);
            if (options.statsEveryS > 0 && now >= nextStatsMs) {
                // Steps from the planned time, not from now, so reports do not drift: with a 5000
                // ms period, one due at 10000 and made at 10003 is followed by one at 15000.
                nextStatsMs += statsPeriodMs();
                report("counters");
            }
            wait(nowUs, waitMask);
        }
        report("final counters");
    }

private:
    std::int64_t statsPeriodMs() const {
        // The floor of 1 keeps the deadline moving: 0.0004 s would be cut to 0 ms, and a report
        // would then be due in each cycle.
        return std::max<std::int64_t>(1, static_cast<std::int64_t>(options.statsEveryS * 1000));
    }

    void say(const std::string& text) const {
        std::printf("impairment_proxy: %s\n", text.c_str());
        // Without the flush, output to a pipe or file would sit in the stdio buffer while the
        // proxy runs.
        std::fflush(stdout);
    }

    // Every client gets a new port towards the server, as when a NAT maps its clients anew:
    // what the server sends to an old port from now on is lost.
    void remapPorts() {
        for (auto& client : clients) {
            // The new socket is opened and connected while the old one still holds its port, so
            // the two ports differ, and a failure leaves the client working on its old one. The
            // schedules are untouched: datagrams waiting to go up leave from the new port.
            const int upstream = openSocket(0);
            if (upstream < 0) {
                continue;
            }
            if (connect(upstream, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
                close(upstream);
                continue;
            }
            const std::uint16_t before = client->upstreamPort;
            close(client->upstream);
            client->upstream = upstream;
            client->upstreamPort = boundPort(upstream);
            say("client 127.0.0.1:" + std::to_string(ntohs(client->address.sin_port)) +
                " now reaches the server from port " + std::to_string(client->upstreamPort) +
                " instead of " + std::to_string(before));
        }
    }

    // Stores the state as well as applying it, because clientFor gives it to clients that appear
    // later.
    void setCut(bool up, bool down) {
        cutUp = up;
        cutDown = down;
        for (auto& client : clients) {
            client->up.setCut(up);
            client->down.setCut(down);
        }
        say(up && down ? "link cut both ways"
            : up       ? "link cut from clients to server"
            : down     ? "link cut from server to clients"
                       : "link mended");
    }

    // Sleeps until a socket or stdin has something, a signal comes, or the next datagram or
    // report is due.
    void wait(std::int64_t nowUs, const sigset_t& waitMask) {
        // Starts at the longest wait and is lowered by each earlier deadline. An empty schedule
        // has no due time, and value_or(until) then leaves the value as it is.
        std::int64_t until = nowUs + LongestWaitMs * 1000;
        for (const auto& client : clients) {
            until = std::min(until, client->up.nextDueUs().value_or(until));
            until = std::min(until, client->down.nextDueUs().value_or(until));
        }
        if (options.statsEveryS > 0) {
            until = std::min(until, nextStatsMs * 1000);
        }
        std::vector<pollfd> watched;
        // The order matters below: the listener is at index 0, client i at i + 1, and stdin, while
        // open, last.
        watched.push_back({listener, POLLIN, 0});
        for (const auto& client : clients) {
            watched.push_back({client->upstream, POLLIN, 0});
        }
        if (keysOpen) {
            watched.push_back({STDIN_FILENO, POLLIN, 0});
        }
        // A deadline already past gives 0, so ppoll polls without sleeping; a negative time-out
        // would be an error.
        const std::int64_t waitUs = std::max<std::int64_t>(0, until - nowUs);
        // Splits microseconds into seconds and nanoseconds: 2,500 us becomes 0 s and 2,500,000 ns.
        timespec timeout{static_cast<time_t>(waitUs / 1'000'000),
                         static_cast<long>(waitUs % 1'000'000) * 1000};
        // ppoll swaps in waitMask and starts waiting as one atomic step, so a signal that became
        // pending earlier interrupts it at once. Input not read because of that stays queued in
        // its socket for the next cycle.
        if (ppoll(watched.data(), watched.size(), &timeout, &waitMask) <= 0) {
            return;  // time-out, or a signal to handle
        }
        const std::int64_t arrivedUs = monotonicUs();
        const std::size_t polledClients = clients.size();  // reading clients may add some
        if (watched[0].revents != 0) {
            readClients(arrivedUs);
        }
        // New clients are appended at the end, so the first polledClients entries still match
        // their places in watched. The new ones are polled from the next cycle on.
        for (std::size_t i = 0; i < polledClients; ++i) {
            if (watched[i + 1].revents != 0) {
                readServer(*clients[i], arrivedUs);
            }
        }
        if (keysOpen && watched.back().revents != 0) {
            readKeys();
        }
    }

    // Empties the listening socket. All datagrams taken in one call share the arrival time nowUs.
    // A length of 0 is a valid empty UDP datagram and is passed on, hence the test for less than
    // 0.
    void readClients(std::int64_t nowUs) {
        while (true) {
            sockaddr_in from{};
            // recvfrom overwrites this with the actual size, so it is set again for each datagram.
            socklen_t fromLength = sizeof from;
            const ssize_t length = recvfrom(listener, buffer.data(), buffer.size(), 0,
                                            reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (length < 0) {
                return;  // nothing more for now (an ICMP report from a gone client included)
            }
            Client* client = clientFor(from, nowUs / 1000);
            if (client == nullptr) {
                ++refusedDatagrams;
                continue;
            }
            client->lastActiveMs = nowUs / 1000;
            client->up.submit(buffer.data(), static_cast<std::size_t>(length), nowUs);
        }
    }

    // Empties one client's upstream socket, which is connected, so the kernel lets in datagrams
    // from the server's address alone.
    void readServer(Client& client, std::int64_t nowUs) {
        while (true) {
            const ssize_t length = recv(client.upstream, buffer.data(), buffer.size(), 0);
            if (length < 0) {
                if (errno == ECONNREFUSED) {
                    // Reading the error also clears it, so the loop can go on to datagrams queued
                    // behind it.
                    ++serverUnreachable;  // the server's port is closed; keep relaying
                    continue;
                }
                return;
            }
            if (options.rewriteJoinPort) {
                // Done before the datagram enters the schedule, so what sendDue later takes out
                // was submitted with the rewrite applied. It uses the client's current port, which
                // a remap may have changed.
                rewriteJoinAnswer(buffer.data(), static_cast<std::size_t>(length),
                                  options.serverPort, client.upstreamPort, options.listenPort);
            }
            client.lastActiveMs = nowUs / 1000;
            client.down.submit(buffer.data(), static_cast<std::size_t>(length), nowUs);
        }
    }

    // The client at this address, or a new one with its own socket towards the server; null
    // when there are too many or no socket can be had.
    Client* clientFor(const sockaddr_in& from, std::int64_t now) {
        for (auto& client : clients) {
            if (sameAddress(client->address, from)) {
                return client.get();
            }
        }
        if (static_cast<int>(clients.size()) >= options.maxClients) {
            return nullptr;
        }
        const int upstream = openSocket(0);
        if (upstream < 0) {
            return nullptr;
        }
        // Connecting a UDP socket sends nothing. It fixes the peer, so that send and recv need no
        // address and an ICMP port-unreachable shows up as ECONNREFUSED.
        if (connect(upstream, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
            close(upstream);
            return nullptr;
        }
        // From here the Client owns the socket; the failure paths above had to close it
        // themselves. clientsSeen never goes down, so an index is not used again after a client
        // expires.
        clients.push_back(std::make_unique<Client>(from, upstream, options, clientsSeen++));
        Client& client = *clients.back();
        client.lastActiveMs = now;
        client.up.setCut(cutUp);
        client.down.setCut(cutDown);
        say("client 127.0.0.1:" + std::to_string(ntohs(from.sin_port)) +
            " reaches the server from port " + std::to_string(client.upstreamPort));
        return &client;
    }

    // Sends what is due in both directions. Upward traffic leaves by the client's own socket,
    // downward traffic by the listener, so the client sees answers come from the port it sent to.
    // A datagram that fails to send is counted and not retried.
    void sendDue(std::int64_t nowUs) {
        for (auto& client : clients) {
            while (client->up.takeDue(nowUs, outgoing)) {
                if (send(client->upstream, outgoing.data(), outgoing.size(), 0) < 0) {
                    ++sendErrors;
                }
            }
            while (client->down.takeDue(nowUs, outgoing)) {
                if (sendto(listener, outgoing.data(), outgoing.size(), 0,
                           reinterpret_cast<const sockaddr*>(&client->address),
                           sizeof client->address) < 0) {
                    ++sendErrors;
                }
            }
        }
    }

    // A client silent both ways for the idle time-out loses its port, as at a NAT; what it
    // still had in flight is dropped with it.
    void expireIdle(std::int64_t now) {
        // With a time-out of 30 s, a client silent for 29,999 ms stays and one silent for 30,000
        // ms goes.
        const auto idleMs = static_cast<std::int64_t>(options.idleTimeoutS * 1000);
        std::erase_if(clients, [&](const std::unique_ptr<Client>& client) {
            if (now - client->lastActiveMs < idleMs) {
                return false;
            }
            say("client 127.0.0.1:" + std::to_string(ntohs(client->address.sin_port)) +
                " idle, its port " + std::to_string(client->upstreamPort) + " closed");
            // The counts live in the client's schedules, so they are saved before erase_if
            // destroys it; otherwise the totals in report() would drop. A later datagram from the
            // same address makes a new client with a new index.
            add(retiredUp, client->up.counts());
            add(retiredDown, client->down.counts());
            return true;
        });
    }

    // Takes up to 64 keys per call; any beyond that make the next ppoll return at once. Unknown
    // bytes are ignored, including the newline from a terminal that passes input on line by line.
    void readKeys() {
        char keys[64];
        const ssize_t count = read(STDIN_FILENO, keys, sizeof keys);
        if (count <= 0) {
            keysOpen = false;  // end of input: signals still work
            return;
        }
        for (ssize_t i = 0; i < count; ++i) {
            switch (keys[i]) {
                case 'c': {
                    const bool cut = !(cutUp && cutDown);
                    setCut(cut, cut);
                    break;
                }
                case 'u':
                    // Toggles one direction and passes the other's present state through
                    // unchanged.
                    setCut(!cutUp, cutDown);
                    break;
                case 'd':
                    setCut(cutUp, !cutDown);
                    break;
                case 's':
                    report("counters");
                    break;
                case 'n':
                    remapPorts();
                    break;
                case 'q':
                    // Sets the same flag as SIGINT, so the loop in run() ends normally and prints
                    // the final counters.
                    stopRequested = 1;
                    break;
                default:
                    break;
            }
        }
    }

    // Starts from the totals of expired clients and adds the live ones, so the counts cover the
    // whole run, while the bytes in flight belong to live clients alone.
    void report(const char* title) const {
        ScheduleCounts up = retiredUp;
        ScheduleCounts down = retiredDown;
        std::size_t bytesInFlight = 0;
        for (const auto& client : clients) {
            add(up, client->up.counts());
            add(down, client->down.counts());
            bytesInFlight += client->up.bytesInFlight() + client->down.bytesInFlight();
        }
        char head[200];
        std::snprintf(head, sizeof head,
                      "%s after %.1f s: %zu clients now, %llu seen, %llu datagrams refused "
                      "(too many clients), %zu bytes in flight",
                      title, static_cast<double>(monotonicMs() - startMs) / 1000.0, clients.size(),
                      static_cast<unsigned long long>(clientsSeen),
                      static_cast<unsigned long long>(refusedDatagrams), bytesInFlight);
        say(head);
        say("  up   (client -> server): " + describeCounts(up));
        say("  down (server -> client): " + describeCounts(down));
        say("  link " +
            std::string(cutUp && cutDown ? "cut both ways"
                        : cutUp          ? "cut from clients to server"
                        : cutDown        ? "cut from server to clients"
                                         : "open") +
            "; server port unreachable " + std::to_string(serverUnreachable) +
            " times; send errors " + std::to_string(sendErrors));
    }

    const ProxyOptions& options;
    const sockaddr_in server;
    int listener = -1;
    std::vector<std::unique_ptr<Client>> clients;
    // Shared by readClients and readServer; each read overwrites the last, so its content is good
    // just until the next one.
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(ReceiveCapacity);
    std::vector<std::uint8_t> outgoing;
    bool cutUp = false;
    bool cutDown = false;
    // Turns false for good at end of input. If stdin stayed in the poll set after that, ppoll
    // would keep returning at once and the loop would spin.
    bool keysOpen = true;
    std::int64_t startMs = 0;
    std::int64_t nextStatsMs = 0;
    std::uint64_t clientsSeen = 0;
    std::uint64_t refusedDatagrams = 0;
    std::uint64_t serverUnreachable = 0;
    std::uint64_t sendErrors = 0;
    ScheduleCounts retiredUp;
    ScheduleCounts retiredDown;
};

}  // namespace

int main(int argc, char** argv) {
    ProxyOptions options;
    std::string error;
    if (!parseProxyOptions(commandLineArguments(argc, argv), options, error)) {
        return refuseCommandLine("impairment_proxy", error);
    }
    if (options.help) {
        std::fputs(proxyUsageText().c_str(), stdout);
        return 0;
    }

    // The signals stay blocked except inside ppoll, so none slips in between a check of the
    // flags and the wait.
    sigset_t handled;
    sigemptyset(&handled);
    for (int number : {SIGUSR1, SIGUSR2, SIGHUP, SIGINT, SIGTERM}) {
        sigaddset(&handled, number);
    }
    sigset_t waitMask;
    // Blocks the five signals and saves the previous mask in waitMask. Done before the handlers
    // are installed, so a signal arriving from here on stays pending until the first ppoll.
    sigprocmask(SIG_BLOCK, &handled, &waitMask);
    for (int number : {SIGUSR1, SIGUSR2, SIGHUP, SIGINT, SIGTERM}) {
        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        sigaction(number, &action, nullptr);
    }
    for (int number : {SIGUSR1, SIGUSR2, SIGHUP, SIGINT, SIGTERM}) {
        // Takes the five out of the inherited mask, in case the parent process had them blocked;
        // without this they might never get through, even inside ppoll.
        sigdelset(&waitMask, number);
    }

    Proxy proxy(options);
    if (!proxy.open()) {
        return 1;
    }
    proxy.run(waitMask);
    return 0;
}
