/*
 * Splits a listen address at its last colon, or takes the whole text as a port when it has none,
 * and gives nothing when a part is unusable.
 */
#include "server/configuration/listen_address.h"

#include "tools/command_line/option_parser.h"

namespace {

std::optional<std::uint16_t> parsePort(std::string_view text) {
    std::uint16_t port = 0;
    if (!readNumber<std::uint16_t>(text, 1, 65535, port)) {
        return std::nullopt;
    }
    return port;
}

}  // namespace

std::optional<ListenAddress> parseListenAddress(std::string_view text) {
    // The last colon, because an IPv6 host has colons of its own: "[::1]:8080" splits into "[::1]"
    // and "8080".
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        const auto port = parsePort(text);
        if (!port) {
            return std::nullopt;
        }
        return ListenAddress{DefaultListenHost, *port};
    }
    std::string_view host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    const auto port = parsePort(text.substr(colon + 1));
    // ":8080" ends here, as does "[]:8080" once its brackets are off: the default host is only for
    // text without a colon.
    if (host.empty() || !port) {
        return std::nullopt;
    }
    return ListenAddress{std::string(host), *port};
}
