#pragma once
// The shape of the fuzz inputs that carry more than one datagram or message: a run of records,
// each a tag byte, a length (2 bytes, low byte first) and that many bytes. A record cut short by
// the end of the input keeps the bytes that are there. What a tag means is each target's own.
// The corpus generator writes its seeds with appendRecord.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

struct FuzzRecord {
    std::uint8_t tag = 0;
    std::span<const std::uint8_t> bytes;
};

class FuzzRecordReader {
public:
    FuzzRecordReader(const std::uint8_t* data, std::size_t size) : rest(data, size) {}

    bool next(FuzzRecord& record) {
        if (rest.empty()) {
            return false;
        }
        record.tag = rest[0];
        std::size_t length = 0;
        if (rest.size() >= 3) {
            length = rest[1] | (std::size_t{rest[2]} << 8);
        }
        const std::size_t header = std::min<std::size_t>(rest.size(), 3);
        length = std::min(length, rest.size() - header);
        record.bytes = rest.subspan(header, length);
        rest = rest.subspan(header + length);
        return true;
    }

private:
    std::span<const std::uint8_t> rest;
};

inline void appendRecord(std::vector<std::uint8_t>& out, std::uint8_t tag,
                         std::span<const std::uint8_t> bytes) {
    const std::size_t length = std::min<std::size_t>(bytes.size(), 0xFFFF);
    out.push_back(tag);
    out.push_back(static_cast<std::uint8_t>(length & 0xFF));
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.insert(out.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
}

// The first bytes of a record as a little-endian number; missing bytes count as 0.
inline std::uint32_t recordNumber(std::span<const std::uint8_t> bytes) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < std::min<std::size_t>(bytes.size(), 4); ++i) {
        value |= std::uint32_t{bytes[i]} << (8 * i);
    }
    return value;
}
