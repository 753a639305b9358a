#pragma once
// Reading the elements of a libxml2 document: which element a node is, and its text.

#include <libxml/tree.h>

#include <string>

// Whether node is an element with this name.
bool isElementNamed(const xmlNode* node, const char* name);
// The element's text; an element without text reads as empty.
std::string elementText(xmlDoc* document, const xmlNode* element);
