// transport_benchmark: figures for the transport between two Peers in this process (see --help).
//   stream  a client sends fixed-size GuaranteedInOrder messages on one channel at a fixed rate
//           to a server through an impaired link (ImpairmentSchedule, the impairment proxy's own
//           code, run here on a thread of its own): latency, delivery, order, duplicates and the
//           UDP payload bytes both ways per payload byte sent;
//   bulk    many reliable in-order messages queued at once on loopback: messages per second;
//   echo    one message at a time to the server and back on loopback: round trip.
// Every message carries its sequence number and its send time, so the receiver checks order and
// measures latency on the one clock of the process. Figures only: nothing is asserted.
// Like the proxy, it sits beside the transport and makes its Linux socket calls directly.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "foundation/timing_profile_name.h"
#include "foundation/transport_types.h"
#include "foundation/udp_socket.h"
#include "peer/peer.h"
#include "secure/connect_token.h"
#include "secure/secure_session.h"
#include "tools/command_line/option_parser.h"
#include "tools/link_impairment/impairment_schedule.h"

namespace {

// Measures how two Peers in one process carry messages, in three runs that main starts one after
// another. Each run builds a PeerPair, joins the client and sends messages stamped with a sequence
// number and a time. A Receiver thread takes them from the server into Arrivals, or sends them
// back in the echo run. In the stream run an ImpairedLink stands between the peers, and its relay
// thread passes datagrams through one schedule per direction. Hooks must be in place before the
// join, and a Receiver must end before its peer does. The next port to try is handed from run to
// run.
constexpr std::uint8_t BenchmarkId = MessageId::FirstApplicationId + 17;
// id (1) | sequence number (4) | send time in µs (8) | filler to the message size
constexpr std::size_t HeaderBytes = 13;
constexpr std::int64_t JoinRetryMs = 1000;
constexpr std::int64_t JoinBudgetMs = 15'000;
// This budget and the two below it bound the waiting for deliveries. When one runs out the wait
// ends without an error, and the figures cover what had arrived by then.
constexpr std::int64_t DrainBudgetMs = 10'000;
constexpr std::int64_t BulkBudgetMs = 120'000;
constexpr std::int64_t EchoReplyBudgetMs = 5'000;
constexpr std::int64_t ProgressEveryMs = 5'000;

// The steady clock has no fixed starting point but does not jump when the system time is set. Its
// values can be compared within this process only, which is enough because both peers run here.
std::int64_t nowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
std::int64_t nowMs() {
    return nowUs() / 1000;
}

// ---- command line ----

struct Options {
    // The defaults of these fields are repeated by hand in UsageText, in parentheses, and have to
    // be changed there too.
    TimingProfile timing = TimingProfile::Responsive;
    bool secure = false;
    bool stream = true;
    bool bulk = true;
    bool echo = true;
    double lossPercent = 0.0;
    std::uint32_t delayMs = 25;
    std::uint32_t jitterMs = 0;
    double rateHz = 60.0;
    int sizeBytes = 100;
    double seconds = 20.0;
    int bulkSmall = 20'000;
    int bulkLarge = 5'000;
    int echoCount = 2'000;
    std::uint64_t seed = 1;
    std::uint16_t firstPort = 47900;
    std::int32_t datagramLimit = 576;
    int redundantCopies = 0;
    std::int32_t pathMtuCeiling = 0;
    std::int32_t linkMtu = 0;
    bool help = false;
};

const char* const UsageText =
    "Usage: transport_benchmark [options]\n"
    "Runs two peers in this process and prints figures for their transport:\n"
    "  stream  --size B messages, GuaranteedInOrder on one channel, --rate Hz for --seconds S,\n"
    "          client to server through an impaired link (--loss, --delay, --jitter, each way)\n"
    "  bulk    --bulk-small messages of 40 B, then --bulk-large of 500 B, reliable in order,\n"
    "          all queued at once on loopback\n"
    "  echo    --echo round trips of one 40 B message, one at a time, on loopback\n"
    "\n"
    "  --timing T        both peers' timing, responsive or parts (responsive)\n"
    "  --secure          both peers behind secure sessions (a fresh key and connect token)\n"
    "  --only PART       run only stream, bulk or echo (may be repeated; default: all)\n"
    "  --loss PCT        stream: datagrams lost each way, 0 to 100 percent (0)\n"
    "  --delay MS        stream: one-way delay (25)\n"
    "  --jitter MS       stream: 0 to MS more per datagram, so datagrams may overtake (0)\n"
    "  --rate HZ         stream: messages per second, 1 to 10000 (60)\n"
    "  --size B          stream: message size in bytes, 13 to 1000 (100)\n"
    "  --seconds S       stream: how long to send, 0.1 to 3600 (20)\n"
    "  --bulk-small N    bulk: number of 40-byte messages (20000)\n"
    "  --bulk-large N    bulk: number of 500-byte messages (5000)\n"
    "  --echo N          echo: number of round trips (2000)\n"
    "  --seed N          the impairment's seed (1)\n"
    "  --first-port P    the peers bind the first free UDP ports from P (47900)\n"
    "  --datagram-limit B  both peers' largest datagram, 512 to 8000 bytes (576)\n"
    "  --redundant N     both peers send each reliable message of channel 0 again in the next\n"
    "                    N datagrams until it is acknowledged, 0 to 3 (0)\n"
    "  --path-mtu B      both peers search for the path's largest datagram up to B bytes,\n"
    "                    from the datagram limit; 0: off (0)\n"
    "  --link-mtu B      stream: the link drops datagrams larger than B bytes, 0: none (0)\n"
    "  --help, -h        this text\n"
    "\n"
    "Progress lines go to standard error, figures to standard output. Latencies are from the\n"
    "send call to the receiving application taking the message; wire bytes are UDP payload\n"
    "bytes both ways (acknowledgements and pings included) per message byte delivered.\n";

bool parseOptions(const std::vector<std::string>& arguments, Options& options, std::string& error) {
    bool onlyGiven = false;
    OptionParser parser;
    parser.help(options.help);
    parser.flag({"--secure"}, options.secure);
    // An unknown name leaves the timing as it was and returns false, which refuses the option.
    parser.option("--timing", TimingProfileChoices, [&](const std::string& text) {
        const auto timing = timingProfileNamed(text);
        options.timing = timing.value_or(options.timing);
        return timing.has_value();
    });
    parser.option("--only", "stream, bulk or echo", [&](const std::string& text) {
        if (text != "stream" && text != "bulk" && text != "echo") {
            return false;
        }
        // The first --only clears all three runs, and later ones add to what is left. `--only bulk
        // --only echo` clears the three, sets bulk, then sets echo, and stream stays off. Without
        // --only the defaults keep all three on.
        if (!onlyGiven) {
            options.stream = options.bulk = options.echo = false;
            onlyGiven = true;
        }
        options.stream = options.stream || text == "stream";
        options.bulk = options.bulk || text == "bulk";
        options.echo = options.echo || text == "echo";
        return true;
    });
    parser.number("--loss", "0 to 100 percent", options.lossPercent, 0.0, 100.0);
    parser.number("--delay", "0 to 10000 ms", options.delayMs, 0u, 10'000u);
    parser.number("--jitter", "0 to 10000 ms", options.jitterMs, 0u, 10'000u);
    parser.number("--rate", "1 to 10000 messages per second", options.rateHz, 1.0, 10'000.0);
    // The lower limit is the header's size because benchmarkMessage writes those 13 bytes without
    // checking that there is room.
    parser.number("--size", std::to_string(HeaderBytes) + " to 1000 bytes", options.sizeBytes,
                  static_cast<int>(HeaderBytes), 1000);
    parser.number("--seconds", "0.1 to 3600 seconds", options.seconds, 0.1, 3600.0);
    parser.number("--bulk-small", "1 to 10000000 messages", options.bulkSmall, 1, 10'000'000);
    parser.number("--bulk-large", "1 to 10000000 messages", options.bulkLarge, 1, 10'000'000);
    parser.number("--echo", "1 to 10000000 round trips", options.echoCount, 1, 10'000'000);
    parser.number<std::uint64_t>("--seed", "a whole number", options.seed, 0, UINT64_MAX);
    parser.number<std::uint16_t>("--first-port", "a port from 1024 to 65000", options.firstPort,
                                 1024, 65000);
    parser.number<std::int32_t>("--datagram-limit", "512 to 8000 bytes", options.datagramLimit, 512,
                                8000);
    parser.number("--redundant", "0 to 3 copies", options.redundantCopies, 0,
                  TimingRules::MaxRedundantCopies);
    parser.number<std::int32_t>("--path-mtu", "0 or 512 to 8000 bytes", options.pathMtuCeiling, 0,
                                8000);
    parser.number<std::int32_t>("--link-mtu", "0 or 512 to 8000 bytes", options.linkMtu, 0, 8000);
    return parser.parse(arguments, error);
}

void progress(const std::string& text) {
    std::fprintf(stderr, "  ... %s\n", text.c_str());
    std::fflush(stderr);
}

// ---- messages ----

void writeLe(std::uint8_t* out, std::uint64_t value, int bytes) {
    // Lowest byte first: 300 in four bytes becomes 2C 01 00 00. Only the lowest `bytes` bytes of
    // the value are kept.
    for (int i = 0; i < bytes; ++i) {
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}
std::uint64_t readLe(const std::uint8_t* in, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) {
        // The byte is widened before the shift: as a plain int it could not be shifted by 32 or
        // more, which the eight-byte send time needs.
        value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
    }
    return value;
}

// Builds one message with the sequence number's low byte as filler, so message 300 is filled with
// 0x2C. The clock is read last, after the buffer has been allocated and filled, so that this work
// does not count as latency. `size` must be at least HeaderBytes.
std::vector<std::uint8_t> benchmarkMessage(std::uint32_t sequence, std::size_t size) {
    std::vector<std::uint8_t> bytes(size, static_cast<std::uint8_t>(sequence));
    bytes[0] = BenchmarkId;
    writeLe(bytes.data() + 1, sequence, 4);
    writeLe(bytes.data() + 5, static_cast<std::uint64_t>(nowUs()), 8);
    return bytes;
}

// What the receiver needs from a message. sentUs comes from nowUs, so it may be subtracted from a
// later nowUs in this process and means nothing elsewhere.
struct Stamp {
    std::uint32_t sequence;
    std::int64_t sentUs;
};

// The sequence number and send time of one of our messages; none for anything else (the
// transport's own notices, or a message cut short).
std::optional<Stamp> stampOf(const InboundMessage& message) {
    // The length is checked before the id and the fields are read, so a short message is not read
    // past its end. It is compared as a signed number because byteLength is one.
    if (!message.data || message.byteLength < static_cast<std::int32_t>(HeaderBytes) ||
        message.data[0] != BenchmarkId) {
        return std::nullopt;
    }
    return Stamp{static_cast<std::uint32_t>(readLe(message.data.get() + 1, 4)),
                 static_cast<std::int64_t>(readLe(message.data.get() + 5, 8))};
}

// UnassignedAddress as the target turns the send into a broadcast. The client uses that, the
// server being its one connection, while the echoing server names the sender it answers. The
// result matters to the bulk run, which counts false as a refused send.
bool sendMessage(Peer& peer, const std::vector<std::uint8_t>& bytes, PeerAddress target) {
    const bool broadcast = target == UnassignedAddress;
    return peer.sendBytes(bytes.data(), static_cast<std::int32_t>(bytes.size()),
                          SendPriority::Normal, DeliveryMode::GuaranteedInOrder, 0, target,
                          broadcast, false);
}

// Percentile q (0 to 100) of sorted values, nearest rank.
double percentileMs(const std::vector<std::int64_t>& sortedUs, double q) {
    if (sortedUs.empty()) {
        return 0.0;
    }
    // With 10 samples, q = 50 gives rank 5, the element at index 4, and q = 95 gives 9.5, rounded
    // up to rank 10. The clamp lifts the rank 0 that q = 0 would give, which would otherwise wrap
    // when 1 is taken off. It needs at least one sample, so the empty case has to leave before it.
    auto rank =
        static_cast<std::size_t>(std::ceil(q / 100.0 * static_cast<double>(sortedUs.size())));
    rank = std::clamp<std::size_t>(rank, 1, sortedUs.size());
    return static_cast<double>(sortedUs[rank - 1]) / 1000.0;
}

// Takes the samples by value, because the percentiles need them sorted and the caller's list keeps
// its order of arrival.
std::string latencyLine(std::vector<std::int64_t> us) {
    std::sort(us.begin(), us.end());
    char text[160];
    std::snprintf(text, sizeof text, "p50 %.3f  p95 %.3f  p99 %.3f  max %.3f ms (%zu samples)",
                  percentileMs(us, 50), percentileMs(us, 95), percentileMs(us, 99),
                  percentileMs(us, 100), us.size());
    return text;
}

// makeSecure puts this same id into the token and into the server's settings.
constexpr std::uint64_t BenchmarkProtocolId = 0x62656E6368000001ull;  // "bench", 1

// ---- peers ----

// A started peer with the chosen timing, on the first free port from nextPort on.
std::unique_ptr<Peer> startPeer(const Options& options, std::uint16_t& nextPort,
                                std::uint16_t& boundPort) {
    // Every attempt uses up a port, whether the start worked or not, so the next peer goes on
    // behind it. If 47900 is taken, the server gets 47901 and the client starts looking at 47902.
    // The limit on nextPort keeps the 16-bit number from wrapping to 0, and each attempt has a new
    // Peer that is configured before it is started.
    for (int attempt = 0; attempt < 200 && nextPort < 65535; ++attempt) {
        auto peer = std::make_unique<Peer>();
        peer->setTimingProfile(options.timing);
        peer->setRedundantCopies(1u, options.redundantCopies);
        peer->setPathMtuCeiling(options.pathMtuCeiling);
        peer->setDatagramLimit(options.datagramLimit);
        const std::uint16_t port = nextPort++;
        if (peer->start(1, port, 0)) {
            boundPort = port;
            return peer;
        }
    }
    return nullptr;
}

// The client asks to join the server through host:port until both sides have the connection.
// Gives the address the server sees the client at.
// acceptedAfterMs: how long after the first request the client had its acceptance.
std::optional<PeerAddress> join(Peer& client, Peer& server, std::uint16_t port,
                                std::int64_t& acceptedAfterMs) {
    bool accepted = false;
    std::optional<PeerAddress> seen;
    const std::int64_t startMs = nowMs();
    // Set one retry interval back, so that the first pass of the loop asks at once.
    std::int64_t askedMs = startMs - JoinRetryMs;
    // Goes on until both sides have reported: the client its acceptance, the server the new
    // connection whose sender is the address to return. One without the other is not a join, and
    // running out of time gives nullopt.
    while ((!accepted || !seen) && nowMs() - startMs < JoinBudgetMs) {
        // Asks again once a second until the acceptance is there. After that the loop may still
        // run to wait for the server's notice, but it sends no further request.
        if (!accepted && nowMs() - askedMs >= JoinRetryMs) {
            askedMs = nowMs();
            client.connectTo("127.0.0.1", port, nullptr, 0);
        }
        while (InboundMessage* message = client.nextMessage()) {
            if (!accepted && message->byteLength >= 1 &&
                message->data[0] == MessageId::JoinAccepted) {
                accepted = true;
                acceptedAfterMs = nowMs() - startMs;
            }
            client.releaseMessage(message);
        }
        while (InboundMessage* message = server.nextMessage()) {
            if (message->byteLength >= 1 && message->data[0] == MessageId::NewConnection) {
                seen = message->sender;
            }
            server.releaseMessage(message);
        }
        // Keeps the loop from spinning. The client's queue is looked at once per pass, so the
        // measured join time includes whatever was spent waiting here.
        server.waitForMessage(5);
    }
    if (!accepted || !seen) {
        return std::nullopt;
    }
    return seen;
}

// Two started peers, the client joined to the server at `port` (the server's own when 0).
struct PeerPair {
    // With --secure, the hooks both peers send through; they outlive the peers.
    SystemTimeSource clock;
    // The place of the hooks before the peers matters: members are destroyed in reverse order, so
    // the client and the server go first, then the hooks, and last the clock that the hooks were
    // given.
    std::unique_ptr<SecureServerHook> serverHook;
    std::unique_ptr<SecureClientHook> clientHook;
    std::unique_ptr<Peer> server;
    std::unique_ptr<Peer> client;
    std::uint16_t serverPort = 0;
    PeerAddress clientAddress;
    std::int64_t joinMs = 0;  // from the first join request to the acceptance

    // Either pointer is null when startPair could not get a port for that peer.
    ~PeerPair() {
        if (client) {
            client->shutdown();
        }
        if (server) {
            server->shutdown();
        }
    }
};

// Starts the server first, so it gets the lower of the two ports. On failure the pair may hold one
// started peer, which its destructor shuts down.
bool startPair(const Options& options, std::uint16_t& nextPort, PeerPair& pair) {
    std::uint16_t clientPort = 0;
    pair.server = startPeer(options, nextPort, pair.serverPort);
    pair.client = startPeer(options, nextPort, clientPort);
    if (!pair.server || !pair.client) {
        std::fprintf(stderr, "transport_benchmark: no free UDP port from %u on\n",
                     options.firstPort);
        return false;
    }
    pair.server->setMaxIncoming(1);  // a peer takes no joins until told how many
    return true;
}

// Puts both peers behind secure sessions for a server the client reaches at 127.0.0.1:port: a
// fresh key, and a token minted under it for that address. Before any traffic.
bool makeSecure(PeerPair& pair, std::uint16_t port) {
    // One address goes into the token's server list and into the server's own settings, so the two
    // agree. In the stream run it carries the link's port and not the server's, because that is
    // where the client connects.
    const PeerAddress serverAddress{UdpSocket::parseAddress("127.0.0.1"), port};
    const SecureKey key = makeKey();
    ConnectTokenData token;
    token.protocolId = BenchmarkProtocolId;
    token.createdAt = static_cast<std::uint64_t>(std::time(nullptr));
    token.expiresAt = token.createdAt + 3600;
    token.timeoutSeconds = 10;
    token.servers = {serverAddress};
    token.clientId = 1;
    token.clientToServerKey = makeKey();
    token.serverToClientKey = makeKey();
    SecureServerSettings settings;
    settings.protocolId = BenchmarkProtocolId;
    settings.tokenKey = key;
    settings.publicAddress = serverAddress;
    pair.serverHook = std::make_unique<SecureServerHook>(pair.clock, settings);
    pair.clientHook = std::make_unique<SecureClientHook>(pair.clock, mintToken(token, key));
    // The token goes straight from mintToken into the hook, so this is where a failed minting is
    // noticed.
    if (!pair.clientHook->valid()) {
        std::fprintf(stderr, "transport_benchmark: could not mint a connect token\n");
        return false;
    }
    pair.server->setDatagramHook(pair.serverHook.get());
    pair.client->setDatagramHook(pair.clientHook.get());
    return true;
}

// Sets up security first when asked, so the first join request already goes through the hooks.
// `port` is the server's own port on loopback, or the link's client port in the stream run.
// clientAddress and joinMs are filled in for the caller.
bool joinPair(PeerPair& pair, std::uint16_t port, bool secure) {
    if (secure && !makeSecure(pair, port)) {
        return false;
    }
    const auto seen = join(*pair.client, *pair.server, port, pair.joinMs);
    if (!seen) {
        std::fprintf(stderr, "transport_benchmark: the client could not join in %lld s\n",
                     static_cast<long long>(JoinBudgetMs / 1000));
        return false;
    }
    pair.clientAddress = *seen;
    return true;
}

// ---- the impaired link ----

// Relays between the client and the server on loopback, each direction through its own
// ImpairmentSchedule, and counts the UDP payload bytes that either side sent.
class ImpairedLink {
public:
    // Each direction gets a seed of its own, derived from the one given and told apart by the last
    // argument, so the same --seed gives both directions the same seeds again.
    ImpairedLink(const LinkImpairment& impairment, std::uint64_t seed, std::uint16_t serverPort)
        : up(impairment, directionSeed(seed, 0, true)),
          down(impairment, directionSeed(seed, 0, false)),
          server(loopback(serverPort)) {}
    // The relay thread has to be stopped before the sockets are closed, since it polls and reads
    // them until it ends. A handle is still -1 when its socket could not be opened.
    ~ImpairedLink() {
        stop();
        for (int handle : {clientSide, serverSide}) {
            if (handle >= 0) {
                close(handle);
            }
        }
    }
    ImpairedLink(const ImpairedLink&) = delete;
    ImpairedLink& operator=(const ImpairedLink&) = delete;

    // Binds both sockets and starts relaying; the port the client joins is clientPort().
    bool start() {
        // Both sockets are opened before the thread starts, because run() uses both from its first
        // pass. If only one opens, no thread is started and the destructor closes that one.
        clientSide = openSocket();
        serverSide = openSocket();
        if (clientSide < 0 || serverSide < 0) {
            return false;
        }
        relay = std::thread([this] { run(); });
        return true;
    }
    // Can be called again: once the thread has been joined, a second call has nothing to wait for.
    // runStream calls it before it reads the counts, and the destructor calls it once more.
    void stop() {
        stopping.store(true);
        if (relay.joinable()) {
            relay.join();
        }
    }
    // The socket was bound to port 0, so the system chose the port and getsockname has to tell
    // which. It needs a start() that succeeded.
    std::uint16_t clientPort() const {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        getsockname(clientSide, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }
    // Counts each datagram as it reaches the relay, before its schedule decides what happens to
    // it. A datagram that is then dropped is included, since its sender did send it.
    std::uint64_t wireBytes() const { return bytesSeen.load(); }
    // Both directions treat the datagrams handed in from now on so.
    void setImpairment(const LinkImpairment& impairment) {
        std::lock_guard<std::mutex> guard(countsLock);
        up.setImpairment(impairment);
        down.setImpairment(impairment);
    }
    // What each direction did to the datagrams, one line each.
    std::string counts() {
        std::lock_guard<std::mutex> guard(countsLock);
        return "  link client to server: " + describeCounts(up.counts()) +
               "\n  link server to client: " + describeCounts(down.counts()) + "\n";
    }

private:
    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        return address;
    }
    static int openSocket() {
        // Non-blocking, because receive() reads until the socket has nothing more. A blocking
        // socket would hold the relay in the first direction and stall the other.
        const int handle = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (handle < 0) {
            return -1;
        }
        const sockaddr_in address = loopback(0);
        if (bind(handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            close(handle);
            return -1;
        }
        return handle;
    }

    // Everything waiting on one socket into its direction's schedule.
    void receive(int handle, ImpairmentSchedule& schedule, bool fromClient) {
        // Reads until recvfrom fails, which is also how an empty queue shows. A datagram of zero
        // bytes gives 0 and not a failure, so it goes into the schedule like the others.
        for (;;) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t got = recvfrom(handle, buffer.data(), buffer.size(), 0,
                                         reinterpret_cast<sockaddr*>(&from), &length);
            if (got < 0) {
                return;
            }
            // The link is not told where the client is; it learns the address from the client's
            // own datagrams and keeps the latest. Only the relay thread uses these two fields, so
            // they need no lock.
            if (fromClient) {
                client = from;
                knowsClient = true;
            }
            bytesSeen.fetch_add(static_cast<std::uint64_t>(got));
            // Locked for one datagram at a time, so counts() and setImpairment() can get in
            // between two of them.
            std::lock_guard<std::mutex> guard(countsLock);
            schedule.submit(buffer.data(), static_cast<std::size_t>(got), nowUs());
        }
    }

    // Sends whatever the schedule holds that is due by now. The inner block gives the lock back
    // before sendto, so it is held while the schedule is changed and not during the system call.
    void sendDue(ImpairmentSchedule& schedule, int handle, const sockaddr_in& to) {
        std::vector<std::uint8_t> copy;
        for (;;) {
            {
                std::lock_guard<std::mutex> guard(countsLock);
                if (!schedule.takeDue(nowUs(), copy)) {
                    return;
                }
            }
            sendto(handle, copy.data(), copy.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                   sizeof to);
        }
    }

    void run() {
        while (!stopping.load()) {
            // To the microsecond: a whole-millisecond wait would add up to a millisecond to
            // the link's delay.
            std::int64_t waitUs = 5000;  // for the stop flag
            {
                std::lock_guard<std::mutex> guard(countsLock);
                for (const auto due : {up.nextDueUs(), down.nextDueUs()}) {
                    if (due) {
                        // The upper bound is the wait found so far, so the earlier of the two
                        // directions wins: with datagrams due in 3000 and 1200 µs, the wait goes
                        // from 5000 to 3000 to 1200. One that is overdue gives 0, and ppoll
                        // returns at once.
                        waitUs = std::clamp<std::int64_t>(*due - nowUs(), 0, waitUs);
                    }
                }
            }
            pollfd handles[2] = {{clientSide, POLLIN, 0}, {serverSide, POLLIN, 0}};
            // waitUs is at most 5000, so the nanoseconds stay at or below 5000000 and the seconds
            // can be 0.
            const timespec timeout{0, static_cast<long>(waitUs) * 1000};
            // The result is not needed: each pass tries both sockets and both schedules, and a
            // socket with nothing to read returns at once.
            ppoll(handles, 2, &timeout, nullptr);
            receive(clientSide, up, true);
            receive(serverSide, down, false);
            // Datagrams cross from one socket to the other. The server sees them come from
            // serverSide and answers there, while the client gets its answers from clientSide, the
            // address it joined.
            sendDue(up, serverSide, server);
            // Until the client has sent something there is no address to send to.
            if (knowsClient) {
                sendDue(down, clientSide, client);
            }
        }
    }

    std::mutex countsLock;  // the two schedules: the relay changes them, counts() reads them
    ImpairmentSchedule up;
    ImpairmentSchedule down;
    const sockaddr_in server;
    sockaddr_in client{};
    bool knowsClient = false;
    int clientSide = -1;
    int serverSide = -1;
    // Larger than the largest UDP payload, so no datagram is cut short.
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(65536);
    std::atomic<std::uint64_t> bytesSeen{0};
    std::atomic<bool> stopping{false};
    std::thread relay;
};

// ---- what the receiving side keeps ----

// The receiver's record of one run: latency per message, and what came twice or late.
class Arrivals {
public:
    // One flag per expected sequence number. The room for the samples is taken up front, so
    // recording a message does not have to grow the list during the run.
    explicit Arrivals(std::size_t expected) : seen(expected, false) { latencyUs.reserve(expected); }

    // Files one message under stray, duplicate or delivered. Only the first arrival of a sequence
    // number gives a latency sample, so the number of samples is the number of different messages
    // delivered. The stray check must come first, because the sequence number is used as an index
    // right after it.
    void take(const Stamp& stamp, std::int64_t atUs) {
        std::lock_guard<std::mutex> guard(lock);
        if (stamp.sequence >= seen.size()) {
            ++strays;
            return;
        }
        if (seen[stamp.sequence]) {
            ++duplicates;
            return;
        }
        seen[stamp.sequence] = true;
        // Late means lower than the highest seen so far. For arrivals 0, 2, 1, 3 only the 1
        // counts: the highest stays 2, and the 3 is in order again.
        if (highest && stamp.sequence < *highest) {
            ++outOfOrder;
        }
        highest = std::max(highest.value_or(0), stamp.sequence);
        latencyUs.push_back(atUs - stamp.sentUs);
        lastUs = atUs;
    }
    std::size_t delivered() {
        std::lock_guard<std::mutex> guard(lock);
        return latencyUs.size();
    }

    // Guards the fields below while a Receiver is filling them. The runs read those fields
    // directly when they print, and take this lock themselves to do so.
    std::mutex lock;
    std::vector<bool> seen;
    std::vector<std::int64_t> latencyUs;
    std::optional<std::uint32_t> highest;
    std::uint64_t duplicates = 0;
    std::uint64_t outOfOrder = 0;
    std::uint64_t strays = 0;
    // When the last new message arrived; strays and duplicates do not move it. The bulk run takes
    // it as the end of its time.
    std::int64_t lastUs = 0;
};

// Takes every message of `peer` into `arrivals` on a thread of its own until stopped; with echo,
// sends each of ours straight back to its sender.
class Receiver {
public:
    Receiver(Peer& receiving, Arrivals& into, bool echoing = false)
        : peer(receiving), arrivals(into), echo(echoing), worker([this] { run(); }) {}
    // Returns only when the worker has ended, after which the Receiver no longer touches the peer
    // or the arrivals. The runs end a Receiver's scope for this reason before they print.
    ~Receiver() {
        stopping.store(true);
        worker.join();
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

private:
    void run() {
        while (!stopping.load()) {
            // The wait has a limit so that the stop flag is looked at even when no message comes.
            peer.waitForMessage(5);
            while (InboundMessage* message = peer.nextMessage()) {
                // Read before the message is decoded, so that this work is not counted as latency.
                const std::int64_t atUs = nowUs();
                if (const auto stamp = stampOf(*message)) {
                    if (echo) {
                        // The bytes go back unchanged, so the stamp still holds the client's send
                        // time and the client can work out the whole round trip. They are copied
                        // while the message is still held, since it is released below.
                        sendMessage(
                            peer,
                            std::vector<std::uint8_t>(message->data.get(),
                                                      message->data.get() + message->byteLength),
                            message->sender);
                    } else {
                        arrivals.take(*stamp, atUs);
                    }
                }
                peer.releaseMessage(message);
            }
        }
    }

    Peer& peer;
    Arrivals& arrivals;
    const bool echo;
    std::atomic<bool> stopping{false};
    // Stays the last member: members are initialised in the order they are declared, and the
    // thread starts running at once, so the stop flag and the references must be there before it.
    std::thread worker;
};

// ---- the three runs ----

bool runStream(const Options& options, std::uint16_t& nextPort) {
    // Declared before the link, so the link and its relay thread are gone by the time the peers
    // shut down.
    PeerPair pair;
    if (!startPair(options, nextPort, pair)) {
        return false;
    }
    LinkImpairment impairment;
    impairment.lossRate = options.lossPercent / 100.0;
    impairment.delayMs = options.delayMs;
    impairment.jitterMs = options.jitterMs;
    if (options.linkMtu > 0) {
        impairment.largestDatagram = static_cast<std::size_t>(options.linkMtu - 28);
    }
    // The join takes the delay (and the hop's size limit) alone, which draws nothing from the
    // seed; loss and jitter start with the stream. So the stream's datagrams meet the same fates
    // from the same seed whatever the join sent: the plain and the secure handshake differ in
    // their datagrams.
    LinkImpairment joining;
    joining.delayMs = options.delayMs;
    joining.largestDatagram = impairment.largestDatagram;
    ImpairedLink link(joining, options.seed, pair.serverPort);
    if (!link.start()) {
        std::fprintf(stderr, "transport_benchmark: could not open the link's sockets\n");
        return false;
    }
    if (!joinPair(pair, link.clientPort(), options.secure)) {
        return false;
    }
    link.setImpairment(impairment);
    // 60 Hz for 20 s makes 1200 messages. Rounding keeps a product that falls just short of a
    // whole number from losing a message, and the largest, 10000 Hz for 3600 s, is 36000000 and
    // fits in 32 bits.
    const auto count = static_cast<std::uint32_t>(std::llround(options.rateHz * options.seconds));
    const auto size = static_cast<std::size_t>(options.sizeBytes);
    Arrivals arrivals(count);
    std::uint64_t wireBytes = 0;
    {
        Receiver receiver(*pair.server, arrivals);
        // Taken after the join, so the bytes of the handshake are left out of the cost of the
        // stream.
        const std::uint64_t wireAtStart = link.wireBytes();
        const std::int64_t startUs = nowUs();
        std::int64_t nextProgressUs = startUs + ProgressEveryMs * 1000;
        for (std::uint32_t sequence = 0; sequence < count; ++sequence) {
            // Each send time is worked out from the start and not from the previous send, so
            // delays do not add up: at 60 Hz message 3 is due 50000 µs after the start. A sender
            // that has fallen behind does not sleep and catches up.
            const auto dueUs = startUs + static_cast<std::int64_t>(static_cast<double>(sequence) *
                                                                   1e6 / options.rateHz);
            std::this_thread::sleep_for(
                std::chrono::microseconds(std::max<std::int64_t>(0, dueUs - nowUs())));
            sendMessage(*pair.client, benchmarkMessage(sequence, size), UnassignedAddress);
            if (nowUs() >= nextProgressUs) {
                nextProgressUs += ProgressEveryMs * 1000;
                progress("stream: sent " + std::to_string(sequence + 1) + " of " +
                         std::to_string(count) + ", delivered " +
                         std::to_string(arrivals.delivered()));
            }
        }
        const std::int64_t drainStartMs = nowMs();
        // Lost messages need time to be sent again, so the link stays up until all have arrived or
        // the drain budget is used up.
        while (arrivals.delivered() < count && nowMs() - drainStartMs < DrainBudgetMs) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Read after the drain, so repeats and acknowledgements sent while waiting are part of the
        // cost.
        wireBytes = link.wireBytes() - wireAtStart;
    }
    link.stop();

    std::lock_guard<std::mutex> guard(arrivals.lock);
    std::printf(
        "stream (%s): %d B GuaranteedInOrder at %g Hz for %g s; loss %g%% each way, "
        "delay %u ms, jitter %u ms; %d redundant copies\n",
        timingProfileName(options.timing), options.sizeBytes, options.rateHz, options.seconds,
        options.lossPercent, options.delayMs, options.jitterMs, options.redundantCopies);
    std::printf("  joined through the link in %lld ms\n", static_cast<long long>(pair.joinMs));
    std::printf("  delivered %zu/%u, out of order %llu, duplicates %llu\n",
                arrivals.latencyUs.size(), count,
                static_cast<unsigned long long>(arrivals.outOfOrder),
                static_cast<unsigned long long>(arrivals.duplicates));
    std::printf("  latency: %s\n", latencyLine(arrivals.latencyUs).c_str());
    // Per byte delivered: a run that leaves messages queued at the sender has not paid for them.
    const std::size_t deliveredBytes = arrivals.latencyUs.size() * size;
    std::printf(
        "  wire bytes per payload byte %.3f (%llu B of UDP payload both ways for %zu B "
        "delivered)\n",
        deliveredBytes > 0 ? static_cast<double>(wireBytes) / static_cast<double>(deliveredBytes)
                           : 0.0,
        static_cast<unsigned long long>(wireBytes), deliveredBytes);
    std::fputs(link.counts().c_str(), stdout);
    std::fflush(stdout);
    // Missing deliveries are figures, not failures; false is for a run that could not be set up.
    return true;
}

// Seconds that count datagrams of bytes each take through a bare pair of loopback sockets, sent
// 16 to a sendmmsg and taken by a thread of their own as the peer's receive thread takes them:
// what the machine's loopback costs before any transport work. Negative when a socket could not
// be had or datagrams were lost.
double bareLoopbackSeconds(int count, int bytes) {
    const int receiving = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int sending = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const int roomBytes = 8 << 20;
    const timeval patience{2, 0};  // a lost datagram ends the wait instead of blocking it
    // The order counts: the address has port 0 when it goes into bind, and getsockname then
    // replaces it with the port the system chose, which the messages below are sent to. After the
    // first failure the rest is skipped, and -1 is returned.
    const bool ready =
        receiving >= 0 && sending >= 0 &&
        setsockopt(receiving, SOL_SOCKET, SO_RCVBUF, &roomBytes, sizeof roomBytes) == 0 &&
        setsockopt(receiving, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience) == 0 &&
        bind(receiving, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(receiving, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    double seconds = -1.0;
    if (ready) {
        constexpr int Run = 16;
        std::vector<std::uint8_t> payload(static_cast<std::size_t>(bytes), 0x5A);
        iovec pieces[Run];
        mmsghdr messages[Run];
        // The 16 entries share one payload and one address. They are filled in once and used again
        // for each call.
        for (int i = 0; i < Run; ++i) {
            pieces[i] = iovec{payload.data(), payload.size()};
            messages[i] = mmsghdr{};
            messages[i].msg_hdr.msg_name = &address;
            messages[i].msg_hdr.msg_namelen = sizeof address;
            messages[i].msg_hdr.msg_iov = &pieces[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        // A plain int is enough: while the taker runs only that thread uses it, and it is read
        // here after the join.
        int taken = 0;
        const std::int64_t startUs = nowUs();
        std::thread taker([&] {
            std::vector<std::uint8_t> into(65536);
            // Ends when all have been taken, or when recv fails, which it does after two seconds
            // without a datagram.
            while (taken < count && recv(receiving, into.data(), into.size(), 0) >= 0) {
                ++taken;
            }
        });
        for (int sent = 0; sent < count;) {
            // 40 datagrams go out as 16, 16 and 8. sendmmsg may send fewer than it was given, so
            // the loop counts what it reports. If it fails, the loop stops, the taker runs into
            // its time limit, and the count falls short.
            const int batch = std::min(Run, count - sent);
            const int went = sendmmsg(sending, messages, static_cast<unsigned>(batch), 0);
            if (went <= 0) {
                break;
            }
            sent += went;
        }
        taker.join();
        // A lost datagram leaves the result at -1, because the two seconds of waiting for it would
        // be part of the time.
        if (taken == count) {
            seconds = static_cast<double>(nowUs() - startUs) / 1e6;
        }
    }
    if (receiving >= 0) {
        close(receiving);
    }
    if (sending >= 0) {
        close(sending);
    }
    return seconds;
}

bool runBulkOf(Peer& client, Peer& server, int count, std::size_t size, const char* timing) {
    Arrivals arrivals(static_cast<std::size_t>(count));
    std::int64_t startUs = 0;
    // Both bulk runs use the same pair of peers, whose counters also hold the join and the earlier
    // run. The values from before are subtracted when printing.
    const std::int32_t datagramsOutBefore = client.getDatagramsSent();
    const std::int32_t datagramsBackBefore = server.getDatagramsSent();
    const std::int32_t resentBefore = client.getEnvelopesResent();
    int refused = 0;
    {
        Receiver receiver(server, arrivals);
        startUs = nowUs();
        for (int sequence = 0; sequence < count; ++sequence) {
            if (!sendMessage(client, benchmarkMessage(static_cast<std::uint32_t>(sequence), size),
                             UnassignedAddress)) {
                // A refused message is not tried again, so its sequence number is missing at the
                // receiver.
                ++refused;  // the connection's send queue was full
            }
        }
        const std::int64_t queuedUs = nowUs();
        progress("bulk: " + std::to_string(count) + " x " + std::to_string(size) + " B queued in " +
                 std::to_string((queuedUs - startUs) / 1000) + " ms");
        std::int64_t nextProgressMs = nowMs() + ProgressEveryMs;
        // If 50 of 20000 were refused, 19950 can arrive; waiting for all 20000 would use up the
        // whole budget.
        const auto accepted = static_cast<std::size_t>(count - refused);  // the rest never go
        while (arrivals.delivered() < accepted && nowUs() - startUs < BulkBudgetMs * 1000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (nowMs() >= nextProgressMs) {
                nextProgressMs += ProgressEveryMs;
                progress("bulk: delivered " + std::to_string(arrivals.delivered()) + " of " +
                         std::to_string(accepted));
            }
        }
    }
    std::lock_guard<std::mutex> guard(arrivals.lock);
    // From just before the first send to the last new arrival, so neither the sleep in the waiting
    // loop nor the stopping of the receiver counts.
    const double seconds = static_cast<double>(arrivals.lastUs - startUs) / 1e6;
    std::printf(
        "bulk (%s): %d x %zu B reliable in order, queued at once: delivered %zu/%d in "
        "%.3f s, %.0f messages/s, out of order %llu\n",
        timing, count, size, arrivals.latencyUs.size(), count, seconds,
        seconds > 0 ? static_cast<double>(arrivals.latencyUs.size()) / seconds : 0.0,
        static_cast<unsigned long long>(arrivals.outOfOrder));
    const int datagramsOut = client.getDatagramsSent() - datagramsOutBefore;
    std::printf("  datagrams: %d out, %d back; envelopes resent %d; sends refused %d\n",
                datagramsOut, server.getDatagramsSent() - datagramsBackBefore,
                client.getEnvelopesResent() - resentBefore, refused);
    // The same number of full datagrams through bare sockets: the most this machine's loopback
    // allows for the run, whatever the transport does.
    const int datagramBytes = client.getDatagramLimit() - 28;
    const double bareSeconds = bareLoopbackSeconds(datagramsOut, datagramBytes);
    if (bareSeconds > 0) {
        std::printf(
            "  bare loopback: %d datagrams of %d B in %.3f s, so at most %.0f messages/s here\n",
            datagramsOut, datagramBytes, bareSeconds,
            static_cast<double>(arrivals.latencyUs.size()) / bareSeconds);
    }
    std::fflush(stdout);
    return true;
}

bool runBulk(const Options& options, std::uint16_t& nextPort) {
    PeerPair pair;
    // The join is tried only when both peers have started. It goes straight to the server's own
    // port, with no link between.
    if (!startPair(options, nextPort, pair) || !joinPair(pair, pair.serverPort, options.secure)) {
        return false;
    }
    const char* timing = timingProfileName(options.timing);
    return runBulkOf(*pair.client, *pair.server, options.bulkSmall, 40, timing) &&
           runBulkOf(*pair.client, *pair.server, options.bulkLarge, 500, timing);
}

bool runEcho(const Options& options, std::uint16_t& nextPort) {
    PeerPair pair;
    if (!startPair(options, nextPort, pair) || !joinPair(pair, pair.serverPort, options.secure)) {
        return false;
    }
    Arrivals unused(0);
    // With echoing on, the Receiver does not call take(), so the empty Arrivals only fills the
    // parameter. Declared after the pair, it is destroyed first, and its thread ends while the
    // server still exists.
    Receiver echoer(*pair.server, unused, true);
    std::vector<std::int64_t> roundTripsUs;
    roundTripsUs.reserve(static_cast<std::size_t>(options.echoCount));
    std::int64_t nextProgressMs = nowMs() + ProgressEveryMs;
    for (int sequence = 0; sequence < options.echoCount; ++sequence) {
        const auto sentUs = nowUs();
        sendMessage(*pair.client, benchmarkMessage(static_cast<std::uint32_t>(sequence), 40),
                    UnassignedAddress);
        bool answered = false;
        while (!answered && nowUs() - sentUs < EchoReplyBudgetMs * 1000) {
            pair.client->waitForMessage(5);
            while (InboundMessage* message = pair.client->nextMessage()) {
                const auto stamp = stampOf(*message);
                // Only the answer to the current message ends the wait; other messages are
                // released and skipped. The round trip runs from the time stamped into the
                // message, while sentUs serves the time limit alone.
                if (stamp && stamp->sequence == static_cast<std::uint32_t>(sequence)) {
                    roundTripsUs.push_back(nowUs() - stamp->sentUs);
                    answered = true;
                }
                pair.client->releaseMessage(message);
            }
        }
        // One missing answer ends the run, as each further one could cost the full budget again.
        // The figures then cover the round trips completed before it.
        if (!answered) {
            progress("echo: no answer to round trip " + std::to_string(sequence) + " in " +
                     std::to_string(EchoReplyBudgetMs / 1000) + " s; stopping");
            break;
        }
        if (nowMs() >= nextProgressMs) {
            nextProgressMs += ProgressEveryMs;
            progress("echo: " + std::to_string(sequence + 1) + " round trips");
        }
    }
    std::printf("echo (%s): 40 B GuaranteedInOrder to the server and back, one at a time: %s\n",
                timingProfileName(options.timing), latencyLine(roundTripsUs).c_str());
    std::fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::string error;
    if (!parseOptions(commandLineArguments(argc, argv), options, error)) {
        return refuseCommandLine("transport_benchmark", error);
    }
    if (options.help) {
        std::fputs(UsageText, stdout);
        return 0;
    }
    // Handed on from run to run by reference. With every port free, the stream run gets 47900 and
    // 47901, bulk the next two and echo the two after those.
    std::uint16_t nextPort = options.firstPort;
    bool ran = true;
    if (options.stream) {
        progress("stream: joining through the impaired link");
        // The run stands on the left of &&, so it is carried out even if an earlier one failed,
        // and `ran` still keeps the earlier failure for the exit status.
        ran = runStream(options, nextPort) && ran;
    }
    if (options.bulk) {
        progress("bulk: joining on loopback");
        ran = runBulk(options, nextPort) && ran;
    }
    if (options.echo) {
        progress("echo: joining on loopback");
        ran = runEcho(options, nextPort) && ran;
    }
    return ran ? 0 : 1;
}
