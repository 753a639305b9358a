/*
 * Picks the settings for running the server out of the parsed XML configuration.
 * readOperationsConfig finds the server elements at the top level and passes their children to
 * readElement, which overwrites the matching field. Elements it doesn't know are passed over,
 * absent ones leave the field as the caller set it, and of repeated ones the last wins. The first
 * unusable value ends the reading, with the fields set before it kept.
 */
#include "server/operations/operations_config.h"

#include "foundation/timing_profile_name.h"
#include "game/xml_text.h"

namespace {

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    // Blank text has no first character to cut from; the subtraction below needs both positions to
    // exist.
    if (first == std::string::npos) {
        return {};
    }
    // For " 8080" with a newline after it, first is 1 and the last position 4, so 4 characters are
    // kept.
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

bool readElement(const xmlDoc* document, const xmlNode* child, OperationsConfig& config,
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
        // The match is exact after trimming: "True", "1" and an empty element are refused rather
        // than taken as false.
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

bool readOperationsConfig(const ConfigDocument& file, OperationsConfig& config,
                          std::string& error) {
    const xmlDoc* document = file.document();
    if (document == nullptr) {
        return true;  // the game's reader tells about a file it cannot use
    }
    // Starts at the root and goes on through its siblings, so a server element nested deeper is
    // not found.
    for (const xmlNode* node = xmlDocGetRootElement(document); node != nullptr; node = node->next) {
        if (!isElementNamed(node, "server")) {
            continue;
        }
        for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
            if (!readElement(document, child, config, error)) {
                return false;
            }
        }
    }
    return true;
}

bool readOperationsConfig(const std::string& fileName, OperationsConfig& config,
                          std::string& error) {
    // The temporary document lives until the call returns, so the nodes stay valid while they are
    // read.
    return readOperationsConfig(ConfigDocument(fileName), config, error);
}
