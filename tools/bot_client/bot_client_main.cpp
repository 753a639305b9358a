// bot_client: joins a match server as one or more bot players, each over its own connection,
// moves them at a steady rate, fires and respawns, prints what they receive and ends with a
// summary (see --help). All bots run on this one thread, and by default so do their peers
// (LoopDriver); with --peer-threads each peer brings its own two transport threads.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "foundation/platform.h"
#include "peer/loop_driver.h"
#include "peer/message_signal.h"
#include "peer/peer.h"
#include "secure/connect_token.h"
#include "secure/secure_session.h"
#include "tools/bot_client/bot.h"
#include "tools/bot_client/bot_options.h"
#include "tools/bot_client/movement_stamp.h"
#include "tools/bot_client/run_tally.h"
#include "tools/command_line/option_parser.h"

namespace {

// Where bots with threaded peers look for a free local port when none is given. The port must be
// known: a peer wakes its own receive thread on that port when it shuts down.
constexpr std::uint16_t FirstProbedPort = 48100;
constexpr int PortProbeAttempts = 2000;
constexpr std::int64_t ProgressEveryUs = 10'000'000;

// Microseconds since the run started, on the platform's monotonic counter.
class RunClock {
public:
    RunClock() : frequency(platformCounterFrequency()), start(platformCounterValue()) {}
    std::int64_t nowUs() const {
        std::int64_t ticks = platformCounterValue() - start;
        return ticks / frequency * 1'000'000 + ticks % frequency * 1'000'000 / frequency;
    }

private:
    std::int64_t frequency;
    std::int64_t start;
};

// A bot's sends go to its one connection: the server.
class PeerLink final : public BotLink {
public:
    PeerLink(Peer& connection, const BotOptions& options, const std::vector<std::uint8_t>& password)
        : peer(connection), host(options.host), port(options.port), joinPassword(password) {}
    void send(const std::vector<std::uint8_t>& message, SendPriority priority,
              DeliveryMode mode) override {
        peer.sendBytes(message.data(), static_cast<std::int32_t>(message.size()), priority, mode, 0,
                       UnassignedAddress, true, false);
    }
    bool requestJoin() override {
        return peer.connectTo(host.c_str(), port,
                              joinPassword.empty() ? nullptr : joinPassword.data(),
                              static_cast<std::int32_t>(joinPassword.size()));
    }

private:
    Peer& peer;
    std::string host;
    std::uint16_t port;
    std::vector<std::uint8_t> joinPassword;
};

void printLine(std::int64_t nowUs, const std::string& text) {
    std::printf("[%9.3f] %s\n", static_cast<double>(nowUs) / 1e6, text.c_str());
    std::fflush(stdout);
}

// Starts the peer on `preferred`, or when that is 0 on the first free port from FirstProbedPort
// on, skipping the server's. Returns the port, or 0 when none could be bound.
std::uint16_t startOnPort(Peer& peer, std::uint16_t preferred, std::uint16_t serverPort,
                          std::uint16_t& nextProbe) {
    if (preferred != 0) {
        return peer.start(1, preferred, 0) ? preferred : 0;
    }
    for (int attempt = 0; attempt < PortProbeAttempts; ++attempt) {
        std::uint16_t candidate = nextProbe;
        nextProbe = candidate == 65535 ? 1024 : static_cast<std::uint16_t>(candidate + 1);
        if (candidate != serverPort && peer.start(1, candidate, 0)) {
            return candidate;
        }
    }
    return 0;
}

struct BotSeat {
    std::unique_ptr<SecureClientHook> hook;  // before the peer: it outlives the peer's run
    std::unique_ptr<Peer> peer;
    std::unique_ptr<PeerLink> link;
    std::unique_ptr<Bot> bot;
};

bool anyBotLeft(const std::vector<BotSeat>& seats) {
    for (const BotSeat& seat : seats) {
        if (seat.bot->phase() != Bot::Phase::Gone) {
            return true;
        }
    }
    return false;
}

// All bots are in once each has a player number (or has given up) and knows every other one.
bool allBotsIn(const std::vector<BotSeat>& seats) {
    if (!anyBotLeft(seats)) {
        return false;
    }
    for (const BotSeat& seat : seats) {
        const Bot& bot = *seat.bot;
        if (bot.phase() == Bot::Phase::Gone) {
            continue;
        }
        if (bot.phase() != Bot::Phase::Playing) {
            return false;
        }
        for (const BotSeat& other : seats) {
            if (&other != &seat && other.bot->phase() == Bot::Phase::Playing &&
                !bot.otherPlayers().contains(other.bot->slot())) {
                return false;
            }
        }
    }
    return true;
}

// The shared narration stays with one bot while it is connected, then passes to the first bot
// that still is.
void chooseNarrator(std::vector<BotSeat>& seats, std::size_t& narrator) {
    if (seats[narrator].bot->phase() != Bot::Phase::Gone) {
        return;
    }
    for (std::size_t i = 0; i < seats.size(); ++i) {
        if (seats[i].bot->phase() != Bot::Phase::Gone) {
            seats[narrator].bot->setNarrator(false);
            seats[i].bot->setNarrator(true);
            narrator = i;
            return;
        }
    }
}

// Hands the bot everything its connection has received, each stamped with the time it was taken.
void drainMessages(BotSeat& seat, const RunClock& clock) {
    while (InboundMessage* message = seat.peer->nextMessage()) {
        if (message->data && message->byteLength > 0) {
            seat.bot->onMessage(message->data.get(), static_cast<std::size_t>(message->byteLength),
                                clock.nowUs());
        }
        seat.peer->releaseMessage(message);
    }
}

// A bot still asking to join, or joined but without a player number yet.
bool anyBotJoining(const std::vector<BotSeat>& seats) {
    for (const BotSeat& seat : seats) {
        Bot::Phase phase = seat.bot->phase();
        if (phase == Bot::Phase::Joining || phase == Bot::Phase::Connected) {
            return true;
        }
    }
    return false;
}

std::string progressText(const RunTally& tally) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "progress: %llu moves, %llu shots sent; %llu relays received, latency p50 %.2f "
                  "ms p99 %.2f ms",
                  static_cast<unsigned long long>(tally.movesSent),
                  static_cast<unsigned long long>(tally.firesSent),
                  static_cast<unsigned long long>(tally.movementLatency.count()),
                  static_cast<double>(tally.movementLatency.percentileUs(50)) / 1000.0,
                  static_cast<double>(tally.movementLatency.percentileUs(99)) / 1000.0);
    return text;
}

