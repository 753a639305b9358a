#include "server/operations/server_options.h"

namespace {

// The words the server has always used: tests and scripts look for them.
constexpr OptionWording ServerWording = {
    "unknown option '{name}'",
    "option {name} needs a value",
    "option {name} needs {expected}, not '{value}'",
};

}  // namespace

bool parseServerOptions(const std::vector<std::string>& arguments, ServerOptions& options,
                        std::string& error) {
    OptionParser parser(ServerWording);
    parser.help(options.help);
    parser.flag({"--version"}, options.version);
    parser.option("--config", "a file name", [&](const std::string& text) {
        if (text.empty()) {
            return false;
        }
        options.configPath = text;
        return true;
    });
    parser.option("--status", "ADDRESS:PORT or PORT (1 to 65535)", [&](const std::string& text) {
        options.status = parseListenAddress(text);
        return options.status.has_value();
    });
    return parser.parse(arguments, error);
}

std::string serverUsageLine(const std::string& program) {
    return "usage: " + program + " [--config PATH] [--status [ADDRESS:]PORT] [--help] [--version]";
}

std::string serverHelpText(const std::string& program) {
    return serverUsageLine(program) +
           "\n"
           "  --config PATH          the configuration file (default: config.xml in the working "
           "directory)\n"
           "  --status [ADDRESS:]PORT  serve /metrics, /status and a status page over HTTP "
           "(address 127.0.0.1 unless given)\n"
           "  --help                 this text\n"
           "  --version              the server's version\n"
           "Signals: SIGINT or SIGTERM stops the server cleanly; a second one ends it at once.\n";
}
