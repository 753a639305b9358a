#include "game/server_config.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <cstdlib>

#include "game/xml_text.h"

namespace {

// libxml2's own diagnostics would add lines of their own to standard error; the server reports
// a bad file with its one line.
void discardDiagnostic(void*, const char*, ...) {}

class QuietXmlErrors {
public:
    QuietXmlErrors() : handler(xmlGenericError), context(xmlGenericErrorContext) {
        xmlSetGenericErrorFunc(nullptr, discardDiagnostic);
    }
    ~QuietXmlErrors() { xmlSetGenericErrorFunc(context, handler); }
    QuietXmlErrors(const QuietXmlErrors&) = delete;
    QuietXmlErrors& operator=(const QuietXmlErrors&) = delete;

private:
    xmlGenericErrorFunc handler;
    void* context;
};

void readServerElement(xmlDoc* document, const xmlNode* server, ServerConfig& config) {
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

ServerConfig readServerConfig(const char* fileName, std::ostream& err) {
    ServerConfig config;
    xmlDoc* document = nullptr;
    {
        const QuietXmlErrors quiet;
        document = xmlReadFile(fileName, nullptr, 0);
    }
    if (document == nullptr) {
        err << "Could not open configuration file: " << fileName << std::endl;
        return config;
    }
    for (const xmlNode* node = xmlDocGetRootElement(document); node != nullptr; node = node->next) {
        if (isElementNamed(node, "server")) {
            readServerElement(document, node, config);
        }
    }
    xmlFreeDoc(document);
    return config;
}
