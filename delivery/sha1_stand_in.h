#pragma once
// Stand-in for the foundation's SHA-1 until it lands; removed then.

#include <cstdint>

void computeDigest(const std::uint8_t* bytes, std::uint32_t byteCount, std::uint8_t* out);
bool verifyDigest(const std::uint8_t* expected, const std::uint8_t* bytes, std::uint32_t byteCount);
