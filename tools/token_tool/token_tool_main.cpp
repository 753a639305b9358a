// token_tool: the backend's side of secure mode from a shell. `make-key` writes a new shared
// key, `issue` mints a connect token for a client, `show` prints a token's public fields and,
// given the key, opens its private part too. See --help.

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "secure/connect_token.h"
#include "secure/sodium_ready.h"
#include "tools/command_line/option_parser.h"

namespace {

// Makes shared keys, mints connect tokens and prints them, one command per run. main picks the
// handler from the first argument and hands it the whole argument list, so a handler finds its own
// arguments from index 1 on. Handlers check the command line before they touch a file, report
// failures through fail() on standard error and return the exit status. Key files and the token
// format are left to the secure library; the code here reads and writes the token file itself and
// turns addresses and bytes into text.
const char* const Program = "token_tool";
const char* const UsageLine =
    "usage: token_tool make-key FILE | issue --key FILE ... --out FILE | show FILE [--key FILE]"
    " (try --help)";

// The defaults and limits in this text are typed by hand. The 300 and 10 seconds are set in
// issueCommand, and the ranges are given to its parser, so a change there needs one here.
const char* const HelpText =
    R"(token_tool: connect tokens for secure mode, as a backend issues them.

  token_tool make-key FILE
      Writes a new random shared key to FILE (64 lower-case hex digits and a newline,
      readable by its owner only). Refuses to replace a file that is there.

  token_tool issue --key FILE --protocol-id N --server ADDR:PORT [--server ADDR:PORT ...]
                   --client-id N [--user-data TEXT] [--lifetime SECONDS] [--timeout SECONDS]
                   --out FILE
      Mints a 1024-byte connect token sealed with the shared key, with fresh session keys,
      and writes it to FILE (readable by its owner only).
        --server       a server the client may join, dotted IPv4 and port; 1 to 32 of them
        --protocol-id  the protocol id the servers run, 0 to 18446744073709551615
        --client-id    the client's id, 0 to 18446744073709551615
        --user-data    up to 256 bytes for the game server to read (none unless told)
        --lifetime     seconds from now until the token expires, 1 to 4294967295 (300)
        --timeout      seconds a session may go without traffic, 1 to 4294967295 (10)

  token_tool show FILE [--key FILE]
      Prints the token's public fields; with the shared key, also opens the private part and
      prints the client id and user data.

Exit status: 0 done, 1 failed (a file, a key or a token that cannot be used), 2 bad usage.
)";

bool parseServer(const std::string& text, PeerAddress& address) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        return false;
    }
    in_addr host{};
    std::uint16_t port = 0;
    // inet_pton returns 1 only for a complete dotted IPv4 address, so a host name is refused, and
    // so is a host part that still holds a colon. The range refuses port 0.
    if (::inet_pton(AF_INET, text.substr(0, colon).c_str(), &host) != 1 ||
        !readNumber<std::uint16_t>(text.substr(colon + 1), 1, 65535, port)) {
        return false;
    }
    address.binaryAddress = host.s_addr;  // network order, as PeerAddress holds it
    address.port = port;
    return true;
}

// The reverse of parseServer: binaryAddress goes back into in_addr as it is, without a byte swap,
// because it is held in network order.
std::string addressText(const PeerAddress& address) {
    in_addr host{};
    host.s_addr = address.binaryAddress;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &host, text, sizeof text);
    return std::string(text) + ":" + std::to_string(address.port);
}

// Bytes as text: printable ASCII as it is, anything else (and the backslash) as \xNN.
std::string escaped(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    for (const std::uint8_t byte : bytes) {
        // From the space up to the tilde. The backslash is left out so that a backslash in the
        // result can only begin an escape: the byte 0x5C comes out as \x5c and a newline as \x0a.
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            text += static_cast<char>(byte);
        } else {
            // Four characters, the backslash, the x and two digits, and the closing zero.
            char code[5];
            std::snprintf(code, sizeof code, "\\x%02x", byte);
            text += code;
        }
    }
    return text;
}

// Returns false so that a bool function can report and leave in one statement. The commands return
// int and use the comma operator instead: `return fail(error), 1` prints the message and gives
// status 1.
bool fail(const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", Program, message.c_str());
    return false;
}

