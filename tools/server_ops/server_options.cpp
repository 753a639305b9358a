/*
 * Goes through the arguments once, from left to right, writing each option into the caller's
 * struct as it is met. A failure therefore leaves the earlier options set, and a repeated option
 * takes its last value.
 */
#include "tools/server_ops/server_options.h"

bool parseServerOptions(const std::vector<std::string>& arguments, ServerOptions& options,
                        std::string& error) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& flag = arguments[i];
        if (flag == "--help" || flag == "-h") {
            // Parsing goes on after --help, so a bad argument later in the line still makes the
            // call fail.
            options.help = true;
            continue;
        }
        if (flag == "--version") {
            options.version = true;
            continue;
        }
        // Past this point the flag is one that takes a value. Unknown names are refused first, so
        // a trailing "--foo" is reported as unknown and not as lacking a value.
        if (flag != "--config" && flag != "--status") {
            error = "unknown option '" + flag + "'";
            return false;
        }
        if (i + 1 >= arguments.size()) {
            error = "option " + flag + " needs a value";
            return false;
        }
        // Steps over the value so the loop does not read it as a flag. It is taken whatever it
        // looks like: "--config --help" names a file "--help".
        const std::string& value = arguments[++i];
        if (flag == "--config") {
            if (value.empty()) {
                error = "option --config needs a file name";
                return false;
            }
            options.configPath = value;
            continue;
        }
        // An empty value needs no check of its own, as parseListenAddress refuses it.
        options.status = parseListenAddress(value);
        if (!options.status) {
            error = "option --status needs ADDRESS:PORT or PORT (1 to 65535), not '" + value + "'";
            return false;
        }
    }
    return true;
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
