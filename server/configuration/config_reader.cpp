#include "server/configuration/config_reader.h"

#include <cstdlib>
#include <functional>

#include "foundation/timing_profile_name.h"
#include "server/configuration/xml_text.h"

namespace {

// Calls `read` with every child of the root element <server>, in order, while it returns true.
// False when one of them returned false.
bool readServerChildren(const xmlDoc* document,
                        const std::function<bool(const xmlNode* child)>& read) {
    for (const xmlNode* node = xmlDocGetRootElement(document); node != nullptr; node = node->next) {
        if (!isElementNamed(node, "server")) {
            continue;
        }
        for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
            if (!read(child)) {
                return false;
            }
        }
    }
    return true;
}

// --- the game's part ---------------------------------------------------------------------------

void readGameElement(const xmlDoc* document, const xmlNode* child, ServerConfig& config) {
    if (isElementNamed(child, "map")) {
        config.mapName = elementText(document, child);
    } else if (isElementNamed(child, "port")) {
        // atol gives 0 for text that is not a number; the port keeps the low 16 bits.
        config.port = static_cast<std::uint16_t>(std::atol(elementText(document, child).c_str()));
    }
}

// --- the operations' part ----------------------------------------------------------------------

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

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
        const std::optional<TimingProfile> timing = timingProfileNamed(text);
        if (!timing) {
            error = std::string("<timing> is ") + TimingProfileChoices + ", not '" + text + "'";
            return false;
        }
        config.timing = *timing;
    }
    return true;
}

}  // namespace

ServerConfig readServerConfig(const ConfigDocument& file, std::ostream& err) {
    ServerConfig config;
    const xmlDoc* document = file.document();
    if (document == nullptr) {
        err << "Could not open configuration file: " << file.fileName();
        if (!file.refusal().empty()) {
            err << " (" << file.refusal() << ")";
        }
        err << std::endl;
        return config;
    }
    readServerChildren(document, [&](const xmlNode* child) {
        readGameElement(document, child, config);
        return true;
    });
    return config;
}

ServerConfig readServerConfig(const char* fileName, std::ostream& err) {
    return readServerConfig(ConfigDocument(fileName), err);
}

bool readOperationsConfig(const ConfigDocument& file, OperationsConfig& config,
                          std::string& error) {
    const xmlDoc* document = file.document();
    if (document == nullptr) {
        return true;  // the game's reader tells about a file it cannot use
    }
    return readServerChildren(document, [&](const xmlNode* child) {
        return readOperationsElement(document, child, config, error);
    });
}

bool readOperationsConfig(const std::string& fileName, OperationsConfig& config,
                          std::string& error) {
    return readOperationsConfig(ConfigDocument(fileName), config, error);
}
