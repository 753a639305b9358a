#include "foundation/code_tree.h"

#include <algorithm>
#include <vector>

#include "foundation/bit_buffer.h"

namespace {

// Ascending weight; a node goes in front of every node of equal weight, so among equal weights
// the one inserted last comes first. Both ends depend on this order to get the same codes.
void insertByWeight(std::vector<CodeTreeNode*>& list, CodeTreeNode* node) {
    auto position = list.begin();
    while (position != list.end() && (*position)->weight < node->weight) {
        ++position;
    }
    list.insert(position, node);
}

}  // namespace

CodeTree::CodeTree() = default;
CodeTree::~CodeTree() = default;

void CodeTree::build(const std::uint32_t* frequencies) {
    clear();
    nodes = std::make_unique<CodeTreeNode[]>(NodeCount);

    std::vector<CodeTreeNode*> working;
    working.reserve(ByteValueCount);
    for (int value = 0; value < ByteValueCount; ++value) {
        CodeTreeNode& leaf = nodes[value];
        leaf.value = static_cast<std::uint8_t>(value);
        leaf.weight = frequencies[value] == 0 ? 1u : frequencies[value];
        insertByWeight(working, &leaf);
    }

    int nextInner = ByteValueCount;
    for (;;) {
        CodeTreeNode* zero = working.front();
        working.erase(working.begin());
        CodeTreeNode* one = working.front();
        working.erase(working.begin());

        CodeTreeNode& inner = nodes[nextInner++];
        inner.zeroChild = zero;
        inner.oneChild = one;
        inner.weight = zero->weight + one->weight;  // wraps on purpose; still a prefix code
        zero->parent = &inner;
        one->parent = &inner;
        if (working.empty()) {
            root = &inner;
            break;
        }
        insertByWeight(working, &inner);
    }
    root->parent = nullptr;

    // Climb from each leaf, then store the steps root first.
    std::array<bool, ByteValueCount> steps{};
    for (int value = 0; value < ByteValueCount; ++value) {
        int depth = 0;
        for (const CodeTreeNode* node = &nodes[value]; node->parent != nullptr;
             node = node->parent) {
            steps[depth++] = node->parent->zeroChild != node;
        }
        CodeEntry& entry = codes[value];
        entry.bitCount = static_cast<std::uint16_t>(depth);
        for (int bit = 0; bit < depth; ++bit) {
            if (steps[depth - 1 - bit]) {
                entry.bits[bit / 8] |= static_cast<std::uint8_t>(0x80u >> (bit % 8));
            }
        }
    }
}

void CodeTree::encode(const std::uint8_t* bytes, int byteCount, BitBuffer& output) const {
    if (byteCount <= 0 || root == nullptr) {
        return;
    }
    for (int index = 0; index < byteCount; ++index) {
        const CodeEntry& entry = codes[bytes[index]];
        output.writeBits(entry.bits.data(), entry.bitCount, false);
    }
    const int usedInLastByte = output.bitsUsed() % 8;
    if (usedInLastByte == 0) {
        return;
    }
    const int paddingBits = 8 - usedInLastByte;
    for (const CodeEntry& entry : codes) {
        if (entry.bitCount > paddingBits) {
            // writeBits without right alignment wants the bits below the padding cleared.
            const auto mask = static_cast<std::uint8_t>(0xFFu << (8 - paddingBits));
            const std::uint8_t padding = entry.bits[0] & mask;
            output.writeBits(&padding, paddingBits, false);
            return;
        }
    }
}

bool CodeTree::decode(const std::uint8_t* bytes, int bitCount, BitBuffer& output,
                      std::int64_t maxOutputBytes) const {
    if (bitCount <= 0 || root == nullptr) {
        return true;
    }
    maxOutputBytes = std::min(maxOutputBytes, MaxOutputBytes - output.bytesUsed());
    // Every inner node has both children, so any bit string walks the tree safely.
    const CodeTreeNode* node = root;
    std::int64_t produced = 0;
    for (int bit = 0; bit < bitCount; ++bit) {
        const bool one = (bytes[bit / 8] & (0x80u >> (bit % 8))) != 0;
        node = one ? node->oneChild : node->zeroChild;
        if (node->isLeaf()) {
            if (++produced > maxOutputBytes) {
                return false;
            }
            output.writeUint8(node->value);
            node = root;
        }
    }
    return true;
}

void CodeTree::clear() {
    nodes.reset();
    root = nullptr;
    codes = {};
}
