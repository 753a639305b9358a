/*
 * Converts between ban file text and an address map, and keeps a snapshot of that map in memory
 * beside the file. A change copies the current snapshot, edits the copy and hands it to store,
 * which publishes it before rewriting the file. load goes the other way and publishes only once
 * the whole text has parsed. Lookups compare an entry's end time with the caller's clock, so an
 * expired entry can stay in memory without effect.
 */
#include "server/operations/ban_list.h"

#include <arpa/inet.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "tools/command_line/option_parser.h"

namespace {

// A ban file larger than this is not one this server wrote.
constexpr std::size_t MaxFileBytes = 1 << 20;

}  // namespace

std::optional<std::uint32_t> parseBanAddress(const std::string& text) {
    in_addr address{};
    if (text.size() > 15 || ::inet_pton(AF_INET, text.c_str(), &address) != 1) {
        return std::nullopt;
    }
    return address.s_addr;
}

std::string banAddressText(std::uint32_t address) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr binary{};
    binary.s_addr = address;
    ::inet_ntop(AF_INET, &binary, text, sizeof text);
    return text;
}

std::string BanList::format(const Bans& bans, std::int64_t nowS) {
    std::string text;
    for (const auto& [address, untilS] : bans) {
        // An end time equal to nowS counts as run out, as in isBanned and in the pruning that ban
        // does.
        if (untilS > nowS) {
            text += banAddressText(address) + " " + std::to_string(untilS) + "\n";
        }
    }
    return text;
}

std::optional<BanList::Bans> BanList::parse(const std::string& text, std::string& error) {
    Bans bans;
    std::istringstream lines(text);
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
        ++number;
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const std::size_t space = line.find(' ');
        std::int64_t untilS = 0;
        const auto address =
            space == std::string::npos ? std::nullopt : parseBanAddress(line.substr(0, space));
        if (!address || !readNumber<std::int64_t>(std::string_view(line).substr(space + 1), 0,
                                                  INT64_MAX, untilS)) {
            error = "line " + std::to_string(number) + " is not \"A.B.C.D UNTIL\"";
            return std::nullopt;
        }
        // A repeated address replaces its earlier entry, so it is still accepted at the limit and
        // the last line wins.
        if (bans.size() >= MaxBans && bans.count(*address) == 0) {
            error = "more than " + std::to_string(MaxBans) + " bans";
            return std::nullopt;
        }
        bans[*address] = untilS;
    }
    return bans;
}

bool BanList::load(std::string& error) {
    std::ifstream file(filePath, std::ios::binary);
    if (!file) {
        if (std::ifstream(filePath).good()) {
            error = "cannot read " + filePath;
            return false;
        }
        bans.store(std::make_shared<const Bans>());  // none yet
        return true;
    }
    // One byte over the limit is enough to tell an oversized file without reading all of it. A
    // full list stays well below: 10,000 lines of at most 15 + 1 + 19 + 1 = 36 bytes make 360,000.
    std::string text(MaxFileBytes + 1, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(file.gcount()));
    if (text.size() > MaxFileBytes) {
        error = filePath + " is larger than " + std::to_string(MaxFileBytes) + " bytes";
        return false;
    }
    std::string reason;
    auto parsed = parse(text, reason);
    if (!parsed) {
        error = filePath + ": " + reason;
        return false;
    }
    bans.store(std::make_shared<const Bans>(std::move(*parsed)));
    return true;
}

bool BanList::ban(std::uint32_t address, std::int64_t untilS, std::int64_t nowS,
                  std::string& error) {
    Bans next = *bans.load();
    // Pruning comes before the size check, so expired bans don't use up room that a new one needs.
    std::erase_if(next, [nowS](const auto& entry) { return entry.second <= nowS; });
    if (next.size() >= MaxBans && next.count(address) == 0) {
        error = "the ban list is full (" + std::to_string(MaxBans) + " bans)";
        return false;
    }
    next[address] = untilS;
    return store(std::move(next), nowS, error);
}

bool BanList::unban(std::uint32_t address, std::int64_t nowS, std::string& error) {
    Bans next = *bans.load();
    if (next.erase(address) == 0) {
        error = banAddressText(address) + " is not banned";
        return false;
    }
    return store(std::move(next), nowS, error);
}

bool BanList::isBanned(std::uint32_t address, std::int64_t nowS) const {
    // Holding this pointer keeps the map alive through the lookup, even if a writer publishes
    // another one meanwhile.
    const auto set = bans.load();
    const auto found = set->find(address);
    return found != set->end() && found->second > nowS;
}

bool BanList::store(Bans next, std::int64_t nowS, std::string& error) {
    const std::string text = format(next, nowS);
    // The text was formatted above because this moves the map away. Publishing first means a
    // change applies even when the write below fails and false is returned.
    bans.store(std::make_shared<const Bans>(std::move(next)));
    const std::string temporary = filePath + ".new";
    {
        // The inner block closes the stream before the rename, and the flush brings write errors
        // out in time for the check.
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file << text;
        file.flush();
        if (!file) {
            error = "cannot write " + temporary;
            return false;
        }
    }
    if (std::rename(temporary.c_str(), filePath.c_str()) != 0) {
        error = "cannot rename " + temporary + " to " + filePath;
        return false;
    }
    return true;
}
