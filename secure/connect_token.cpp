/*
 * Builds and reads connect tokens at fixed byte offsets, and keeps the shared key as hex text in
 * files. Minting lays out a 528-byte plaintext, seals it into the middle of a zeroed 1024-byte
 * buffer and writes the client's fields in the clear around it. The client's reader takes those
 * clear fields without a key; the server's opener gets the sealed part and the few clear fields
 * bound to it, so both sides must build the same associated data. The functions keep no state
 * between calls, and minting, opening and key making ask sodiumReady before they use the cipher or
 * random bytes.
 */
#include "secure/connect_token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "secure/sodium_ready.h"

// These tie the header's sizes to libsodium's, so a key, nonce or tag of another length stops the
// build instead of overrunning a buffer. The sealed size is 528 + 16 = 544.
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == sizeof(SecureKey));
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == TokenNonceBytes);
static_assert(PrivateTokenBytes + crypto_aead_xchacha20poly1305_ietf_ABYTES ==
              SealedPrivateTokenBytes);

namespace {

// Private part (the plaintext that is sealed), 528 bytes:
constexpr std::size_t PrivateClientId = 0;          // u64
constexpr std::size_t PrivateTimeout = 8;           // u32
constexpr std::size_t PrivateServerCount = 12;      // u8
constexpr std::size_t PrivateServers = 13;          // 32 x (address 4, port u16)
// The server table keeps room for 32 entries whatever the count, so the offsets after it are
// fixed: 13 + 32 * 6 = 205.
constexpr std::size_t PrivateClientToServer = 205;  // 32
constexpr std::size_t PrivateServerToClient = 237;  // 32
constexpr std::size_t PrivateUserDataLength = 269;  // u16
constexpr std::size_t PrivateUserData = 271;        // 256, zero padded; then 1 zero byte

// Public token, 1024 bytes:
constexpr std::uint8_t Magic[4] = {'M', 'T', 'T', 'K'};
constexpr std::size_t PublicVersion = 4;           // u8
constexpr std::size_t PublicProtocolId = 5;        // u64
constexpr std::size_t PublicCreatedAt = 13;        // u64
constexpr std::size_t PublicExpiresAt = 21;        // u64
constexpr std::size_t PublicNonce = 29;            // 24
constexpr std::size_t PublicSealed = 53;           // 544
// From here on the fields repeat values that are also sealed, because the client cannot open the
// sealed part. It ends at 53 + 544 = 597.
constexpr std::size_t PublicTimeout = 597;         // u32
constexpr std::size_t PublicServerCount = 601;     // u8
constexpr std::size_t PublicServers = 602;         // 32 x 6
constexpr std::size_t PublicClientToServer = 794;  // 32
constexpr std::size_t PublicServerToClient = 826;  // 32; zero padding from 858

constexpr std::size_t AddressBytes = 6;

// The layout is checked at its joins: 271 + 256 + 1 = 528, 602 + 32 * 6 = 794, and 826 + 32 = 858
// fits in 1024. Changing MaxServers or MaxUserData without moving the offsets fails the build
// here.
static_assert(PrivateUserData + MaxUserData + 1 == PrivateTokenBytes);
static_assert(PublicServers + MaxServers * AddressBytes == PublicClientToServer);
static_assert(PublicServerToClient + 32 <= PublicTokenBytes);

// Writes low byte first by shifting, so the bytes do not depend on the machine. The width comes
// from the argument's type: a uint16_t 0x0102 becomes 02 01, and a wider type would spill into the
// next field.
template <typename Number>
void put(std::uint8_t* at, Number value) {
    for (std::size_t i = 0; i < sizeof(Number); ++i) {
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// The reverse of put. Number cannot be deduced from the arguments, so the caller names the field's
// width.
template <typename Number>
Number get(const std::uint8_t* at) {
    Number value = 0;
    for (std::size_t i = 0; i < sizeof(Number); ++i) {
        // Types narrower than int are promoted by the shift and the OR, so the outer cast brings
        // the result back to Number.
        value = static_cast<Number>(value | static_cast<Number>(at[i]) << (8 * i));
    }
    return value;
}

// The address's four bytes as PeerAddress holds them (network order), then the port.
void putAddress(std::uint8_t* at, const PeerAddress& address) {
    std::memcpy(at, &address.binaryAddress, 4);
    put<std::uint16_t>(at + 4, address.port);
}

PeerAddress getAddress(const std::uint8_t* at) {
    PeerAddress address;
    std::memcpy(&address.binaryAddress, at, 4);
    address.port = get<std::uint16_t>(at + 4);
    return address;
}

// Does not bound the list itself: canBeToken must have capped it at 32 entries, or the writes
// would run into the keys behind the table. Unused entries keep the zeros the buffer started with.
void putServers(std::uint8_t* at, const std::vector<PeerAddress>& servers) {
    for (std::size_t i = 0; i < servers.size(); ++i) {
        putAddress(at + i * AddressBytes, servers[i]);
    }
}

// The caller must have checked count against MaxServers first, as a larger one would read the
// bytes after the table as addresses.
std::vector<PeerAddress> getServers(const std::uint8_t* at, std::size_t count) {
    std::vector<PeerAddress> servers(count);
    for (std::size_t i = 0; i < count; ++i) {
        servers[i] = getAddress(at + i * AddressBytes);
    }
    return servers;
}

using AssociatedData = std::array<std::uint8_t, TokenAssociatedDataBytes>;

// Bytes that travel in the clear but are covered by the tag: version at 0, protocol id at 1 to 8,
// expiry at 9 to 16. Minting and opening both go through here, so a request whose expiry was
// altered fails the seal.
AssociatedData associatedData(std::uint8_t version, std::uint64_t protocolId,
                              std::uint64_t expiresAt) {
    AssociatedData data{};
    data[0] = version;
    put(data.data() + 1, protocolId);
    put(data.data() + 9, expiresAt);
    return data;
}

// Keeps the lists within their fixed tables, which the copying code relies on. The times, the
// timeout and the ids are taken as given.
bool canBeToken(const ConnectTokenData& data) {
    return !data.servers.empty() && data.servers.size() <= MaxServers &&
           data.userData.size() <= MaxUserData;
}

// Clears a buffer of key material when it goes out of scope.
template <std::size_t Size>
struct WipedBytes {
    // Starting from zero also matters when minting: it provides the padding after short user data
    // and in unused server entries.
    std::array<std::uint8_t, Size> bytes{};
    // Unlike a memset of an object about to die, sodium_memzero is not optimised away. As a
    // destructor it runs on early returns too.
    ~WipedBytes() { sodium_memzero(bytes.data(), bytes.size()); }
};

// Upper case is refused, so a key has exactly one spelling in hex.
bool isLowerHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

}  // namespace

// Works in local buffers and moves the result into token as the last step, so a failure leaves
// token empty and not half written. The same data, key and nonce give the same 1024 bytes.
bool mintTokenWithNonce(const ConnectTokenData& data, const SecureKey& sharedKey,
                        const TokenNonce& nonce, std::vector<std::uint8_t>& token) {
    token.clear();
    if (!canBeToken(data) || !sodiumReady()) {
        return false;
    }
    WipedBytes<PrivateTokenBytes> plain;
    std::uint8_t* p = plain.bytes.data();
    put(p + PrivateClientId, data.clientId);
    put(p + PrivateTimeout, data.timeoutSeconds);
    p[PrivateServerCount] = static_cast<std::uint8_t>(data.servers.size());
    putServers(p + PrivateServers, data.servers);
    std::memcpy(p + PrivateClientToServer, data.clientToServerKey.data(), 32);
    std::memcpy(p + PrivateServerToClient, data.serverToClientKey.data(), 32);
    // The cast sets the field's width. Passing the size_t itself would make put write more than
    // the two bytes reserved here.
    put(p + PrivateUserDataLength, static_cast<std::uint16_t>(data.userData.size()));
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (!data.userData.empty()) {
        std::memcpy(p + PrivateUserData, data.userData.data(), data.userData.size());
    }

    std::vector<std::uint8_t> bytes(PublicTokenBytes, 0);
    std::uint8_t* t = bytes.data();
    std::memcpy(t, Magic, sizeof Magic);
    t[PublicVersion] = TokenVersion;
    put(t + PublicProtocolId, data.protocolId);
    put(t + PublicCreatedAt, data.createdAt);
    put(t + PublicExpiresAt, data.expiresAt);
    std::memcpy(t + PublicNonce, nonce.data(), nonce.size());
    // Must use the same version, protocol id and expiry as written in the clear above, since the
    // server rebuilds these bytes from what the client sends on.
    const AssociatedData ad = associatedData(TokenVersion, data.protocolId, data.expiresAt);
    unsigned long long sealedLength = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(t + PublicSealed, &sealedLength, p,
                                                   PrivateTokenBytes, ad.data(), ad.size(), nullptr,
                                                   nonce.data(), sharedKey.data()) != 0 ||
        sealedLength != SealedPrivateTokenBytes) {
        return false;
    }
    put(t + PublicTimeout, data.timeoutSeconds);
    t[PublicServerCount] = static_cast<std::uint8_t>(data.servers.size());
    putServers(t + PublicServers, data.servers);
    std::memcpy(t + PublicClientToServer, data.clientToServerKey.data(), 32);
    std::memcpy(t + PublicServerToClient, data.serverToClientKey.data(), 32);
    token = std::move(bytes);
    return true;
}

// Draws the nonce at random and leaves the layout to mintTokenWithNonce. With 24 random bytes,
// backends sharing a key need no common counter to keep nonces apart.
std::vector<std::uint8_t> mintToken(const ConnectTokenData& data, const SecureKey& sharedKey) {
    std::vector<std::uint8_t> token;
    // Asked before the nonce is drawn, because libsodium is to be started before its random bytes
    // are used.
    if (!canBeToken(data) || !sodiumReady()) {
        return token;
    }
    TokenNonce nonce;
    randombytes_buf(nonce.data(), nonce.size());
    // The result can be ignored: on failure token stays empty, which is how this function reports
    // it.
    mintTokenWithNonce(data, sharedKey, nonce, token);
    return token;
}

// The exact size is tested before any byte is read, so the fixed offsets below stay inside the
// buffer. The sealed part is copied unopened, and the times are returned without being compared
// with a clock.
std::optional<PublicToken> readPublicToken(const std::uint8_t* data, std::size_t size) {
    if (data == nullptr || size != PublicTokenBytes ||
        std::memcmp(data, Magic, sizeof Magic) != 0 || data[PublicVersion] != TokenVersion) {
        return std::nullopt;
    }
    // The byte can say up to 255 but the table holds 32 entries; a count of 33 would read key
    // bytes as an address.
    const std::size_t count = data[PublicServerCount];
    if (count == 0 || count > MaxServers) {
        return std::nullopt;
    }
    PublicToken token;
    token.protocolId = get<std::uint64_t>(data + PublicProtocolId);
    token.createdAt = get<std::uint64_t>(data + PublicCreatedAt);
    token.expiresAt = get<std::uint64_t>(data + PublicExpiresAt);
    std::memcpy(token.nonce.data(), data + PublicNonce, token.nonce.size());
    std::memcpy(token.sealed.data(), data + PublicSealed, token.sealed.size());
    token.timeoutSeconds = get<std::uint32_t>(data + PublicTimeout);
    token.servers = getServers(data + PublicServers, count);
    std::memcpy(token.clientToServerKey.data(), data + PublicClientToServer, 32);
    std::memcpy(token.serverToClientKey.data(), data + PublicServerToClient, 32);
    return token;
}

// The switch has no default, so compilers that warn about unhandled enumerators can point out a
// new one. The last return covers values outside the enum.
const char* tokenCheckName(TokenCheck check) {
    switch (check) {
        case TokenCheck::Ok:
            return "ok";
        case TokenCheck::WrongSize:
            return "wrong size";
        case TokenCheck::WrongVersion:
            return "wrong version";
        case TokenCheck::WrongProtocol:
            return "wrong protocol id";
        case TokenCheck::Expired:
            return "expired";
        case TokenCheck::BadSeal:
            return "bad seal";
        case TokenCheck::NotForThisServer:
            return "not for this server";
    }
    return "unknown";
}

// The clear version, protocol id and expiry serve twice: they are compared first, then fed into
// the tag check, so values altered to pass the comparisons fail the seal. The plaintext stays in a
// buffer that wipes itself, and out is filled after the last check.
TokenCheck openPrivateToken(std::uint8_t version, std::uint64_t protocolId, std::uint64_t expiresAt,
                            std::span<const std::uint8_t> nonce,
                            std::span<const std::uint8_t> sealed, const SecureKey& key,
                            std::uint64_t expectedProtocol, std::uint64_t nowSeconds,
                            PeerAddress self, ConnectTokenData& out) {
    // The cipher reads 24 nonce bytes from a bare pointer, so the span's length has to be checked
    // here.
    if (nonce.size() != TokenNonceBytes || sealed.size() != SealedPrivateTokenBytes) {
        return TokenCheck::WrongSize;
    }
    if (version != TokenVersion) {
        return TokenCheck::WrongVersion;
    }
    if (protocolId != expectedProtocol) {
        return TokenCheck::WrongProtocol;
    }
    // The expiry second itself is refused: with expiresAt 1000, a clock at 999 passes and one at
    // 1000 does not.
    if (nowSeconds >= expiresAt) {
        return TokenCheck::Expired;
    }
    if (!sodiumReady()) {
        return TokenCheck::BadSeal;
    }
    WipedBytes<PrivateTokenBytes> plain;
    const AssociatedData ad = associatedData(version, protocolId, expiresAt);
    unsigned long long plainLength = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.bytes.data(), &plainLength, nullptr,
                                                   sealed.data(), sealed.size(), ad.data(),
                                                   ad.size(), nonce.data(), key.data()) != 0 ||
        plainLength != PrivateTokenBytes) {
        return TokenCheck::BadSeal;
    }
    const std::uint8_t* p = plain.bytes.data();
    // Sealed with our key, so a backend of ours wrote it; counts out of range are still refused
    // rather than trusted.
    const std::size_t count = p[PrivateServerCount];
    // Two bytes can say up to 65535; the limit of 256 keeps the copy into out.userData inside the
    // plaintext.
    const std::size_t userDataLength = get<std::uint16_t>(p + PrivateUserDataLength);
    if (count == 0 || count > MaxServers || userDataLength > MaxUserData) {
        return TokenCheck::BadSeal;
    }
    std::vector<PeerAddress> servers = getServers(p + PrivateServers, count);
    bool listed = false;
    // A genuine seal is not enough: servers that share one key still accept only tokens that list
    // them.
    for (const PeerAddress& server : servers) {
        listed = listed || server == self;
    }
    if (!listed) {
        return TokenCheck::NotForThisServer;
    }
    out.protocolId = protocolId;
    out.createdAt = 0;
    out.expiresAt = expiresAt;
    out.clientId = get<std::uint64_t>(p + PrivateClientId);
    out.timeoutSeconds = get<std::uint32_t>(p + PrivateTimeout);
    out.servers = std::move(servers);
    std::memcpy(out.clientToServerKey.data(), p + PrivateClientToServer, 32);
    std::memcpy(out.serverToClientKey.data(), p + PrivateServerToClient, 32);
    out.userData.assign(p + PrivateUserData, p + PrivateUserData + userDataLength);
    return TokenCheck::Ok;
}

