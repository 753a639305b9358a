/*
 * Turns the server's command line into ServerOptions and holds the texts that describe it.
 * parseServerOptions registers each option with a parser, whose callbacks check a value and store
 * it straight into the caller's options. The usage line and help text are written by hand, so a
 * new option has to be added to the parser and to both texts.
 */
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
        // An empty name is refused here, and configPath keeps the value it had.
        if (text.empty()) {
            return false;
        }
        options.configPath = text;
        return true;
    });
    parser.option("--status", "ADDRESS:PORT or PORT (1 to 65535)", [&](const std::string& text) {
        // Unlike the other values, this one is stored before it is judged: a malformed address
        // leaves status empty, even if it was set before.
        options.status = parseListenAddress(text);
        return options.status.has_value();
    });
    parser.flag({"--check-config"}, options.checkConfig);
    parser.option("--log-format", "console or json", [&](const std::string& text) {
        if (text != "console" && text != "json") {
            return false;
        }
        // Only the two accepted words get this far, so whatever is not json is console.
        options.logFormat = text == "json" ? LogFormat::Json : LogFormat::Console;
        return true;
    });
    parser.option("--match-id", "1 to 64 letters, digits, '.', '_' or '-'",
                  [&](const std::string& text) {
                      if (!isMatchId(text)) {
                          return false;
                      }
                      options.matchId = text;
                      return true;
                  });
    return parser.parse(arguments, error);
}

// Refusing the empty text keeps an empty matchId free to mean that none was given. A text of 64
// characters passes, one of 65 does not.
bool isMatchId(const std::string& text) {
    if (text.empty() || text.size() > 64) {
        return false;
    }
    for (const char c : text) {
        // Plain ranges keep the answer independent of the locale; a letter such as é in UTF-8 is
        // refused, as its bytes lie outside them.
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

std::string serverUsageLine(const std::string& program) {
    return "usage: " + program +
           " [--config PATH] [--status [ADDRESS:]PORT] [--check-config] [--log-format FORMAT]"
           " [--match-id ID] [--help] [--version]";
}

// Begins with serverUsageLine, so the two cannot differ in how the program is called.
std::string serverHelpText(const std::string& program) {
    return serverUsageLine(program) +
           "\n"
           "  --config PATH          the configuration file (default: config.xml in the working "
           "directory)\n"
           "  --status [ADDRESS:]PORT  serve /metrics, /status and a status page over HTTP "
           "(address 127.0.0.1 unless given)\n"
           "  --check-config         check the configuration, say what is wrong with it, and exit "
           "(status 0: usable, 2: not)\n"
           "  --log-format FORMAT    console (the default: the server's lines) or json (one "
           "object a line)\n"
           "  --match-id ID          the match id of the JSON log (default: drawn at start)\n"
           "  --help                 this text\n"
           "  --version              the server's version\n"
           "Signals: SIGINT or SIGTERM stops the server cleanly (SIGTERM after a drain when "
           "<drainSeconds> is set);\n"
           "a second one ends it at once. SIGHUP reloads the password and the token keys. "
           "SIGPIPE, SIGUSR1,\n"
           "SIGUSR2 and SIGALRM are ignored.\n";
}
