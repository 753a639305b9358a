// config.xml as the server reads it at start-up: the input is written to a file of this process,
// parsed once, checked whole as the server checks it, and both parts read from the one document.

#include <libxml/xmlerror.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>

#include "server/configuration/config_check.h"
#include "server/configuration/config_reader.h"

namespace {

void ignoreXmlError(void*, const char*, ...) {}

const std::string& configPath() {
    static const std::string path =
        "/tmp/fuzz_server_config_" + std::to_string(static_cast<long>(getpid())) + ".xml";
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    xmlSetGenericErrorFunc(nullptr, ignoreXmlError);  // the parser's complaints are not ours
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& path = configPath();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return 0;
    }
    std::fwrite(data, 1, size, file);
    std::fclose(file);
    {
        const ConfigDocument document(path);
        std::ostringstream errors;
        const ServerConfig config = readServerConfig(document, errors);
        OperationsConfig operations;
        std::string error;
        const bool usable = readOperationsConfig(document, operations, error);
        const ConfigCheck check = checkConfiguration(document);
        volatile std::size_t seen = config.mapName.size() + config.port + error.size() +
                                    (usable && operations.status ? operations.status->port : 0u) +
                                    check.errors.size() + check.warnings.size();
        (void)seen;
    }
    std::remove(path.c_str());
    return 0;
}
