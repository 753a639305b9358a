// A received message through the Huffman decoder of the receive path, with a code tree chosen by
// the first input byte: equal weights (8-bit codes), one byte far ahead of the rest (a 1-bit
// code, so the message grows eightfold), doubling weights (codes as long as 32 bits), or the
// byte counts of the input itself. The second byte trims the bit length. The rest is the message.
// Then the same bytes are encoded and decoded again and must come back unchanged.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "foundation/bit_buffer.h"
#include "foundation/code_tree.h"
#include "foundation/compression_layer.h"

namespace {

using Frequencies = std::array<std::uint32_t, CodeTree::ByteValueCount>;

Frequencies tableOf(int kind, const std::uint8_t* bytes, std::size_t size) {
    Frequencies table{};
    switch (kind) {
        case 1:
            table[97] = 1000;
            table[98] = 500;
            table[0] = 300;
            break;
        case 2:
            for (int i = 0; i < 32; ++i) table[static_cast<std::size_t>(i)] = 1u << i;
            break;
        case 3:
            for (std::size_t i = 0; i < size; ++i) ++table[bytes[i]];
            break;
        default:
            break;
    }
    return table;
}

// The layers of the three fixed tables are built once; the input's own table on every run.
CompressionLayer& layerFor(int kind, const Frequencies& table,
                           std::unique_ptr<CompressionLayer>& fresh) {
    static CompressionLayer* fixed[3] = {};
    if (kind < 3) {
        if (fixed[kind] == nullptr) {
            fixed[kind] = new CompressionLayer;
            fixed[kind]->buildCodeTree(table.data(), true);
            fixed[kind]->buildCodeTree(table.data(), false);
        }
        return *fixed[kind];
    }
    fresh = std::make_unique<CompressionLayer>();
    fresh->buildCodeTree(table.data(), true);
    fresh->buildCodeTree(table.data(), false);
    return *fresh;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2 || size > 100000) {
        return 0;
    }
    const int kind = data[0] % 4;
    const int trimBits = data[1] % 8;
    const std::uint8_t* message = data + 2;
    const auto byteLength = static_cast<std::int32_t>(size - 2);
    const Frequencies table = tableOf(kind, message, size - 2);
    std::unique_ptr<CompressionLayer> fresh;
    CompressionLayer& layer = layerFor(kind, table, fresh);

    // As the update thread does: the message in a block of exactly its own length.
    std::int32_t length = byteLength;
    std::int32_t bitLength = byteLength * 8 - (byteLength > 0 ? trimBits : 0);
    std::unique_ptr<std::uint8_t[]> block;
    if (byteLength > 0) {
        block = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(byteLength));
        std::memcpy(block.get(), message, static_cast<std::size_t>(byteLength));
    }
    BitBuffer work(64);
    if (block != nullptr) {
        layer.decodeReceivedMessage(block, length, bitLength, work);
    }

    // Whatever is encoded decodes back to itself, padding and all.
    CodeTree tree;
    tree.build(table.data());
    BitBuffer encoded(byteLength + 1);
    tree.encode(message, byteLength, encoded);
    BitBuffer decoded(byteLength + 1);
    tree.decode(encoded.data(), encoded.bytesUsed() * 8, decoded);
    if (decoded.bytesUsed() != byteLength ||
        (byteLength > 0 &&
         std::memcmp(decoded.data(), message, static_cast<std::size_t>(byteLength)) != 0)) {
        __builtin_trap();
    }
    return 0;
}
