// Prints what a secure packet costs: nanoseconds per seal and per open of a payload, in real
// (CPU) time on one thread, for a small and a large game datagram. Figures only; nothing here
// passes or fails.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "secure/secure_packets.h"
#include "secure/sodium_ready.h"

namespace {

// Times sealing and opening apart from each other, one payload size at a time, and prints the mean
// cost of a call. main starts libsodium, settles the number of rounds and runs each size with it.
// The two loops share the key, the protocol id and the packet buffer: sealing leaves its last
// packet there, and the open loop opens that one packet again and again, so it must come second.
double nanosecondsSince(std::chrono::steady_clock::time_point start, int rounds) {
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
               .count() /
           rounds;
}

void benchmarkPayload(std::size_t bodyBytes, int rounds) {
    SecureKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 3);
    std::vector<std::uint8_t> body(bodyBytes, 0x5A);
    std::vector<std::uint8_t> packet(bodyBytes + PacketOverheadBytes);
    std::vector<std::uint8_t> opened(bodyBytes);
    const std::uint64_t protocolId = 0x0123456789ABCDEFull;

    std::size_t written = 0;
    auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < rounds; ++round) {
        written += sealPacket(PacketKind::Payload, static_cast<std::uint64_t>(round), body, key,
                              protocolId, packet);
    }
    const double sealNs = nanosecondsSince(start, rounds);

    int openedCount = 0;
    OpenedPacket out;
    start = std::chrono::steady_clock::now();
    for (int round = 0; round < rounds; ++round) {
        openedCount += openPacket(packet, key, protocolId, opened, out) == PacketCheck::Ok;
    }
    const double openNs = nanosecondsSince(start, rounds);

    // The figures count only if the work was done: 1000 rounds with a packet of n bytes must add
    // up to 1000 * n bytes written and 1000 packets opened. Anything else ends the program before
    // a line is printed.
    if (written != static_cast<std::size_t>(rounds) * packet.size() || openedCount != rounds) {
        std::fprintf(stderr, "a packet did not seal or open\n");
        std::exit(1);
    }
    std::printf("payload of %4zu bytes (%4zu on the wire): %7.1f ns per seal, %7.1f ns per open\n",
                bodyBytes, packet.size(), sealNs, openNs);
}

}  // namespace

int main(int argc, char** argv) {
    if (!sodiumReady()) {
        std::fprintf(stderr, "libsodium cannot start\n");
        return 1;
    }
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 200000;
    // atoi gives 0 for text that is no number, so such text ends here too. The count must be
    // positive because nanosecondsSince divides by it.
    if (rounds <= 0) {
        std::fprintf(stderr, "usage: secure_packet_benchmark [ROUNDS]\n");
        return 2;
    }
    for (const std::size_t bodyBytes : {std::size_t{100}, std::size_t{500}}) {
        benchmarkPayload(bodyBytes, rounds);
    }
    return 0;
}
