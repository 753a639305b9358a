/*
 * Turns the children of <server> into the game's settings and the operations' settings. Both
 * readers go through readServerChildren, which hands over one child at a time and stops when a
 * callback returns false; the game's callback accepts everything, the operations' one refuses a
 * bad value with a reason. Nested elements are read into a fresh struct that reaches the
 * configuration only when it is complete. Key files and the password have functions of their own
 * that replace the old values only on success, so they can be run again while the server is up.
 */
#include "server/configuration/config_reader.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "foundation/timing_profile_name.h"
#include "server/configuration/xml_text.h"
#include "tools/command_line/option_parser.h"

namespace {

// Calls `read` with every child of the root element <server>, in order, while it returns true.
// False when one of them returned false.
bool readServerChildren(const xmlDoc* document,
                        const std::function<bool(const xmlNode* child)>& read) {
    // A well-formed document has one root element; its siblings are comments or processing
    // instructions, which the name test skips.
    for (const xmlNode* node = xmlDocGetRootElement(document); node != nullptr; node = node->next) {
        if (!isElementNamed(node, "server")) {
            continue;
        }
        for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
            if (!read(child)) {
                // Ends both loops, so the reason the callback wrote is that of the first refused
                // element in document order.
                return false;
            }
        }
    }
    return true;
}

// Blanks inside the text stay: " a b\n" gives "a b". Text of blanks alone gives an empty string,
// which the callers treat as a value that was given but is empty.
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// --- the game's part ---------------------------------------------------------------------------

void readGameElement(const xmlDoc* document, const xmlNode* child, ServerConfig& config) {
    if (isElementNamed(child, "map")) {
        config.mapName = elementText(document, child);
    } else if (isElementNamed(child, "port")) {
        // atol gives 0 for text that is not a number; the port keeps the low 16 bits.
        config.port = static_cast<std::uint16_t>(std::atol(elementText(document, child).c_str()));
    } else if (isElementNamed(child, "relayTickHz")) {
        // Checked before (config_check.h); a value it would refuse reads as no tick.
        if (!readNumber<int>(trimmed(elementText(document, child)), 0, MaxRelayTickHz,
                             config.relayTickHz)) {
            config.relayTickHz = 0;
        }
    }
}

// --- the operations' part ----------------------------------------------------------------------

bool readKey(const std::string& element, const std::string& path, SecureKey& key,
             std::string& error) {
    std::string reason;
    if (path.empty()) {
        error = "<security> <" + element + "> needs the path of a key file";
        return false;
    }
    // The caller's key may be touched before a failure is known, so callers pass a local one and
    // copy it afterwards.
    if (!readKeyFile(path, key, reason)) {
        error = "<security> <" + element + "> cannot be used: " + reason;
        return false;
    }
    return true;
}

// Collects the texts first and judges them after the loop, so the order of the children does not
// matter and only the last of each name counts. What is missing or malformed is reported before a
// key file is opened.
bool readSecurity(const xmlDoc* document, const xmlNode* element, SecurityConfig& security,
                  std::string& error) {
    std::optional<std::string> keyPath;
    std::optional<std::string> protocolText;
    std::optional<std::string> addressText;
    for (const xmlNode* child = element->children; child != nullptr; child = child->next) {
        if (isElementNamed(child, "key")) {
            keyPath = trimmed(elementText(document, child));
        } else if (isElementNamed(child, "previousKey")) {
            security.previousKeyPath = trimmed(elementText(document, child));
        } else if (isElementNamed(child, "protocolId")) {
            protocolText = trimmed(elementText(document, child));
        } else if (isElementNamed(child, "address")) {
            addressText = trimmed(elementText(document, child));
        }
    }
    // Tells a missing <key> from an empty one: <key></key> gets past this test with an empty path,
    // and readKey refuses it later with its own message.
    if (!keyPath) {
        error = "<security> needs <key>, the path of the token key file";
        return false;
    }
    security.keyPath = *keyPath;
    if (!protocolText) {
        error = "<security> needs <protocolId>, the protocol id the tokens carry";
        return false;
    }
    if (!readNumber<std::uint64_t>(*protocolText, 0, UINT64_MAX, security.protocolId)) {
        error = "<security> <protocolId> is a number from 0 to 18446744073709551615, not '" +
                *protocolText + "'";
        return false;
    }
    // Without the element the address stays unset, which checkConfiguration accepts only with a
    // fixed port.
    if (addressText) {
        security.address = parseTokenAddress(*addressText);
        if (!security.address) {
            error = "<security> <address> needs A.B.C.D:PORT (port 1 to 65535), not '" +
                    *addressText + "'";
            return false;
        }
    }
    // Needs keyPath and previousKeyPath already stored, as it reads the files those two name.
    return rereadSecurityKeys(security, error);
}

