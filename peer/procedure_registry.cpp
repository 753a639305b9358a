/*
 * Packs a call to a named procedure into a bit-level message and, at the receiving end, unpacks
 * it, looks the name up and runs what is registered there. writeRemoteCall and handleRemoteCall
 * must mirror each other field by field, since nothing in the message marks where a field starts.
 * Both registration and sending upper-case the name, so the map lookup can be an exact match. The
 * map is shared between threads under lock_, which is released before a procedure runs.
 */
#include "peer/procedure_registry.h"

#include <cctype>
#include <cstring>
#include <memory>

#include "foundation/bit_buffer.h"

namespace {

// Five bits hold 0 to 31, enough for 26 letters. Writer and reader share this width, so changing
// it breaks calls between peers built with different values.
constexpr int NameLetterBits = 5;

// False when the name is null or empty, or too long to ever be called.
bool upperCaseName(const char* name, std::string& out) {
    if (name == nullptr || name[0] == '\0') {
        return false;
    }
    const std::size_t length = std::strlen(name);
    if (length > static_cast<std::size_t>(kMaxProcedureNameLength)) {
        return false;
    }
    out.resize(length);
    for (std::size_t index = 0; index < length; ++index) {
        // toupper is undefined for negative values other than EOF, which a plain char above 127
        // can be, hence the cast to unsigned char first.
        out[index] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[index])));
    }
    return true;
}

}  // namespace

bool writeRemoteCall(BitBuffer& message, const char* name, const std::uint8_t* arguments,
                     std::int32_t bitLength, bool rightAligned) {
    if (name == nullptr) {
        return false;
    }
    const std::size_t nameLength = std::strlen(name);
    if (nameLength > static_cast<std::size_t>(kMaxProcedureNameLength)) {
        return false;
    }
    message.writeUint8(MessageId::RemoteCall);
    message.writeCompressed8(static_cast<std::uint32_t>(nameLength));
    for (std::size_t index = 0; index < nameLength; ++index) {
        const int letter = std::toupper(static_cast<unsigned char>(name[index]));
        if (letter < 'A' || letter > 'Z') {
            return false;
        }
        // For example 'c' becomes 'C', then code 2, sent as the low five bits 00010.
        const auto code = static_cast<std::uint8_t>(letter - 'A');
        message.writeBits(&code, NameLetterBits, true);
    }
    const std::int32_t argumentBits = arguments != nullptr ? bitLength : 0;
    // Written even when it is 0, because the reader expects a count in every call.
    message.writeCompressed32(static_cast<std::uint32_t>(argumentBits));
    if (argumentBits > 0) {
        message.writeBits(arguments, argumentBits, rightAligned);
    }
    return true;
}

void ProcedureRegistry::registerProcedure(const char* name, RemoteProcedure procedure) {
    std::string key;
    if (procedure == nullptr || !upperCaseName(name, key)) {
        return;
    }
    const std::lock_guard guard(lock_);
    entries_.emplace(std::move(key), procedure);  // keeps an earlier entry of the same name
}

void ProcedureRegistry::unregisterProcedure(const char* name) {
    std::string key;
    if (!upperCaseName(name, key)) {
        return;
    }
    const std::lock_guard guard(lock_);
    // A call that has already copied the pointer in find may still run the procedure after this
    // returns.
    entries_.erase(key);
}

void ProcedureRegistry::clear() {
    const std::lock_guard guard(lock_);
    entries_.clear();
}

RemoteProcedure ProcedureRegistry::find(const std::string& upperCaseName) const {
    const std::lock_guard guard(lock_);
    const auto entry = entries_.find(upperCaseName);
    return entry == entries_.end() ? nullptr : entry->second;
}

bool ProcedureRegistry::handleRemoteCall(const std::uint8_t* bytes, std::int32_t byteLength,
                                         PeerAddress caller) const {
    if (bytes == nullptr || byteLength <= 0) {
        return false;
    }
    BitBuffer message(bytes, byteLength, false);
    std::uint8_t id = 0;
    std::uint8_t nameLength = 0;
    if (!message.readUint8(id) || id != MessageId::RemoteCall ||
        !message.readCompressed8(nameLength)) {
        return false;
    }
    std::string name(nameLength, '\0');
    for (char& letter : name) {
        std::uint8_t code = 0;
        if (!message.readBits(&code, NameLetterBits, true)) {
            return false;
        }
        letter = static_cast<char>('A' + code);
    }
    std::uint32_t argumentBits = 0;
    if (!message.readCompressed32(argumentBits)) {
        return false;
    }
    // Looked up before the arguments are copied, so an unknown name costs no allocation for them.
    const RemoteProcedure procedure = find(name);
    if (procedure == nullptr) {
        return false;
    }
    if (argumentBits == 0) {
        procedure(nullptr, 0, caller);
        return true;
    }
    // The count is hostile: it must fit the bits that are really there (and be positive as the
    // signed count the procedure receives).
    if (argumentBits > static_cast<std::uint32_t>(message.unreadBits())) {
        return false;
    }
    const auto bitCount = static_cast<std::int32_t>(argumentBits);
    // Rounds up to whole bytes: 13 bits need (13 + 7) / 8 = 2. The copy is needed because the
    // arguments can start in the middle of a byte of the message.
    auto arguments = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(bitCount + 7) / 8);
    if (!message.readBits(arguments.get(), bitCount, false)) {
        return false;
    }
    // The buffer is freed when this function returns, so a procedure that wants to keep its
    // arguments must copy them.
    procedure(arguments.get(), bitCount, caller);
    return true;
}