std::string keyToHex(const SecureKey& key) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    // Room for all 64 digits at once, so the text is not moved while it grows, which would leave
    // copies in freed memory.
    text.reserve(2 * key.size());
    for (std::uint8_t byte : key) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// Decodes into a local array and copies it out once all the digits have passed, so key keeps its
// old value on failure.
bool keyFromHex(std::string_view text, SecureKey& key) {
    if (text.size() != 2 * key.size()) {
        return false;
    }
    SecureKey read{};
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!isLowerHexDigit(c)) {
            return false;
        }
        const int digit = c <= '9' ? c - '0' : c - 'a' + 10;
        // Two digits share a byte, high half first: for "a5" the byte becomes 0x0a, then 0x0a << 4
        // | 5 = 0xa5.
        read[i / 2] = static_cast<std::uint8_t>(read[i / 2] << 4 | digit);
    }
    key = read;
    return true;
}

// Judges the length and the newline before decoding. Decoding is the last check, so key changes
// only when this returns true.
bool readKeyFile(const std::string& path, SecureKey& key, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat status {};
    // Looks at the open descriptor and not the path, so the file checked is the file read, even if
    // the path is replaced meanwhile.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        error = path + ": not a regular file";
        return false;
    }
    // One byte more than a key file holds, to tell a longer file from a good one.
    constexpr std::size_t KeyFileBytes = 2 * sizeof(SecureKey) + 1;
    // 64 digits, a newline and one spare byte make 66. Filling the buffer shows that a file is too
    // long without reading the rest of it.
    char text[KeyFileBytes + 1];
    std::size_t length = 0;
    while (length < sizeof text) {
        // A read may return less than was asked, so the loop runs until end of file or a full
        // buffer, and repeats a call interrupted by a signal.
        const ssize_t got = ::read(fd, text + length, sizeof text - length);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            // Built before close, which may change errno.
            error = path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (got == 0) {
            break;
        }
        length += static_cast<std::size_t>(got);
    }
    ::close(fd);
    // Each refusal says what is wrong, never the file's bytes (which may be a key).
    std::string problem;
    // The order matters, as each branch relies on the lengths ruled out above it. 64 bytes without
    // a final newline are reported as a missing newline, while 63 digits and a newline come to 64
    // bytes too and are reported as too short.
    if (length == 0) {
        problem = "it is empty";
    } else if (length > KeyFileBytes) {
        problem = "it is longer than one key";
    } else if (length == KeyFileBytes - 1 && text[length - 1] != '\n') {
        problem = "it does not end in a newline";
    } else if (length < KeyFileBytes) {
        problem = "it is shorter than one key";
    } else if (text[KeyFileBytes - 1] != '\n') {
        problem = "it does not end in a newline after the 64th digit";
    } else if (!keyFromHex(std::string_view(text, KeyFileBytes - 1), key)) {
        problem = "it holds a character that is not a lower-case hex digit";
    }
    sodium_memzero(text, sizeof text);
    if (!problem.empty()) {
        error = path + ": not a key file (64 lower-case hex digits and a newline): " + problem;
        return false;
    }
    return true;
}

