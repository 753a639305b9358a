/*
 * Matches libxml2 nodes by type and name, and copies out element text.
 */
#include "game/xml_text.h"

bool isElementNamed(const xmlNode* node, const char* name) {
    return node->type == XML_ELEMENT_NODE &&
           xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

std::string elementText(xmlDoc* document, const xmlNode* element) {
    xmlChar* text = xmlNodeListGetString(document, element->children, 1);
    if (text == nullptr) {
        return {};
    }
    std::string result(reinterpret_cast<const char*>(text));
    // libxml2 allocated this text, so it is freed here once result holds a copy.
    xmlFree(text);
    return result;
}