// The two paths are judged after the loop, but <address> inside it: a bad address is refused even
// when a good one follows. The ban file is not opened here, only its path is kept.
bool readAdmin(const xmlDoc* document, const xmlNode* element, AdminConfig& admin,
               std::string& error) {
    std::optional<std::string> tokenPath;
    std::optional<std::string> banPath;
    for (const xmlNode* child = element->children; child != nullptr; child = child->next) {
        if (isElementNamed(child, "tokenFile")) {
            tokenPath = trimmed(elementText(document, child));
        } else if (isElementNamed(child, "banFile")) {
            banPath = trimmed(elementText(document, child));
        } else if (isElementNamed(child, "address")) {
            const std::string text = trimmed(elementText(document, child));
            const auto address = parseListenAddress(text);
            if (!address) {
                error =
                    "<admin> <address> needs ADDRESS:PORT or PORT (1 to 65535), not '" + text + "'";
                return false;
            }
            admin.address = *address;
        }
    }
    // Unlike <key>, an empty path here gets the same message as a missing element.
    if (!tokenPath || tokenPath->empty()) {
        error = "<admin> needs <tokenFile>, the file that holds the admin token";
        return false;
    }
    if (!banPath || banPath->empty()) {
        error = "<admin> needs <banFile>, the file the bans are kept in";
        return false;
    }
    admin.tokenPath = *tokenPath;
    admin.banPath = *banPath;
    std::ifstream file(admin.tokenPath, std::ios::binary);
    std::string text;
    if (file) {
        char buffer[4096];
        // At most 4096 bytes are taken, so a wrong path to a huge file costs little. gcount()
        // gives the number really read.
        file.read(buffer, sizeof buffer);
        text.assign(buffer, static_cast<std::size_t>(file.gcount()));
    }
    // A file shorter than the buffer sets the fail and end-of-file bits together, so a 40-byte
    // token file passes. A file that cannot be opened sets only the fail bit and is refused, as is
    // a read that breaks off.
    if (!file && !file.eof()) {
        error = "<admin> <tokenFile> cannot be read: " + admin.tokenPath;
        return false;
    }
    admin.token = trimmed(text);
    // Measured after trimming: 16 characters and a newline pass, 15 and a newline do not. The
    // message leaves the token out, since it goes to standard error.
    if (admin.token.size() < 16 || admin.token.size() > 1024) {
        error = "<admin> <tokenFile> needs a token of 16 to 1024 characters";
        return false;
    }
    return true;
}