bool writeKeyFile(const std::string& path, const SecureKey& key, std::string& error) {
    // O_EXCL makes the test for an existing file and the creation one step, so a file or symbolic
    // link already at path gives an error.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    // The umask may only take bits away; 0600 is asked for anyway in case it added none.
    ::fchmod(fd, 0600);
    std::string text = keyToHex(key) + "\n";
    std::size_t written = 0;
    bool failed = false;
    while (written < text.size()) {
        const ssize_t put = ::write(fd, text.data() + written, text.size() - written);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        // A write of zero bytes counts as a failure, since repeating it could loop forever.
        if (put <= 0) {
            failed = true;
            break;
        }
        written += static_cast<std::size_t>(put);
    }
    sodium_memzero(text.data(), text.size());
    // Success is reported only after fsync. On failure the file is unlinked, as a partial key file
    // would be unreadable and would make the next attempt fail on O_EXCL.
    if (failed || ::fsync(fd) != 0) {
        error = path + ": " + std::strerror(errno);
        ::close(fd);
        ::unlink(path.c_str());
        return false;
    }
    // close can report a write error that did not show earlier, so its result decides too.
    if (::close(fd) != 0) {
        error = path + ": " + std::strerror(errno);
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

SecureKey makeKey() {
    SecureKey key{};
    if (sodiumReady()) {
        crypto_aead_xchacha20poly1305_ietf_keygen(key.data());
    }
    return key;
}
