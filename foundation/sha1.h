#pragma once
// SHA-1 (FIPS 180-1), the integrity digest that may travel with an envelope's data.

#include <cstdint>

class Sha1 {
public:
    static constexpr int DigestBytes = 20;

    Sha1() { begin(); }
    virtual ~Sha1() = default;

    // Restarts the digest; needed again after finish.
    void begin();
    void addBytes(const std::uint8_t* bytes, std::uint32_t length);
    // Completes the digest into result() and clears the running state.
    void finish();
    const std::uint8_t* result() const { return digest; }

private:
    void processBlock(const std::uint8_t* block);

    std::uint32_t state[5] = {};
    std::uint32_t bitCountLow = 0;
    std::uint32_t bitCountHigh = 0;
    std::uint8_t block[64] = {};
    std::uint8_t digest[DigestBytes] = {};
};

void computeDigest(const std::uint8_t* bytes, std::uint32_t byteCount,
                   std::uint8_t out[Sha1::DigestBytes]);
// True when the SHA-1 of the bytes equals expected in all 20 bytes.
bool verifyDigest(const std::uint8_t expected[Sha1::DigestBytes], const std::uint8_t* bytes,
                  std::uint32_t byteCount);
