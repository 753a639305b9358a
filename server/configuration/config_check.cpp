/*
 * Checks a configuration in stages and stops at the first stage that finds an error. A missing
 * document ends it at once; then the tree is walked for a wrong root, bad numbers and names no
 * reader takes; then the operations' part is read, and the game's part last. The walk keeps none
 * of the numbers it converts, so the readers take them from the same document again. Callers test
 * usable() before they rely on the settings, since a refused check may hold them partly filled.
 */
#include "server/configuration/config_check.h"

#include <sstream>

#include "server/configuration/xml_text.h"
#include "tools/command_line/option_parser.h"

namespace {

std::string trimmedText(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return {};
    }
    // Both ends are positions, hence the + 1: in "  80\n" the first is 2 and the last is 3, so two
    // characters are taken.
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::string nameOf(const xmlNode* node) {
    return reinterpret_cast<const char*>(node->name);
}

// The <port>s and <relayTickHz>s, and the names of the root's children the readers pass over.
void checkServerChildren(const ConfigDocument& file, ConfigCheck& check) {
    const xmlDoc* document = file.document();
    const xmlNode* root = xmlDocGetRootElement(document);
    // A null root is reported with an empty name. Under another root the walk stops here, since
    // warnings about its children would tell nothing useful.
    if (root == nullptr || !isElementNamed(root, "server")) {
        check.errors.push_back(file.fileName() + ": the root element is <" +
                               (root == nullptr ? std::string() : nameOf(root)) +
                               ">, not <server>");
        return;
    }
    for (const xmlNode* child = root->children; child != nullptr; child = child->next) {
        // The line breaks and comments between elements are nodes of the tree too.
        if (child->type != XML_ELEMENT_NODE) {
            continue;
        }
        if (!isServerElement(child->name)) {
            check.warnings.push_back(file.fileName() + ": warning: <" + nameOf(child) +
                                     "> is not an element the server reads; passed over");
            continue;
        }
        if (isElementNamed(child, "port")) {
            // A bad <port> is refused even when a later one would overwrite it, because each is
            // checked as it is met. 0 passes here and matters again once <security> is read.
            const std::string text = trimmedText(elementText(document, child));
            std::uint16_t port = 0;
            if (!readNumber<std::uint16_t>(text, 0, 65535, port)) {
                check.errors.push_back(file.fileName() +
                                       ": <port> is a number from 0 to 65535, not '" + text + "'");
            }
        } else if (isElementNamed(child, "relayTickHz")) {
            const std::string text = trimmedText(elementText(document, child));
            int hz = 0;
            if (!readNumber<int>(text, 0, MaxRelayTickHz, hz)) {
                check.errors.push_back(file.fileName() +
                                       ": <relayTickHz> is a whole number from 0 to " +
                                       std::to_string(MaxRelayTickHz) + ", not '" + text + "'");
            }
        } else if (isElementNamed(child, "security")) {
            for (const xmlNode* inner = child->children; inner != nullptr; inner = inner->next) {
                if (inner->type == XML_ELEMENT_NODE && !isSecurityElement(inner->name)) {
                    check.warnings.push_back(file.fileName() + ": warning: <security> <" +
                                             nameOf(inner) +
                                             "> is not an element the server reads; passed over");
                }
            }
        } else if (isElementNamed(child, "admin")) {
            for (const xmlNode* inner = child->children; inner != nullptr; inner = inner->next) {
                if (inner->type == XML_ELEMENT_NODE && !isAdminElement(inner->name)) {
                    check.warnings.push_back(file.fileName() + ": warning: <admin> <" +
                                             nameOf(inner) +
                                             "> is not an element the server reads; passed over");
                }
            }
        }
    }
}

}  // namespace

ConfigCheck checkConfiguration(const ConfigDocument& file) {
    ConfigCheck check;
    if (file.document() == nullptr) {
        std::ostringstream line;
        // Called for its message alone; the defaults it returns are dropped.
        readServerConfig(file, line);  // the line it has always written
        std::string text = line.str();
        // The reader ends its line with a newline, while the entries of errors carry none.
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        check.errors.push_back(text);
        check.errors.push_back(file.fileName() + ": " + file.problem());
        return check;
    }
    checkServerChildren(file, check);
    // The walk gathers its errors so they can be reported together; the reader below stops at its
    // first.
    if (!check.usable()) {
        return check;
    }
    std::string error;
    if (!readOperationsConfig(file, check.operations, error)) {
        check.errors.push_back(file.fileName() + ": " + error);
        return check;
    }
    std::ostringstream unused;  // nothing: the document is there
    check.game = readServerConfig(file, unused);
    // Port 0 comes from <port>0</port> or from no <port> at all. The real port is then unknown
    // until the server listens, so the address in the tokens has to be configured. This needs both
    // parts read, so it comes last.
    if (check.operations.security && !check.operations.security->address && check.game.port == 0) {
        check.errors.push_back(
            file.fileName() +
            ": <security> needs <address> when the server listens on a port the system picks");
    }
    return check;
}
