#pragma once
// Reading the elements of a libxml2 document: which element a node is, and its text.

#include <libxml/tree.h>

#include <cstddef>
#include <string>

// Entities inside entities deeper than this are not followed by elementText, and make a
// document's text size count as over any limit (libxml2 parses no deeper either).
inline constexpr int MaxEntityNesting = 40;

// Whether node is an element with this name.
bool isElementNamed(const xmlNode* node, const char* name);

// The element's text as xmlNodeListGetString(document, children, 1) joins it: its text and CDATA
// children in order, each entity reference replaced by the text of its entity; other children
// add nothing. An element without text reads as empty. Built in one pass, so that many pieces
// cost no more than their bytes.
std::string elementText(const xmlDoc* document, const xmlNode* element);

// What elementText of every element of the document adds up to: the bytes of text it would
// join plus one for every text piece and entity reference it would follow, each entity counted
// wherever it is referenced. Counted only up to `limit`: the result is limit + 1 for anything
// larger, for entities that refer to themselves, and for entities nested more than
// MaxEntityNesting deep. Takes time in proportion to the document as parsed, not to its text.
std::size_t documentTextSize(const xmlDoc* document, std::size_t limit);
