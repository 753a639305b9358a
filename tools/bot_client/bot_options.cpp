/*
 * Turns the bot client's arguments into a BotOptions, and supplies the usage text and the password
 * bytes that go with it. Each option is first bound to a field of the caller's struct or to a
 * small callback that checks the text; one parse call then fills them, and the checks on
 * combinations of options come last, since they need the final values. The password and the
 * protocol id each carry a separate flag, because an empty text and a zero are values in their own
 * right.
 */
#include "tools/bot_client/bot_options.h"

#include <algorithm>

#include "foundation/timing_profile_name.h"
#include "tools/command_line/option_parser.h"

namespace {

constexpr std::size_t PasswordTextLimit = 19;

}  // namespace

// The parser writes straight into `options`, so a refused command line can leave some fields
// already changed; use the struct only after a true return. Defaults are whatever the caller's
// struct holds on entry.
bool parseBotOptions(const std::vector<std::string>& arguments, BotOptions& options,
                     std::string& error) {
    OptionParser parser;
    parser.help(options.help);
    parser.flag({"--quiet", "-q"}, options.quiet);
    parser.flag({"--peer-threads"}, options.peerThreads);
    parser.option("--host", "a host name or address", [&](const std::string& text) {
        if (text.empty()) {
            return false;
        }
        options.host = text;
        return true;
    });
    parser.number<std::uint16_t>("--port", "a port from 1 to 65535", options.port, 1, 65535);
    parser.option("--password", "a text", [&](const std::string& text) {
        options.password = text;
        // An empty password still counts as given: joinPasswordBytes makes it a lone zero byte,
        // whereas without this flag main hands the link no password bytes at all.
        options.hasPassword = true;
        return true;
    });
    parser.number("--bots", "a number from 1 to 64", options.bots, 1, 64);
    parser.number("--move-rate", "moves per second, 0 to 1000", options.moveRate, 0.0, 1000.0);
    parser.number("--fire-rate", "shots per second, 0 to 100", options.fireRate, 0.0, 100.0);
    parser.number("--respawn-delay", "0 to 60000 ms", options.respawnDelayMs, 0, 60'000);
    parser.number("--duration", "0.1 to 86400 seconds", options.durationS, 0.1, 86'400.0);
    parser.number("--drain", "0 to 60000 ms", options.drainMs, 0, 60'000);
    parser.number("--join-timeout", "100 to 60000 ms", options.joinTimeoutMs, 100, 60'000);
    parser.number("--join-budget", "1000 to 600000 ms", options.joinBudgetMs, 1000, 600'000);
    parser.number<std::uint16_t>("--first-local-port", "a port from 1 to 65535",
                                 options.firstLocalPort, 1, 65535);
    parser.option("--timing", TimingProfileChoices, [&](const std::string& text) {
        const auto timing = timingProfileNamed(text);
        // An unknown name keeps the timing set so far and is reported through the false return.
        options.timing = timing.value_or(options.timing);
        return timing.has_value();
    });
    parser.option("--token", "a file", [&](const std::string& text) {
        options.tokenPath = text;
        // An empty path means "not given" to the checks below and to BotTokens::prepare, so
        // accepting one here would silently leave secure mode off.
        return !text.empty();
    });
    parser.option("--key", "a file", [&](const std::string& text) {
        options.keyPath = text;
        return !text.empty();
    });
    parser.option("--protocol-id", "a number from 0 to 18446744073709551615",
                  [&](const std::string& text) {
                      // Presence is recorded apart from the value because the whole 64-bit range,
                      // zero included, is accepted as an id.
                      options.hasProtocolId = true;
                      return readNumber<std::uint64_t>(text, 0, UINT64_MAX, options.protocolId);
                  });
    // The bound leaves room for 64 bots, the limit of --bots: bot i gets firstClientId + i, so the
    // highest start, 18446744073709551551, gives the 64th bot 18446744073709551614 and the sum
    // cannot wrap. Raising the bot limit means lowering this bound.
    parser.number<std::uint64_t>("--first-client-id", "a number from 0 to 18446744073709551551",
                                 options.firstClientId, 0, UINT64_MAX - 64);
    if (!parser.parse(arguments, error)) {
        return false;
    }
    // BotTokens::prepare looks at the token path first and would ignore the key if both got
    // through.
    if (!options.tokenPath.empty() && !options.keyPath.empty()) {
        error = "--token and --key exclude each other";
        return false;
    }
    // The comparison holds when exactly one of --key and --protocol-id was given: no key but an
    // id, or a key but no id. Both or neither pass. With a token the test is skipped, so that the
    // next check can give the more fitting reason.
    if (options.keyPath.empty() == options.hasProtocolId && options.tokenPath.empty()) {
        error = options.hasProtocolId ? "--protocol-id needs --key" : "--key needs --protocol-id";
        return false;
    }
    if (!options.tokenPath.empty() && options.hasProtocolId) {
        error = "--protocol-id goes with --key; a token carries its own";
        return false;
    }
    // The sum is done in int, so it does not wrap at 16 bits. From port 65500, 36 bots end on
    // 65535 and pass, while 37 would need 65536 and are refused. main narrows each bot's port to
    // 16 bits, where 65536 would become 0, its value for no preferred port.
    if (options.firstLocalPort != 0 && options.firstLocalPort + options.bots - 1 > 65535) {
        error = "--first-local-port leaves no room for " + std::to_string(options.bots) + " bots";
        return false;
    }
    return true;
}

// The defaults, the first probed port and the minted tokens' lifetime and time-out are written out
// by hand here, so a change to BotOptions or to those constants has to be repeated in this text.
std::string botUsageText() {
    return "Usage: bot_client [options]\n"
           "Joins a match server as one or more bot players that move, fire and respawn, prints\n"
           "what they receive, and ends with a summary: messages per kind, messages lost on\n"
           "guaranteed paths, and the relay latency of movement from bot to bot.\n"
           "\n"
           "  --host H             server host name or address (127.0.0.1)\n"
           "  --port P             server UDP port (47800)\n"
           "  --password X         join password; the first 19 characters are sent\n"
           "  --bots N             bot players, each with its own connection (1)\n"
           "  --move-rate R        PlayerState messages per second and bot (30)\n"
           "  --fire-rate R        shots per second and bot, 0 for none (1)\n"
           "  --respawn-delay MS   from a bot's death to its respawn (1000)\n"
           "  --duration S         seconds of joining and playing (10)\n"
           "  --drain MS           listening after play, for messages in flight (2000)\n"
           "  --join-timeout MS    longest wait for all bots to be in before firing, though\n"
           "                       bots still joining are waited for (5000)\n"
           "  --join-budget MS     a bot whose join is unanswered asks again after 1 s, then\n"
           "                       2, 4 and every 6 s, and gives up after MS (30000)\n"
           "  --first-local-port P bots use ports P, P+1, ... (default: free ports from 48100)\n"
           "  --timing T           the bots' transport timing, responsive or parts\n"
           "                       (responsive): responsive resends and acknowledges by the\n"
           "                       measured round trip; parts keeps the fixed timing\n"
           "  --peer-threads       each bot's peer runs its own receive and update threads,\n"
           "                       as a game client's does; by default this program drives\n"
           "                       every peer from its one thread, waiting on all the bots'\n"
           "                       sockets at once\n"
           "  --token FILE         secure mode: every bot opens a secure session with the\n"
           "                       connect token in FILE (1024 bytes, token_tool issue)\n"
           "  --key FILE           secure mode: each bot mints a token of its own for the\n"
           "                       server it joins, sealed with the shared key in FILE\n"
           "                       (client ids 1..N, lifetime 300 s, time-out 10 s)\n"
           "  --protocol-id N      the protocol id of the minted tokens (with --key)\n"
           "  --first-client-id N  the first bot's client id in its minted token, the others\n"
           "                       counting on (1); a server refuses an id that still holds\n"
           "                       a session, until that session times out\n"
           "  --quiet, -q          print only the summary\n"
           "  --help, -h           this text\n"
           "\n"
           "Exit status: 0 when every bot joined and nothing was lost or duplicated on\n"
           "guaranteed paths, 1 otherwise, 2 for a bad command line.\n";
}

std::vector<std::uint8_t> joinPasswordBytes(const std::string& text) {
    // The limit counts bytes, so a character encoded in several bytes can be cut in the middle.
    std::vector<std::uint8_t> bytes(
        text.begin(),
        text.begin() + static_cast<std::ptrdiff_t>(std::min(text.size(), PasswordTextLimit)));
    // Added after the cut, so the zero byte is never lost to the limit: 6 characters give 7 bytes,
    // 25 give 20. The result is never empty, which matters because PeerLink takes an empty vector
    // to mean no password.
    bytes.push_back(0);
    return bytes;
}