// Handles one child and returns true for names it does not know, among them the game's elements
// and <password>, which other functions read. On false, config keeps what earlier children set.
bool readOperationsElement(const xmlDoc* document, const xmlNode* child, OperationsConfig& config,
                           std::string& error) {
    if (isElementNamed(child, "status")) {
        const std::string text = trimmed(elementText(document, child));
        config.status = parseListenAddress(text);
        if (!config.status) {
            error = "<status> needs ADDRESS:PORT or PORT (1 to 65535), not '" + text + "'";
            return false;
        }
    } else if (isElementNamed(child, "shutdownWhenEmpty")) {
        const std::string text = trimmed(elementText(document, child));
        if (text != "true" && text != "false") {
            error = "<shutdownWhenEmpty> is true or false, not '" + text + "'";
            return false;
        }
        config.shutdownWhenEmpty = text == "true";
    } else if (isElementNamed(child, "timing")) {
        const std::string text = trimmed(elementText(document, child));
        // Unknown names give none rather than a default, so a misspelt profile stops the server.
        const std::optional<TimingProfile> timing = timingProfileNamed(text);
        if (!timing) {
            error = std::string("<timing> is ") + TimingProfileChoices + ", not '" + text + "'";
            return false;
        }
        config.timing = *timing;
    } else if (isElementNamed(child, "allocatedEmptyTimeout")) {
        const std::string text = trimmed(elementText(document, child));
        std::uint32_t seconds = 0;
        // 0 is refused: waiting without a limit is asked for by leaving the element out.
        if (!readNumber<std::uint32_t>(text, 1, 86'400, seconds)) {
            error = "<allocatedEmptyTimeout> is a number of seconds from 1 to 86400, not '" + text +
                    "'";
            return false;
        }
        config.allocatedEmptyTimeoutS = seconds;
    } else if (isElementNamed(child, "admin")) {
        // Starts from the defaults each time, so a second <admin> replaces the first whole; a path
        // given only in the first is not carried over. <security> below works the same way.
        AdminConfig admin;
        if (!readAdmin(document, child, admin, error)) {
            return false;
        }
        config.admin = std::move(admin);
    } else if (isElementNamed(child, "security")) {
        SecurityConfig security;
        if (!readSecurity(document, child, security, error)) {
            return false;
        }
        config.security = std::move(security);
    } else if (isElementNamed(child, "drainSeconds")) {
        const std::string text = trimmed(elementText(document, child));
        if (!readNumber<int>(text, 0, MaxDrainSeconds, config.drainSeconds)) {
            error = "<drainSeconds> is a whole number from 0 to " +
                    std::to_string(MaxDrainSeconds) + ", not '" + text + "'";
            return false;
        }
    } else if (isElementNamed(child, "log")) {
        const std::string text = trimmed(elementText(document, child));
        if (text != "console" && text != "json") {
            error = "<log> is console or json, not '" + text + "'";
            return false;
        }
        config.log = text == "json" ? LogFormat::Json : LogFormat::Console;
    }
    return true;
}

// The elements each reader takes; config_check.cpp warns about any other.
constexpr const char* ServerElements[] = {
    "map",      "port",         "status", "shutdownWhenEmpty",     "timing", "security",
    "password", "drainSeconds", "log",    "allocatedEmptyTimeout", "admin",  "relayTickHz",
};
constexpr const char* SecurityElements[] = {"key", "previousKey", "protocolId", "address"};
constexpr const char* AdminElements[] = {"tokenFile", "banFile", "address"};

// Count is deduced from the array, so a name added to a list needs no length changed. xmlStrcmp
// compares case as well: "Port" does not match "port".
template <std::size_t Count>
bool isOneOf(const xmlChar* name, const char* const (&names)[Count]) {
    for (const char* known : names) {
        if (xmlStrcmp(name, reinterpret_cast<const xmlChar*>(known)) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

ServerConfig readServerConfig(const ConfigDocument& file, std::ostream& err) {
    ServerConfig config;
    const xmlDoc* document = file.document();
    if (document == nullptr) {
        err << "Could not open configuration file: " << file.fileName();
        // Only files refused for their size have a refusal(); other failures write the plain line.
        if (!file.refusal().empty()) {
            err << " (" << file.refusal() << ")";
        }
        err << std::endl;
        return config;
    }
    // The callback never returns false, so the result is not looked at.
    readServerChildren(document, [&](const xmlNode* child) {
        readGameElement(document, child, config);
        return true;
    });
    return config;
}

ServerConfig readServerConfig(const char* fileName, std::ostream& err) {
    // The document is a temporary, freed once the settings are read. Calling this and the
    // operations' overload by name parses the file twice.
    return readServerConfig(ConfigDocument(fileName), err);
}

bool readOperationsConfig(const ConfigDocument& file, OperationsConfig& config,
                          std::string& error) {
    const xmlDoc* document = file.document();
    if (document == nullptr) {
        return true;  // the game's reader tells about a file it cannot use
    }
    // The password is read only when every other element was accepted, so its error comes last
    // wherever it stands in the file.
    return readServerChildren(document,
                              [&](const xmlNode* child) {
                                  return readOperationsElement(document, child, config, error);
                              }) &&
           readJoinPassword(document, config.password, error);
}

bool readJoinPassword(const xmlDoc* document, std::optional<std::string>& password,
                      std::string& error) {
    std::string read;  // an empty password is no password
    if (document != nullptr) {
        readServerChildren(document, [&](const xmlNode* child) {
            if (isElementNamed(child, "password")) {
                // The last <password> wins, and an empty one after a filled one turns the password
                // off.
                read = trimmed(elementText(document, child));
            }
            return true;
        });
    }
    // 19 passes and 20 is refused. Returning before the reset leaves the caller's password as it
    // was, so a failed reread changes nothing.
    if (read.size() > MaxJoinPasswordCharacters) {
        error = "<password> is at most " + std::to_string(MaxJoinPasswordCharacters) +
                " characters, not " + std::to_string(read.size());
        return false;
    }
    // Clears the old password first, so removing the element, or passing a null document, ends
    // with none.
    password.reset();
    if (!read.empty()) {
        password = std::move(read);
    }
    return true;
}

bool isServerElement(const xmlChar* name) {
    return isOneOf(name, ServerElements);
}

bool isSecurityElement(const xmlChar* name) {
    return isOneOf(name, SecurityElements);
}

bool isAdminElement(const xmlChar* name) {
    return isOneOf(name, AdminElements);
}

bool readOperationsConfig(const std::string& fileName, OperationsConfig& config,
                          std::string& error) {
    return readOperationsConfig(ConfigDocument(fileName), config, error);
}

bool rereadSecurityKeys(SecurityConfig& security, std::string& error) {
    // Both files are read into locals and stored together at the end. Storing the first key at
    // once would leave a new key beside an old previous one if the second file failed.
    SecureKey key{};
    if (!readKey("key", security.keyPath, key, error)) {
        return false;
    }
    std::optional<SecureKey> previous;
    if (security.previousKeyPath) {
        previous.emplace();
        if (!readKey("previousKey", *security.previousKeyPath, *previous, error)) {
            return false;
        }
    }
    security.key = key;
    // With no previousKeyPath this is empty and drops a previous key held until now.
    security.previousKey = previous;
    return true;
}

std::optional<PeerAddress> parseTokenAddress(const std::string& text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        return std::nullopt;
    }
    in_addr host{};
    std::uint16_t port = 0;
    if (::inet_pton(AF_INET, text.substr(0, colon).c_str(), &host) != 1 ||
        !readNumber<std::uint16_t>(std::string_view(text).substr(colon + 1), 1, 65535, port)) {
        return std::nullopt;
    }
    return PeerAddress{host.s_addr, port};  // network order, as PeerAddress holds it
}