// Secure mode's tokens: the one read from --token for every bot, or one minted per bot with
// --key for the server it joins. Empty without secure mode; false with the reason in `error`.
class BotTokens {
public:
    bool prepare(const BotOptions& options, std::string& error) {
        if (!options.tokenPath.empty()) {
            std::ifstream file(options.tokenPath, std::ios::binary);
            if (!file) {
                error = options.tokenPath + ": cannot be read";
                return false;
            }
            given.assign(std::istreambuf_iterator<char>(file), {});
            if (given.size() != PublicTokenBytes) {
                error = options.tokenPath + ": not a token of " + std::to_string(PublicTokenBytes) +
                        " bytes";
                return false;
            }
            secure = true;
        } else if (!options.keyPath.empty()) {
            if (!readKeyFile(options.keyPath, key, error)) {
                return false;
            }
            std::uint32_t host = 0;
            if (!platformResolveHost(options.host.c_str(), host)) {
                error = "cannot resolve " + options.host;
                return false;
            }
            server = PeerAddress{host, options.port};
            protocolId = options.protocolId;
            firstClientId = options.firstClientId;
            minting = true;
            secure = true;
        }
        return true;
    }
    bool enabled() const { return secure; }
    // The token of the bot with this index; minted ones get client id firstClientId + index.
    std::vector<std::uint8_t> forBot(int index) const {
        if (!minting) {
            return given;
        }
        const auto now =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
        ConnectTokenData data;
        data.protocolId = protocolId;
        data.createdAt = now;
        data.expiresAt = now + MintedTokenLifetimeS;
        data.timeoutSeconds = MintedTokenTimeoutS;
        data.servers = {server};
        data.clientId = firstClientId + static_cast<std::uint64_t>(index);
        data.clientToServerKey = makeKey();
        data.serverToClientKey = makeKey();
        return mintToken(data, key);
    }

private:
    bool secure = false;
    bool minting = false;
    std::vector<std::uint8_t> given;
    SecureKey key{};
    PeerAddress server;
    std::uint64_t protocolId = 0;
    std::uint64_t firstClientId = 1;
};

}  // namespace

