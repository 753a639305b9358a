/*
 * Joins the text of one XML element and, without building any text, measures what all elements of
 * a document would join to. The measuring walk hands each element's children to a single
 * TextMeasure, whose remembered entity sizes then serve the whole document. Joining repeats an
 * entity's text at every reference, so a small document can have a large text size.
 */
#include "server/configuration/xml_text.h"

#include <cstring>
#include <unordered_map>

namespace {

bool isText(const xmlNode* node) {
    return node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE;
}

void appendText(const xmlDoc* document, const xmlNode* list, int nesting, std::string& text) {
    for (const xmlNode* node = list; node != nullptr; node = node->next) {
        if (isText(node)) {
            if (node->content != nullptr) {
                text += reinterpret_cast<const char*>(node->content);
            }
        } else if (node->type == XML_ENTITY_REF_NODE) {
            const xmlEntity* entity = xmlGetDocEntity(document, node->name);
            if (entity == nullptr) {
                if (node->content != nullptr) {
                    text += reinterpret_cast<const char*>(node->content);
                }
            } else if (nesting < MaxEntityNesting) {
                // Starting from nesting 0 this follows entities down to nesting 40, the deepest
                // that entitySize accepts too. The bound also ends the recursion for an entity
                // that refers to itself.
                appendText(document, entity->children, nesting + 1, text);
            }
        }
    }
}

// The sizes of a document's lists of text, each entity's measured once and remembered, so that
// a thousand references to one entity cost one measurement.
class TextMeasure {
public:
    TextMeasure(const xmlDoc* doc, std::size_t sizeLimit) : document(doc), limit(sizeLimit) {}

    std::size_t list(const xmlNode* first, int nesting) {
        std::size_t size = 0;
        for (const xmlNode* node = first; node != nullptr && size <= limit; node = node->next) {
            if (isText(node)) {
                // The extra one makes empty pieces count as well, so a long run of them still
                // reaches the limit and ends the loop.
                size = add(size, 1 + contentLength(node));
            } else if (node->type == XML_ENTITY_REF_NODE) {
                const xmlEntity* entity = xmlGetDocEntity(document, node->name);
                size = add(size, 1 + (entity == nullptr ? contentLength(node)
                                                        : entitySize(entity, nesting + 1)));
            }
        }
        return size;
    }

    std::size_t add(std::size_t a, std::size_t b) const {
        // Comparing b with limit - a keeps the sum from overflowing, and testing a > limit first
        // keeps that subtraction from wrapping. With a limit of 10, 7 and 3 give 10, while 7 and 4
        // give 11.
        return a > limit || b > limit - a ? limit + 1 : a + b;
    }

private:
    static std::size_t contentLength(const xmlNode* node) {
        return node->content == nullptr ? 0
                                        : std::strlen(reinterpret_cast<const char*>(node->content));
    }

    std::size_t entitySize(const xmlEntity* entity, int nesting) {
        if (nesting > MaxEntityNesting) {
            return limit + 1;
        }
        const auto [known, added] = sizes.try_emplace(entity, limit + 1);
        if (!added) {
            return known->second;  // limit + 1 while still being measured: it refers to itself
        }
        const std::size_t size = list(entity->children, nesting);
        // Looked up again instead of written through known: measuring the children may have added
        // other entities, and a rehash invalidates the iterator.
        sizes[entity] = size;
        return size;
    }

    const xmlDoc* document;
    const std::size_t limit;
    std::unordered_map<const xmlEntity*, std::size_t> sizes;
};

}  // namespace

bool isElementNamed(const xmlNode* node, const char* name) {
    return node->type == XML_ELEMENT_NODE &&
           xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

std::string elementText(const xmlDoc* document, const xmlNode* element) {
    std::string text;
    appendText(document, element->children, 0, text);
    return text;
}

std::size_t documentTextSize(const xmlDoc* document, std::size_t limit) {
    TextMeasure measure(document, limit);
    std::size_t size = 0;
    // Every element of the tree, depth first, without recursion: each one's own list of text.
    const xmlNode* node = document->children;
    while (node != nullptr && size <= limit) {
        // Only elements are entered. In libxml2 an entity reference's children lead to the
        // entity's declaration, which hangs elsewhere, so the climb below would not come back to
        // this element.
        if (node->type == XML_ELEMENT_NODE) {
            // The list passes over child elements, which the walk reaches in their own turn, so
            // their text is not counted twice.
            size = measure.add(size, measure.list(node->children, 0));
            if (node->children != nullptr) {
                node = node->children;
                continue;
            }
        }
        // Climbs to the nearest node with a next sibling. With a lone b inside the root a, neither
        // has one and a's parent is the document, so node becomes null and the walk ends.
        while (node != nullptr && node->next == nullptr) {
            node =
                node->parent == reinterpret_cast<const xmlNode*>(document) ? nullptr : node->parent;
        }
        if (node != nullptr) {
            node = node->next;
        }
    }
    return size;
}
