/*
 * Fills a ServerConfig from the map and port elements of a parsed document; whatever the document
 * leaves out keeps its default.
 */
#include "game/server_config.h"

#include <cstdlib>

#include "game/xml_text.h"

namespace {

// A repeated element overwrites the earlier one, so the last wins. A port of 65537 is stored as 1.
void readServerElement(const xmlDoc* document, const xmlNode* server, ServerConfig& config) {
    for (const xmlNode* child = server->children; child != nullptr; child = child->next) {
        if (isElementNamed(child, "map")) {
            config.mapName = elementText(document, child);
        } else if (isElementNamed(child, "port")) {
            // atol gives 0 for text that is not a number; the port keeps the low 16 bits.
            config.port =
                static_cast<std::uint16_t>(std::atol(elementText(document, child).c_str()));
        }
    }
}

}  // namespace

ServerConfig readServerConfig(const ConfigDocument& file, std::ostream& err) {
    ServerConfig config;
    const xmlDoc* document = file.document();
    // An unreadable document is reported but still yields a usable result, the defaults.
    if (document == nullptr) {
        err << "Could not open configuration file: " << file.fileName();
        if (!file.refusal().empty()) {
            err << " (" << file.refusal() << ")";
        }
        err << std::endl;
        return config;
    }
    // Looks at the root and its siblings only; a server element nested deeper is not found.
    for (const xmlNode* node = xmlDocGetRootElement(document); node != nullptr; node = node->next) {
        if (isElementNamed(node, "server")) {
            readServerElement(document, node, config);
        }
    }
    return config;
}

ServerConfig readServerConfig(const char* fileName, std::ostream& err) {
    return readServerConfig(ConfigDocument(fileName), err);
}
