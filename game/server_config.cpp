#include "game/server_config.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <cstdlib>

namespace {

bool hasName(const xmlNode* node, const char* name) {
    return xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

// The element's text; an element without text reads as empty.
std::string textOf(xmlDoc* document, const xmlNode* element) {
    xmlChar* text = xmlNodeListGetString(document, element->children, 1);
    if (text == nullptr) {
        return {};
    }
    std::string result(reinterpret_cast<const char*>(text));
    xmlFree(text);
    return result;
}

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
        if (hasName(child, "map")) {
            config.mapName = textOf(document, child);
        } else if (hasName(child, "port")) {
            // atol gives 0 for text that is not a number; the port keeps the low 16 bits.
            config.port = static_cast<std::uint16_t>(std::atol(textOf(document, child).c_str()));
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
        if (hasName(node, "server")) {
            readServerElement(document, node, config);
        }
    }
    xmlFreeDoc(document);
    return config;
}
