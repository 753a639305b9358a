#pragma once
// The addresses an admin has banned, each until a time, and the file they are kept in: one ban
// a line, "A.B.C.D UNTIL" (UNTIL in seconds since the Unix epoch), so that a ban outlives a
// restart. The file is read at the start and on SIGHUP, and written whole (to a temporary file
// renamed over it) after every change, without the bans that have run out.
//
// Readers on any thread (the transport's datagram hook) see a whole set at once: each change
// publishes a new one, which a reader takes without waiting on a writer. Changes come from one
// thread at a time (the main loop).

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

class BanList {
public:
    // At most this many bans are kept; a ban beyond them is refused.
    static constexpr std::size_t MaxBans = 10'000;
    // By address (network order, as PeerAddress holds it): until when, in Unix seconds.
    using Bans = std::map<std::uint32_t, std::int64_t>;

    explicit BanList(std::string path) : filePath(std::move(path)) {}

    // Reads the file again: false with the reason, and the bans as they were, when it cannot be
    // read or a line is not a ban. A file that does not exist holds no bans.
    bool load(std::string& error);
    // Adds or replaces a ban and writes the file; false with the reason when it cannot be written
    // (the ban holds in the meantime) or the list is full.
    bool ban(std::uint32_t address, std::int64_t untilS, std::int64_t nowS, std::string& error);
    // False when the address was not banned; otherwise as ban.
    bool unban(std::uint32_t address, std::int64_t nowS, std::string& error);

    // Any thread.
    bool isBanned(std::uint32_t address, std::int64_t nowS) const;
    std::shared_ptr<const Bans> current() const { return bans.load(); }
    const std::string& path() const { return filePath; }

    // The file's text for these bans, those that have run out left out; and back.
    static std::string format(const Bans& bans, std::int64_t nowS);
    static std::optional<Bans> parse(const std::string& text, std::string& error);

private:
    bool store(Bans next, std::int64_t nowS, std::string& error);

    const std::string filePath;
    std::atomic<std::shared_ptr<const Bans>> bans{std::make_shared<const Bans>()};
};

// "A.B.C.D" as an address in network order; none for anything else.
std::optional<std::uint32_t> parseBanAddress(const std::string& text);
std::string banAddressText(std::uint32_t address);