bool writeToken(const std::string& path, const std::vector<std::uint8_t>& token) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return fail(path + ": " + std::strerror(errno));
    }
    std::size_t written = 0;
    while (written < token.size()) {
        const ssize_t put = ::write(fd, token.data() + written, token.size() - written);
        // A signal came before a byte was written, so the same stretch is tried again from the
        // same offset.
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            // The reason is copied first, because close may change errno.
            const std::string reason = std::strerror(errno);
            ::close(fd);
            return fail(path + ": " + reason);
        }
        // write may take less than it was offered; the loop goes on with the rest until the whole
        // token is out.
        written += static_cast<std::size_t>(put);
    }
    // Some file systems report a failed write only at close, so the token counts as written only
    // once this has succeeded.
    if (::close(fd) != 0) {
        return fail(path + ": " + std::strerror(errno));
    }
    return true;
}

// The whole file, if it is no longer than `limit` bytes.
bool readSmallFile(const std::string& path, std::size_t limit, std::vector<std::uint8_t>& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return fail(path + ": " + std::strerror(errno));
    }
    // One byte more than the limit, so that a file that is too long can be told from one that fits
    // exactly. With a limit of 1024, a 5000-byte file comes back as 1025 bytes and still returns
    // true; the caller has to look at the size.
    bytes.assign(limit + 1, 0);
    const std::size_t length = std::fread(bytes.data(), 1, bytes.size(), file);
    // A short count from fread means either the end of the file or an error, and ferror tells
    // which. It has to be asked before fclose ends the stream.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
        return fail(path + ": cannot be read");
    }
    bytes.resize(length);
    return true;
}

int makeKeyCommand(const std::vector<std::string>& arguments) {
    if (arguments.size() == 2 && (arguments[1] == "--help" || arguments[1] == "-h")) {
        return std::fputs(HelpText, stdout), 0;
    }
    // An argument that begins with a dash is taken for a mistyped option and not for a file name.
    // A file with such a name can still be given as ./-name.
    if (arguments.size() != 2 || arguments[1].starts_with("-")) {
        return refuseCommandLine(Program, "make-key takes one FILE", UsageLine);
    }
    // makeKey draws random bytes from libsodium, so the library must be started first.
    if (!sodiumReady()) {
        return fail("libsodium cannot start"), 1;
    }
    std::string error;
    if (!writeKeyFile(arguments[1], makeKey(), error)) {
        return fail(error), 1;
    }
    std::printf("wrote a new key to %s\n", arguments[1].c_str());
    return 0;
}

