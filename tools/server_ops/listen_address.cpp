/*
 * Splits the text at its last colon into host and port, and accepts it only when the host is not
 * empty and the port parses to its end; text without a colon is a port on the default host.
 */
#include "tools/server_ops/listen_address.h"

#include <charconv>

namespace {

std::optional<std::uint16_t> parsePort(std::string_view text) {
    unsigned value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, failure] = std::from_chars(text.data(), end, value);
    // from_chars takes no sign or leading space and stops at the first character that is no digit,
    // so "80x" leaves `stop` short of `end`.
    if (text.empty() || failure != std::errc() || stop != end || value < 1 || value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<ListenAddress> parseListenAddress(std::string_view text) {
    // Searching from the back splits "[::1]:8080" into "[::1]" and "8080".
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
    if (host.empty() || !port) {
        return std::nullopt;
    }
    return ListenAddress{std::string(host), *port};
}
