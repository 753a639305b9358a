#pragma once
// The server's configuration file, config.xml: parsed once (ConfigDocument), and read here in
// two parts from the one document, the game's settings and the operations'. Every element it
// reads, a child of the root element <server>:
//
//   element              part        without it      a value the server cannot use
//   <map>                game        no map name     none: taken as written
//   <port>               game        0               see below
//   <status>             operations  no endpoint     refused: "<status> needs ADDRESS:PORT ..."
//   <shutdownWhenEmpty>  operations  false           refused: true or false only
//   <timing>             operations  parts           refused: responsive or parts only
//   <security>           operations  no secure mode  refused: see SecurityConfig
//   <password>           operations  no password     refused: more than 19 characters
//   <drainSeconds>       operations  0               refused: not a whole number 0 to 3600
//   <log>                operations  console         refused: console or json only
//   <allocatedEmptyTimeout>
//                        operations  none            refused: 1 to 86400 (seconds) only
//   <admin>              operations  no admin        refused: see AdminConfig
//   <relayTickHz>        game        0 (no tick)     refused: not a whole number 0 to 1000
//
// The operations' values are read with blanks around them trimmed, the game's as written. A later
// element of a name overwrites an earlier one; other elements, and these nested deeper, are
// passed over. A value refused ends the server before anything starts: the entry point writes
// "FILE: " and the reason to standard error and exits with status 2.
//
// The game's reader takes <port> as atol reads it, low 16 bits kept (0 for text, 4464 for 70000),
// and a file it cannot use as the defaults, writing "Could not open configuration file: FILE" to
// its error stream. The program never lets it get that far: it checks the whole file first
// (config_check.h), and refuses a file it cannot read, a root other than <server> and a <port>
// that is not a number from 0 to 65535 in the same way as the operations' values.
//
// <relayTickHz> is read trimmed. Without it (or with 0) each movement relay goes at once, as it
// always has; with it they wait for the next of that many ticks a second (game/relay_tick.h).
//
// Without <timing> the transport keeps the timing every client expects of it (parts), so a file
// written before the element existed runs the server exactly as it did.

#include <optional>
#include <ostream>
#include <string>

#include "foundation/transport_types.h"
#include "game/server_config.h"
#include "secure/connect_token.h"
#include "server/configuration/config_document.h"
#include "server/configuration/listen_address.h"

// Secure mode: every client opens an encrypted session with a connect token first.
//   <security>
//     <key>PATH</key>                  the token key file (token_tool make-key); required
//     <previousKey>PATH</previousKey>  a key tokens may still be sealed with; optional
//     <protocolId>N</protocolId>       0 to 18446744073709551615; required
//     <address>A.B.C.D:PORT</address>  this server as the tokens list it; optional
//   </security>
// Each child is read trimmed; a later one of a name overwrites an earlier one, others are passed
// over. Refused: no <key> or <protocolId>, a key file readKeyFile refuses (its reason is given,
// never the file's bytes), a protocol id that is not a whole number in range, an address that is
// not a dotted IPv4 address and a port from 1 to 65535. Relative paths are from the working
// directory. Without <address> the server takes its first local address and the port it listens
// on.
struct SecurityConfig {
    std::string keyPath;
    std::optional<std::string> previousKeyPath;
    SecureKey key{};
    std::optional<SecureKey> previousKey;
    std::uint64_t protocolId = 0;
    std::optional<PeerAddress> address;
};

// How the server writes its events: the console lines it always has, or one JSON object a line.
enum class LogFormat { Console, Json };

// The longest join password the transport keeps (ServerPeer::MaxPasswordCharacters).
inline constexpr std::size_t MaxJoinPasswordCharacters = 19;
// The longest drain a stop may ask for.
inline constexpr int MaxDrainSeconds = 3600;
// The admin interface: an HTTP listener of its own beside the status endpoint, every request
// authenticated with the token in the token file.
//   <admin>
//     <tokenFile>PATH</tokenFile>      the bearer token, at least 16 characters (blanks around
//                                      it trimmed); required
//     <banFile>PATH</banFile>          where the bans are kept; required
//     <address>ADDRESS:PORT</address>  or PORT alone for 127.0.0.1; optional, 127.0.0.1:8091
//   </admin>
// Refused: no <tokenFile> or <banFile>, a token file that cannot be read or holds a token shorter
// than 16 characters (the token itself is never shown), an address parseListenAddress refuses.
struct AdminConfig {
    std::string tokenPath;
    std::string token;
    std::string banPath;
    ListenAddress address{DefaultListenHost, 8091};
};

// The operations' part: what the process runs beside the game.
struct OperationsConfig {
    std::optional<ListenAddress> status;  // the HTTP status endpoint
    bool shutdownWhenEmpty = false;       // stop once the last player of a match has left
    TimingProfile timing = TimingProfile::Parts;
    std::optional<SecurityConfig> security;  // none: the plain protocol, as always
    std::optional<std::string> password;     // none: any client may join, as always
    int drainSeconds = 0;                    // 0: SIGTERM stops at once, as always
    LogFormat log = LogFormat::Console;
    // Under Agones: stop once the GameServer has been Allocated this many seconds with nobody
    // joining it. None: an Allocated server waits for its players for as long as it runs.
    std::optional<std::uint32_t> allocatedEmptyTimeoutS;
    std::optional<AdminConfig> admin;  // none: no admin interface
};

// <password>'s text from a parsed document (null: none): none without the element. False with
// the reason for a password the transport cannot keep whole. Read again on SIGHUP.
bool readJoinPassword(const xmlDoc* document, std::optional<std::string>& password,
                      std::string& error);

// Whether the server reads an element of this name as a child of <server>, of <security> and of
// <admin>: any other is warned about (config_check.h). An element added to a reader is added
// here.
bool isServerElement(const xmlChar* name);
bool isSecurityElement(const xmlChar* name);
bool isAdminElement(const xmlChar* name);

// The key files of `security` read again, into its key and previousKey: false with the reason
// in `error`, and `security` left as it was, when one of them cannot be read.
bool rereadSecurityKeys(SecurityConfig& security, std::string& error);

// "A.B.C.D:PORT" (port 1 to 65535) as a PeerAddress; none for anything else.
std::optional<PeerAddress> parseTokenAddress(const std::string& text);

// The game's part. A file it cannot use writes its line to `err` and gives the defaults.
ServerConfig readServerConfig(const ConfigDocument& file, std::ostream& err);
// The same for a file of this name, read here.
ServerConfig readServerConfig(const char* fileName, std::ostream& err);

// The operations' part. False with the reason in `error` for an element whose value cannot be
// used. An unreadable or refused file gives the defaults and says nothing (the game's reader
// says it).
bool readOperationsConfig(const ConfigDocument& file, OperationsConfig& config, std::string& error);
// The same for a file of this name, read here.
bool readOperationsConfig(const std::string& fileName, OperationsConfig& config,
                          std::string& error);