// Gathers the token's fields from the options, checks that the required ones are there, and only
// then reads the key, mints and writes. The output file is opened after minting has succeeded, so
// an earlier failure leaves a file already at that path untouched.
int issueCommand(const std::vector<std::string>& arguments) {
    std::string keyPath;
    std::string outPath;
    ConnectTokenData data;
    // Zero is a valid protocol id and a valid client id, so the values cannot show whether the
    // options were given. These flags do.
    bool hasProtocol = false;
    bool hasClient = false;
    bool tooManyServers = false;
    std::uint32_t lifetimeSeconds = 300;
    data.timeoutSeconds = 10;
    bool help = false;
    OptionParser parser;
    parser.help(help);
    // Makes the handler for an option that names a file. The inner function refers to keyPath or
    // outPath itself, so it can be called after this one has returned, but not after issueCommand
    // has.
    auto path = [](std::string& target) {
        return [&target](const std::string& text) {
            target = text;
            return !text.empty();
        };
    };
    parser.option("--key", "a key file", path(keyPath));
    parser.option("--out", "a file to write the token to", path(outPath));
    parser.option("--protocol-id", "a whole number", [&](const std::string& text) {
        hasProtocol = readNumber<std::uint64_t>(text, 0, UINT64_MAX, data.protocolId);
        return hasProtocol;
    });
    parser.option("--client-id", "a whole number", [&](const std::string& text) {
        hasClient = readNumber<std::uint64_t>(text, 0, UINT64_MAX, data.clientId);
        return hasClient;
    });
    parser.option("--server", "a dotted IPv4 address and a port, 1.2.3.4:47800",
                  [&](const std::string& text) {
                      PeerAddress address;
                      if (!parseServer(text, address)) {
                          return false;
                      }
                      // The server beyond MaxServers is noted but not stored, and the option is
                      // still accepted, so that the refusal after parsing can name the real
                      // reason. Once set, the flag stays set.
                      tooManyServers = tooManyServers || data.servers.size() == MaxServers;
                      if (!tooManyServers) {
                          data.servers.push_back(address);
                      }
                      return true;
                  });
    parser.option("--user-data", "up to 256 bytes of text", [&](const std::string& text) {
        data.userData.assign(text.begin(), text.end());
        return text.size() <= MaxUserData;
    });
    parser.number<std::uint32_t>("--lifetime", "seconds, 1 to 4294967295", lifetimeSeconds, 1,
                                 UINT32_MAX);
    parser.number<std::uint32_t>("--timeout", "seconds, 1 to 4294967295", data.timeoutSeconds, 1,
                                 UINT32_MAX);
    std::string error;
    if (!parser.parse(std::vector<std::string>(arguments.begin() + 1, arguments.end()), error)) {
        return refuseCommandLine(Program, error, UsageLine);
    }
    if (help) {
        return std::fputs(HelpText, stdout), 0;
    }
    // Names one missing option at a time, in this order: with neither --protocol-id nor --out
    // given, only --protocol-id is reported.
    const char* missing = keyPath.empty()        ? "--key FILE"
                          : !hasProtocol         ? "--protocol-id N"
                          : data.servers.empty() ? "--server ADDR:PORT"
                          : !hasClient           ? "--client-id N"
                          : outPath.empty()      ? "--out FILE"
                                                 : nullptr;
    if (missing != nullptr) {
        return refuseCommandLine(Program, std::string(missing) + " is required", UsageLine);
    }
    if (tooManyServers) {
        return refuseCommandLine(Program, "at most 32 --server", UsageLine);
    }
    SecureKey sharedKey{};
    if (!readKeyFile(keyPath, sharedKey, error)) {
        return fail(error), 1;
    }
    if (!sodiumReady()) {
        return fail("libsodium cannot start"), 1;
    }
    data.createdAt = static_cast<std::uint64_t>(std::time(nullptr));
    // The sum is taken in 64 bits, so the longest lifetime does not wrap: 1700000000 + 4294967295
    // gives 5994967295.
    data.expiresAt = data.createdAt + lifetimeSeconds;
    data.clientToServerKey = makeKey();
    data.serverToClientKey = makeKey();
    const std::vector<std::uint8_t> token = mintToken(data, sharedKey);
    // Wiped before the result is looked at, so the key is gone from this array whether minting
    // worked or not. An empty token is how a failure shows.
    sodium_memzero(sharedKey.data(), sharedKey.size());
    if (token.empty()) {
        return fail("cannot mint the token"), 1;
    }
    if (!writeToken(outPath, token)) {
        return 1;
    }
    std::printf("wrote a token for client %llu, %zu servers, expiring at %llu, to %s\n",
                static_cast<unsigned long long>(data.clientId), data.servers.size(),
                static_cast<unsigned long long>(data.expiresAt), outPath.c_str());
    return 0;
}