int main(int argc, char** argv) {
    BotOptions options;
    std::string error;
    if (!parseBotOptions(commandLineArguments(argc, argv), options, error)) {
        return refuseCommandLine("bot_client", error);
    }
    if (options.help) {
        std::fputs(botUsageText().c_str(), stdout);
        return 0;
    }

    BotTokens tokens;
    if (!tokens.prepare(options, error)) {
        std::fprintf(stderr, "bot_client: %s\n", error.c_str());
        return 1;
    }

    RunClock clock;
    const std::uint32_t runTag = std::random_device{}() % StampFieldLimit;
    const std::vector<std::uint8_t> password =
        options.hasPassword ? joinPasswordBytes(options.password) : std::vector<std::uint8_t>{};
    EventSink sink = options.quiet ? EventSink{} : EventSink{printLine};
    RunTally tally(options.bots);

    // Declared before the seats, so that they outlive their peers: the signal their threads,
    // the sockets their driven peers.
    MessageSignal messageArrived;
    LoopDriver driven;
    static const SystemTimeSource peerClock;  // the peers' and their secure hooks' clock
    std::vector<BotSeat> seats(static_cast<std::size_t>(options.bots));
    std::uint16_t nextProbe = FirstProbedPort;
    for (int i = 0; i < options.bots; ++i) {
        BotSeat& seat = seats[static_cast<std::size_t>(i)];
        BotPlan plan;
        plan.index = i;
        plan.botCount = options.bots;
        plan.runTag = runTag;
        plan.moveRate = options.moveRate;
        plan.fireRate = options.fireRate;
        plan.respawnDelayMs = options.respawnDelayMs;
        plan.joinBudgetMs = options.joinBudgetMs;
        seat.peer = std::make_unique<Peer>(&peerClock);
        seat.peer->setTimingProfile(options.timing);
        if (tokens.enabled()) {
            // Set before the peer starts, on its threads or the loop driver alike.
            seat.hook = std::make_unique<SecureClientHook>(peerClock, tokens.forBot(i));
            seat.peer->setDatagramHook(seat.hook.get());
        }
        seat.link = std::make_unique<PeerLink>(*seat.peer, options, password);
        seat.bot = std::make_unique<Bot>(plan, *seat.link, tally, sink, i == 0);

        std::uint16_t preferred =
            options.firstLocalPort ? static_cast<std::uint16_t>(options.firstLocalPort + i) : 0;
        std::uint16_t localPort = 0;
        if (options.peerThreads) {
            seat.peer->setMessageSignal(&messageArrived);
            localPort = startOnPort(*seat.peer, preferred, options.port, nextProbe);
        } else {
            localPort = driven.add(*seat.peer, preferred);
        }
        if (localPort == 0) {
            seat.bot->giveUp(clock.nowUs(), "could not bind a local UDP port");
        }
    }
    if (!options.quiet) {
        char text[200];
        std::snprintf(text, sizeof text, "%d bots joining %s:%u, playing for %g s", options.bots,
                      options.host.c_str(), options.port, options.durationS);
        printLine(clock.nowUs(), text);
    }

    const auto playEndUs = static_cast<std::int64_t>(options.durationS * 1e6);
    const std::int64_t stopUs = playEndUs + static_cast<std::int64_t>(options.drainMs) * 1000;
    const std::int64_t joinDeadlineUs = static_cast<std::int64_t>(options.joinTimeoutMs) * 1000;
    std::size_t narrator = 0;
    bool firing = false;
    std::int64_t nextProgressUs = ProgressEveryUs;

    for (std::int64_t nowUs = clock.nowUs(); nowUs < stopUs; nowUs = clock.nowUs()) {
        for (BotSeat& seat : seats) {
            drainMessages(seat, clock);
        }
        if (!anyBotLeft(seats)) {
            break;  // nobody left to play or listen
        }
        chooseNarrator(seats, narrator);
        // Nobody fires while a bot is still joining: it would miss the hurts and scores of the
        // shots before its join, and the audit would count them lost.
        if (!firing && (allBotsIn(seats) || (nowUs >= joinDeadlineUs && !anyBotJoining(seats)))) {
            firing = true;
            if (sink) {
                sink(nowUs, "all bots in; firing starts");
            }
        }
        if (nowUs < playEndUs) {
            auto wireTimeMs = static_cast<std::uint32_t>(Clock::getTimeMs());
            for (BotSeat& seat : seats) {
                seat.bot->act(nowUs, wireTimeMs, firing);
            }
        }
        if (sink && nowUs >= nextProgressUs) {
            nextProgressUs += ProgressEveryUs;
            sink(nowUs, progressText(tally));
        }
        // A message is taken the moment it arrives, so the latency figures hold no waiting
        // of this loop's; moves and shots are due on a millisecond beat at the most.
        if (options.peerThreads) {
            messageArrived.wait(std::chrono::milliseconds(1));
        } else {
            driven.runDue();  // what the bots just queued goes out now
            driven.receive(1);
        }
    }

    RunOutline outline;
    outline.playedS = static_cast<double>(std::min(clock.nowUs(), playEndUs)) / 1e6;
    outline.botsAsked = options.bots;
    for (const BotSeat& seat : seats) {
        const Bot& bot = *seat.bot;
        outline.botsConnected += bot.wasConnected() ? 1 : 0;
        outline.botsPlaying += bot.slot() >= 0 ? 1 : 0;
        outline.botsDropped += bot.slot() >= 0 && bot.phase() == Bot::Phase::Gone ? 1 : 0;
        outline.slots.push_back(bot.slot());
        outline.joinRequests.push_back(bot.joinRequests());
    }
    std::fputs(formatSummary(tally, outline).c_str(), stdout);
    std::fflush(stdout);

    seats.clear();  // each peer leaves the server with a notice as it shuts down
    return runSucceeded(tally, outline) ? 0 : 1;
}
