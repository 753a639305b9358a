#pragma once
// Huffman codes for whole messages, built from a table of 256 byte frequencies.
//
// Both ends of a connection build their trees from the same table, never exchange a tree, so the
// build below is deterministic to the bit: leaves go in by ascending byte value, the working
// list keeps ascending weight, and among equal weights the node inserted last comes first.
// A tree always has 256 leaves, so every byte value has a code of 1 to 255 bits.

#include <array>
#include <climits>
#include <cstdint>
#include <memory>

class BitBuffer;

struct CodeTreeNode {
    std::uint8_t value = 0;    // leaves only
    std::uint32_t weight = 0;  // a leaf's frequency (0 counts as 1); an inner node's sum, wrapping
    CodeTreeNode* zeroChild = nullptr;
    CodeTreeNode* oneChild = nullptr;
    CodeTreeNode* parent = nullptr;

    bool isLeaf() const { return zeroChild == nullptr && oneChild == nullptr; }
};

// The code of one byte value: bits packed from the top bit of bits[0] onward.
struct CodeEntry {
    static constexpr int MaxBytes = 32;  // 255 bits at most
    std::array<std::uint8_t, MaxBytes> bits{};
    std::uint16_t bitCount = 0;
};

class CodeTree {
public:
    static constexpr int ByteValueCount = 256;
    static constexpr std::int64_t MaxOutputBytes = INT_MAX / 8;  // all a BitBuffer holds

    CodeTree();
    ~CodeTree();
    CodeTree(const CodeTree&) = delete;
    CodeTree& operator=(const CodeTree&) = delete;

    // Replaces any previous content with the tree of this table (ByteValueCount entries).
    void build(const std::uint32_t* frequencies);
    // Appends the codes of byteCount bytes, then pads the last byte with a proper prefix of a
    // longer code, so a decoder that reads to the end of that byte never completes a code there.
    void encode(const std::uint8_t* bytes, int byteCount, BitBuffer& output) const;
    // Appends one byte per complete code found in the first bitCount bits of bytes (which must
    // hold (bitCount + 7) / 8 bytes); an unfinished code at the end is dropped. With a 1-bit
    // code every input bit can make a byte, so the output is bounded: returns false, having
    // stopped, when the codes would make more than maxOutputBytes bytes.
    bool decode(const std::uint8_t* bytes, int bitCount, BitBuffer& output,
                std::int64_t maxOutputBytes = MaxOutputBytes) const;
    void clear();

    bool isEmpty() const { return root == nullptr; }
    const CodeEntry& codeOf(std::uint8_t value) const { return codes[value]; }

private:
    static constexpr int NodeCount = 2 * ByteValueCount - 1;

    // All 511 nodes live in one array; the links between them are the tree.
    std::unique_ptr<CodeTreeNode[]> nodes;
    CodeTreeNode* root = nullptr;
    std::array<CodeEntry, ByteValueCount> codes{};
};