int showCommand(const std::vector<std::string>& arguments) {
    if (arguments.size() == 2 && (arguments[1] == "--help" || arguments[1] == "-h")) {
        return std::fputs(HelpText, stdout), 0;
    }
    // The file has to come before the options: `show --key K FILE` is refused here. The check also
    // makes sure that there are two arguments to skip when the parser gets the rest.
    if (arguments.size() < 2 || arguments[1].starts_with("-")) {
        return refuseCommandLine(Program, "show takes a token FILE first", UsageLine);
    }
    const std::string tokenPath = arguments[1];
    std::string keyPath;
    OptionParser parser;
    parser.option("--key", "a key file", [&](const std::string& text) {
        keyPath = text;
        return !text.empty();
    });
    std::string error;
    if (!parser.parse(std::vector<std::string>(arguments.begin() + 2, arguments.end()), error)) {
        return refuseCommandLine(Program, error, UsageLine);
    }
    std::vector<std::uint8_t> bytes;
    if (!readSmallFile(tokenPath, PublicTokenBytes, bytes)) {
        return 1;
    }
    const std::optional<PublicToken> token = readPublicToken(bytes.data(), bytes.size());
    if (!token) {
        // readSmallFile stops one byte past the limit, so a longer file is reported as 1025+
        // bytes, its true length being unknown.
        return fail(tokenPath + ": not a connect token (" + std::to_string(bytes.size()) +
                    (bytes.size() > PublicTokenBytes ? "+" : "") +
                    " bytes; a token is 1024, starts MTTK, version 1, 1 to 32 servers)"),
               1;
    }
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    std::printf("version %u\n", TokenVersion);
    std::printf("protocol id %llu\n", static_cast<unsigned long long>(token->protocolId));
    std::printf("created at %llu\n", static_cast<unsigned long long>(token->createdAt));
    // The comparison comes before the subtraction because both are unsigned, and an expired token
    // would give a huge number. The temporary string behind c_str() lives until printf has
    // returned.
    std::printf("expires at %llu (%s)\n", static_cast<unsigned long long>(token->expiresAt),
                now < token->expiresAt
                    ? ("in " + std::to_string(token->expiresAt - now) + " s").c_str()
                    : "expired");
    std::printf("timeout %u s\n", token->timeoutSeconds);
    for (const PeerAddress& server : token->servers) {
        std::printf("server %s\n", addressText(server).c_str());
    }
    std::printf("client-to-server key %s\n", keyToHex(token->clientToServerKey).c_str());
    std::printf("server-to-client key %s\n", keyToHex(token->serverToClientKey).c_str());
    if (keyPath.empty()) {
        return 0;
    }

    SecureKey sharedKey{};
    if (!readKeyFile(keyPath, sharedKey, error)) {
        return fail(error), 1;
    }
    // Opened as its first server would open it, expired or not: what matters here is the seal.
    ConnectTokenData opened;
    // The time handed over is one second before the expiry, so a token that expires at 1000 is
    // opened as at 999. For an expiry of 0 there is no second before, and the subtraction would
    // wrap.
    const TokenCheck check = openPrivateToken(
        TokenVersion, token->protocolId, token->expiresAt, token->nonce, token->sealed, sharedKey,
        token->protocolId, token->expiresAt == 0 ? 0 : token->expiresAt - 1, token->servers.front(),
        opened);
    sodium_memzero(sharedKey.data(), sharedKey.size());
    if (check != TokenCheck::Ok) {
        return fail(tokenPath + ": the private part does not open with " + keyPath + " (" +
                    tokenCheckName(check) + ")"),
               1;
    }
    std::printf("client id %llu\n", static_cast<unsigned long long>(opened.clientId));
    std::printf("user data %zu bytes \"%s\"\n", opened.userData.size(),
                escaped(opened.userData).c_str());
    // The servers, the timeout and both session keys stand in both parts. The client id and user
    // data are already printed by now, so a difference adds the message and status 1 to them.
    if (opened.servers != token->servers || opened.timeoutSeconds != token->timeoutSeconds ||
        opened.clientToServerKey != token->clientToServerKey ||
        opened.serverToClientKey != token->serverToClientKey) {
        return fail(tokenPath +
                    ": the public fields differ from the private part (servers use the private)"),
               1;
    }
    std::printf("private part agrees with the public fields\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments = commandLineArguments(argc, argv);
    // No command at all is a usage error, while asking for help is a success and prints to
    // standard output.
    if (arguments.empty()) {
        return refuseCommandLine(Program, "a command is required", UsageLine);
    }
    const std::string& command = arguments[0];
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(HelpText, stdout);
        return 0;
    }
    if (command == "make-key") {
        return makeKeyCommand(arguments);
    }
    if (command == "issue") {
        return issueCommand(arguments);
    }
    if (command == "show") {
        return showCommand(arguments);
    }
    return refuseCommandLine(Program, "unknown command " + command, UsageLine);
}
