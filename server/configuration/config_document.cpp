#include "server/configuration/config_document.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "server/configuration/xml_text.h"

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

// Without XML_PARSE_NOENT, XML_PARSE_DTDLOAD or XML_PARSE_HUGE: entities stay references,
// nothing outside the file is loaded and libxml2's limits on names, text and depth hold.
constexpr int ParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// The file's bytes, at most MaxConfigFileSize + 1 of them: one more than that tells a file that
// is too large. False with the system's reason when the file cannot be opened or read.
bool readBounded(const std::string& fileName, std::string& bytes, std::string& failure) {
    errno = 0;
    std::FILE* file = std::fopen(fileName.c_str(), "rb");
    if (file == nullptr) {
        failure = std::strerror(errno);
        return false;
    }
    char chunk[64 * 1024];
    while (bytes.size() <= MaxConfigFileSize) {
        const std::size_t wanted = std::min(sizeof chunk, MaxConfigFileSize + 1 - bytes.size());
        const std::size_t got = std::fread(chunk, 1, wanted, file);
        if (got == 0) {
            break;
        }
        bytes.append(chunk, got);
    }
    const bool failed = std::ferror(file) != 0;
    const int readErrno = errno;
    std::fclose(file);
    if (failed) {
        failure = std::strerror(readErrno);
    }
    return !failed;
}

// libxml2's last error, in one line: where and what, or a plain phrase when it has none.
std::string parseFailure() {
    const xmlError* error = xmlGetLastError();
    if (error == nullptr || error->message == nullptr) {
        return "is not well-formed XML";
    }
    std::string message = error->message;
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
        message.pop_back();
    }
    return "is not well-formed XML: line " + std::to_string(error->line) + ": " + message;
}

}  // namespace

ConfigDocument::ConfigDocument(std::string fileName) : name(std::move(fileName)) {
    std::string bytes;
    std::string failure;
    if (!readBounded(name, bytes, failure)) {
        trouble = "cannot be read: " + failure;
        return;
    }
    if (bytes.size() > MaxConfigFileSize) {
        reason = "larger than " + std::to_string(MaxConfigFileSize) + " bytes";
        trouble = "is " + reason;
        return;
    }
    if (bytes.find_first_not_of(" \t\r\n") == std::string::npos) {
        trouble = "is empty";
        return;
    }
    {
        const QuietXmlErrors quiet;
        xmlResetLastError();
        parsed.reset(xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), name.c_str(),
                                   nullptr, ParseOptions));
        if (parsed == nullptr) {
            trouble = parseFailure();
        }
    }
    if (parsed != nullptr &&
        documentTextSize(parsed.get(), MaxConfigFileSize) > MaxConfigFileSize) {
        parsed.reset();
        reason = "its text, entity references replaced, is larger than " +
                 std::to_string(MaxConfigFileSize) + " bytes";
        trouble = "is refused: " + reason;
    }
}
