#pragma once
// The configuration file, read and parsed once for everyone who reads it: config_reader.h takes
// the game's settings and the operations' from the one document.
//
// A configuration is a few lines. The bounds here are far above any, and keep a mistaken or
// hostile file from costing the server its time and memory: at most MaxConfigFileSize bytes are
// read; the parser loads nothing from the network, no DTD and no external entity, and keeps
// libxml2's own limits (no XML_PARSE_HUGE). Declared entities stay references in the document
// and are replaced when an element's text is taken (xml_text.h); a document whose text would
// grow past MaxConfigFileSize that way is refused as a whole.

#include <libxml/tree.h>

#include <cstddef>
#include <memory>
#include <string>

inline constexpr std::size_t MaxConfigFileSize = 256 * 1024;

class ConfigDocument {
public:
    // Reads and parses fileName.
    explicit ConfigDocument(std::string fileName);

    const std::string& fileName() const { return name; }
    // The parsed document; null when the file cannot be read, is not well-formed XML, or is
    // refused by the bounds above.
    const xmlDoc* document() const { return parsed.get(); }
    // Why a file that could be read was refused, in a few words; empty otherwise.
    const std::string& refusal() const { return reason; }
    // Why there is no document, in a few words ("cannot be read: No such file or directory",
    // "is not well-formed XML: line 3: ...", or the refusal); empty when there is one.
    const std::string& problem() const { return trouble; }

private:
    struct FreeDocument {
        void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
    };

    std::string name;
    std::unique_ptr<xmlDoc, FreeDocument> parsed;
    std::string reason;
    std::string trouble;
};
