// Connect tokens: minting and opening agree on every field, each refusal comes for its own
// reason and in the order the server pays least for, and key files hold exactly one key.

#include "secure/connect_token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The eight bytes all differ, so the layout test can tell the byte order: little-endian puts 0x88
// first and 0x11 last.
constexpr std::uint64_t Protocol = 0x1122334455667788ull;
// The tests' fixed clock, in unix seconds. No test reads the real time, so the expiry limits can
// be met to the second.
constexpr std::uint64_t Now = 1'700'000'000;

// Consecutive bytes differ by 7 modulo 256, so no byte repeats within a key, and two keys with
// different first bytes differ at every index. With first = 200, byte 8 is 200 + 56 = 256, which
// the cast wraps to 0.
SecureKey patternKey(std::uint8_t first) {
    SecureKey key;
    for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<std::uint8_t>(first + 7 * i);
    }
    return key;
}

PeerAddress server(std::size_t index) {
    // 10.0.x.y in network order: the first octet in the lowest byte.
    const std::uint32_t octets[4] = {10, 0, static_cast<std::uint32_t>(index >> 8) + 1,
                                     static_cast<std::uint32_t>(index & 255)};
    return PeerAddress{octets[0] | octets[1] << 8 | octets[2] << 16 | octets[3] << 24,
                       static_cast<std::uint16_t>(40000 + index)};
}

// Builds data of the asked shape without checking limits, so the refusal tests can ask for 0 or 33
// servers. The two session keys differ in every byte, so a mix-up between the directions would
// show.
ConnectTokenData sampleData(std::size_t serverCount, std::size_t userDataBytes) {
    ConnectTokenData data;
    data.protocolId = Protocol;
    data.createdAt = Now;
    data.expiresAt = Now + 300;
    data.timeoutSeconds = 10;
    for (std::size_t i = 0; i < serverCount; ++i) {
        data.servers.push_back(server(i));
    }
    data.clientId = 0xC0FFEE0000000042ull;
    data.clientToServerKey = patternKey(1);
    data.serverToClientKey = patternKey(100);
    for (std::size_t i = 0; i < userDataBytes; ++i) {
        // The values count down from 255 and wrap: byte 255 is 0 and byte 256, used only by the
        // oversized case, is 255 again.
        data.userData.push_back(static_cast<std::uint8_t>(255 - i));
    }
    return data;
}

// Initialised before the tests run and used as the default key of open and by mintFixed, so the
// two agree unless a test passes another key.
const SecureKey SharedKey = patternKey(200);
// Holds 0xA0, 0xA1 and so on up to 0xA0 + 23, so the layout test can recognise both ends of the
// nonce by value. Being fixed, it makes a minted token repeatable byte for byte.
const TokenNonce FixedNonce = [] {
    TokenNonce nonce;
    for (std::size_t i = 0; i < nonce.size(); ++i) {
        nonce[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    return nonce;
}();

// The fields of a connection request, taken from a minted token as a client would copy them.
struct RequestFields {
    std::uint8_t version = 0;
    std::uint64_t protocolId = 0;
    std::uint64_t expiresAt = 0;
    // The nonce and the sealed part are vectors, not fixed arrays, so that a test can make them
    // too short, too long or empty.
    std::vector<std::uint8_t> nonce;
    std::vector<std::uint8_t> sealed;
};

// An unreadable token fails the test through EXPECT, which does not stop it, so the function still
// returns. The fields then keep their zero and empty defaults, which openPrivateToken refuses.
RequestFields requestFrom(const std::vector<std::uint8_t>& token) {
    const std::optional<PublicToken> read = readPublicToken(token.data(), token.size());
    EXPECT_TRUE(read.has_value());
    RequestFields fields;
    if (read) {
        // The version is taken straight from its byte in the token, at offset 4, behind the four
        // bytes of magic.
        fields.version = token[4];
        fields.protocolId = read->protocolId;
        fields.expiresAt = read->expiresAt;
        fields.nonce.assign(read->nonce.begin(), read->nonce.end());
        fields.sealed.assign(read->sealed.begin(), read->sealed.end());
    }
    return fields;
}

// The defaults describe a request that should succeed: the first listed server, the minting key,
// and a time 300 seconds before the expiry. A test overrides only what it is about. The protocol
// the server expects is always the constant, while the one in fields is what the client claims.
TokenCheck open(const RequestFields& fields, ConnectTokenData& out, PeerAddress self = server(0),
                const SecureKey& key = SharedKey, std::uint64_t now = Now) {
    return openPrivateToken(fields.version, fields.protocolId, fields.expiresAt, fields.nonce,
                            fields.sealed, key, Protocol, now, self, out);
}

// Every call uses the same key and nonce, so equal data gives equal tokens. Tests that look at
// fixed offsets or compare whole tokens need that.
std::vector<std::uint8_t> mintFixed(const ConnectTokenData& data) {
    std::vector<std::uint8_t> token;
    EXPECT_TRUE(mintTokenWithNonce(data, SharedKey, FixedNonce, token));
    return token;
}

// Compares what opening recovered with what was minted, field by field, except createdAt, which
// must come back as 0 even though the minted data had a value.
void expectSameData(const ConnectTokenData& opened, const ConnectTokenData& minted) {
    EXPECT_EQ(opened.protocolId, minted.protocolId);
    EXPECT_EQ(opened.expiresAt, minted.expiresAt);
    EXPECT_EQ(opened.createdAt, 0u);  // a request does not carry it
    EXPECT_EQ(opened.timeoutSeconds, minted.timeoutSeconds);
    EXPECT_EQ(opened.servers, minted.servers);
    EXPECT_EQ(opened.clientId, minted.clientId);
    EXPECT_EQ(opened.clientToServerKey, minted.clientToServerKey);
    EXPECT_EQ(opened.serverToClientKey, minted.serverToClientKey);
    EXPECT_EQ(opened.userData, minted.userData);
}

}  // namespace

TEST(ConnectToken, mintedTokenOpensWithEveryFieldForEachShape) {
    // The four corners of the allowed range, 1 to 32 servers and 0 to 256 bytes of user data, and
    // one shape in between.
    const struct {
        std::size_t servers;
        std::size_t userData;
    } shapes[] = {{1, 0}, {1, 256}, {32, 0}, {32, 256}, {3, 17}};
    for (const auto& shape : shapes) {
        SCOPED_TRACE(testing::Message()
                     << shape.servers << " servers, " << shape.userData << " bytes of user data");
        const ConnectTokenData data = sampleData(shape.servers, shape.userData);
        // This form picks its own nonce, so the round trip is also checked with a nonce the test
        // does not know.
        const std::vector<std::uint8_t> token = mintToken(data, SharedKey);
        ASSERT_EQ(token.size(), PublicTokenBytes);

        const std::optional<PublicToken> read = readPublicToken(token.data(), token.size());
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->protocolId, data.protocolId);
        EXPECT_EQ(read->createdAt, data.createdAt);
        EXPECT_EQ(read->expiresAt, data.expiresAt);
        EXPECT_EQ(read->timeoutSeconds, data.timeoutSeconds);
        EXPECT_EQ(read->servers, data.servers);
        EXPECT_EQ(read->clientToServerKey, data.clientToServerKey);
        EXPECT_EQ(read->serverToClientKey, data.serverToClientKey);

        // Every server in the list may open it, the last one as well as the first.
        for (const std::size_t self : {std::size_t{0}, shape.servers - 1}) {
            // A fresh object for each server, so that values left from the first opening cannot
            // make the second one pass. With a single server both rounds use index 0.
            ConnectTokenData opened;
            ASSERT_EQ(open(requestFrom(token), opened, server(self)), TokenCheck::Ok);
            expectSameData(opened, data);
        }
    }
}

// Pins the byte offsets, since minting and reading could agree with each other and still both
// stray from the format. Two servers leave unused slots to look at.
TEST(ConnectToken, layoutPutsEachPublicFieldWhereTheFormatSays) {
    const ConnectTokenData data = sampleData(2, 5);
    const std::vector<std::uint8_t> token = mintFixed(data);
    ASSERT_EQ(token.size(), 1024u);
    EXPECT_EQ(std::string(token.begin(), token.begin() + 4), "MTTK");
    EXPECT_EQ(token[4], 1);
    EXPECT_EQ(token[5], 0x88);  // protocol id, little-endian
    EXPECT_EQ(token[12], 0x11);
    EXPECT_EQ(token[29], 0xA0);  // the nonce
    // The nonce is 24 bytes long, from 29 to 52, so its last byte is 0xA0 + 23.
    EXPECT_EQ(token[52], 0xA0 + 23);
    EXPECT_EQ(token[597], 10);  // time-out
    EXPECT_EQ(token[601], 2);   // server count
    EXPECT_EQ(token[602], 10);  // 10.0.1.0 in order, then port 40000 little-endian
    EXPECT_EQ(token[603], 0);
    EXPECT_EQ(token[604], 1);
    EXPECT_EQ(token[605], 0);
    // 40000 is 156 * 256 + 64, so the low byte 64 comes first and 156 follows.
    EXPECT_EQ(token[606], 40000 & 255);
    EXPECT_EQ(token[607], 40000 >> 8);
    // A slot takes 6 bytes, four of address and two of port. Two servers fill 602 to 613, so 614
    // starts the third slot; 32 slots take 192 bytes and end just before the first key at 794.
    EXPECT_EQ(token[614], 0);  // the unused server slots are zero
    EXPECT_EQ(token[794], data.clientToServerKey[0]);
    EXPECT_EQ(token[826], data.serverToClientKey[0]);
    // The second key ends at 826 + 32 = 858. The remaining 166 bytes must be zero for equal input
    // to give equal tokens.
    for (std::size_t i = 858; i < token.size(); ++i) {
        ASSERT_EQ(token[i], 0) << "padding byte " << i;
    }
    // The same data and nonce seal to the same bytes; another nonce to others.
    EXPECT_EQ(mintFixed(data), token);
    EXPECT_NE(mintToken(data, SharedKey), token);
}

// Each case lies one step outside a limit. Both ways of minting must refuse it: one reports it
// with an empty vector, the other with false.
TEST(ConnectToken, mintRefusesDataThatCannotBeAToken) {
    const struct {
        const char* what;
        std::size_t servers;
        std::size_t userData;
    } cases[] = {{"no server", 0, 0}, {"33 servers", 33, 0}, {"257 bytes of user data", 1, 257}};
    for (const auto& refused : cases) {
        SCOPED_TRACE(refused.what);
        const ConnectTokenData data = sampleData(refused.servers, refused.userData);
        EXPECT_TRUE(mintToken(data, SharedKey).empty());
        // Starts with three bytes in it, so the check below proves that a refusal empties the
        // output and does not merely leave it alone.
        std::vector<std::uint8_t> token(3, 1);
        EXPECT_FALSE(mintTokenWithNonce(data, SharedKey, FixedNonce, token));
        EXPECT_TRUE(token.empty());
    }
}

TEST(ConnectToken, readPublicTokenRefusesWrongSizeMagicVersionAndServerCount) {
    const std::vector<std::uint8_t> good = mintFixed(sampleData(1, 0));
    ASSERT_TRUE(readPublicToken(good.data(), good.size()).has_value());
    EXPECT_FALSE(readPublicToken(nullptr, 0).has_value());
    // The buffer still holds all the bytes; only the stated size is one short, so the refusal must
    // come from the size.
    EXPECT_FALSE(readPublicToken(good.data(), good.size() - 1).has_value());
    std::vector<std::uint8_t> longer = good;
    longer.push_back(0);
    EXPECT_FALSE(readPublicToken(longer.data(), longer.size()).has_value());
    // Each case changes one byte of a token known to be readable: offsets 0 to 3 are the magic, 4
    // the version and 601 the server count. The lower-case 'k' shows that the magic is compared
    // with regard to case.
    const struct {
        const char* what;
        std::size_t at;
        std::uint8_t value;
    } cases[] = {{"magic", 0, 'X'},        {"magic's end", 3, 'k'}, {"version 0", 4, 0},
                 {"version 2", 4, 2},      {"no server", 601, 0},   {"33 servers", 601, 33},
                 {"255 servers", 601, 255}};
    for (const auto& refused : cases) {
        SCOPED_TRACE(refused.what);
        std::vector<std::uint8_t> bad = good;
        bad[refused.at] = refused.value;
        EXPECT_FALSE(readPublicToken(bad.data(), bad.size()).has_value());
    }
}

// Changes one good request at a time and expects the exact reason. The "wins over" cases break two
// things at once and so fix the order of the checks: size, version, protocol, expiry, then the
// seal.
TEST(ConnectToken, eachRefusalComesForItsOwnReason) {
    const std::vector<std::uint8_t> token = mintFixed(sampleData(4, 30));
    const RequestFields good = requestFrom(token);
    ConnectTokenData untouched;
    // A marker that differs from the client id in the token. If a refused opening wrote to out,
    // the 99 would be gone.
    untouched.clientId = 99;

    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas capture nothing; Now is a
        // constant they can use without a capture.
        void (*change)(RequestFields&);
        TokenCheck expected;
    };
    const Case cases[] = {
        {"short nonce", [](RequestFields& f) { f.nonce.pop_back(); }, TokenCheck::WrongSize},
        {"long sealed part", [](RequestFields& f) { f.sealed.push_back(0); },
         TokenCheck::WrongSize},
        {"empty sealed part", [](RequestFields& f) { f.sealed.clear(); }, TokenCheck::WrongSize},
        {"version 2", [](RequestFields& f) { f.version = 2; }, TokenCheck::WrongVersion},
        {"version 0", [](RequestFields& f) { f.version = 0; }, TokenCheck::WrongVersion},
        {"other protocol", [](RequestFields& f) { f.protocolId ^= 1; }, TokenCheck::WrongProtocol},
        {"expiry moved later", [](RequestFields& f) { f.expiresAt += 1; }, TokenCheck::BadSeal},
        {"expiry moved earlier", [](RequestFields& f) { f.expiresAt -= 1; }, TokenCheck::BadSeal},
        {"expiry in the past", [](RequestFields& f) { f.expiresAt = Now - 1; },
         TokenCheck::Expired},
        {"expiring this second", [](RequestFields& f) { f.expiresAt = Now; }, TokenCheck::Expired},
        {"other nonce", [](RequestFields& f) { f.nonce[5] ^= 0x40; }, TokenCheck::BadSeal},
        {"size wins over version", [](RequestFields& f) { f.nonce.clear(), f.version = 9; },
         TokenCheck::WrongSize},
        {"version wins over protocol", [](RequestFields& f) { f.version = 9, f.protocolId = 0; },
         TokenCheck::WrongVersion},
        {"protocol wins over expiry", [](RequestFields& f) { f.protocolId = 0, f.expiresAt = 0; },
         TokenCheck::WrongProtocol},
        {"expiry wins over the seal", [](RequestFields& f) { f.expiresAt = 0, f.sealed[0] ^= 1; },
         TokenCheck::Expired},
    };
    for (const Case& refused : cases) {
        SCOPED_TRACE(refused.what);
        // Works on a copy, so one case's change does not carry over into the next.
        RequestFields fields = good;
        refused.change(fields);
        ConnectTokenData out = untouched;
        EXPECT_EQ(open(fields, out), refused.expected);
        EXPECT_EQ(out.clientId, 99u) << "out is left alone on a refusal";
    }

    ConnectTokenData out = untouched;
    EXPECT_EQ(open(good, out, server(0), patternKey(201)), TokenCheck::BadSeal) << "wrong key";
    // The token lists servers 0 to 3, so index 4 is the first address outside the list. The seal
    // is good here, and the refusal comes from the list inside it.
    EXPECT_EQ(open(good, out, server(4)), TokenCheck::NotForThisServer);
    PeerAddress otherPort = server(1);
    otherPort.port = static_cast<std::uint16_t>(otherPort.port + 1);
    EXPECT_EQ(open(good, out, otherPort), TokenCheck::NotForThisServer);
    EXPECT_EQ(out.clientId, 99u);
    // The token expires at Now + 300, so this is the last second in which it opens. It comes after
    // the check of the marker because a success fills out.
    EXPECT_EQ(open(good, out, server(3), SharedKey, Now + 299), TokenCheck::Ok);
}

TEST(ConnectToken, aFlippedBitAnywhereInTheSealOrItsAssociatedDataIsRefused) {
    const std::vector<std::uint8_t> token = mintFixed(sampleData(2, 256));
    const RequestFields good = requestFrom(token);
    ConnectTokenData out;
    for (std::size_t i = 0; i < good.sealed.size(); ++i) {
        // The lowest and the highest bit of each byte, which covers every sealed byte without
        // trying all eight bits.
        for (const std::uint8_t bit : {std::uint8_t{0x01}, std::uint8_t{0x80}}) {
            RequestFields fields = good;
            fields.sealed[i] ^= bit;
            ASSERT_EQ(open(fields, out), TokenCheck::BadSeal) << "sealed byte " << i;
        }
    }
    for (std::size_t i = 0; i < good.nonce.size(); ++i) {
        RequestFields fields = good;
        fields.nonce[i] ^= 0x01;
        ASSERT_EQ(open(fields, out), TokenCheck::BadSeal) << "nonce byte " << i;
    }
    // The associated data: the version and the protocol id are checked before the seal, and the
    // expiry where it lies in the past; any other change to it breaks the seal.
    for (int bit = 0; bit < 64; ++bit) {
        RequestFields fields = good;
        fields.protocolId ^= std::uint64_t{1} << bit;
        ASSERT_EQ(open(fields, out), TokenCheck::WrongProtocol) << "protocol bit " << bit;
        fields = good;
        fields.expiresAt ^= std::uint64_t{1} << bit;
        // Flipping a bit may move the expiry either way. It is Now + 300: bit 0 is set to give Now
        // + 301, still in the future, so the seal refuses it; clearing bit 9 takes off 512 and
        // gives Now - 212, which counts as expired before the seal is tried.
        const TokenCheck expected =
            fields.expiresAt <= Now ? TokenCheck::Expired : TokenCheck::BadSeal;
        ASSERT_EQ(open(fields, out), expected) << "expiry bit " << bit;
    }
    for (int bit = 0; bit < 8; ++bit) {
        RequestFields fields = good;
        // The valid version is 1, so each flip gives a wrong one: bit 0 gives 0, bit 1 gives 3.
        // The arithmetic is done in int, hence the cast back to a byte.
        fields.version = static_cast<std::uint8_t>(fields.version ^ (1 << bit));
        ASSERT_EQ(open(fields, out), TokenCheck::WrongVersion) << "version bit " << bit;
    }
}

TEST(ConnectToken, theServerTrustsOnlyThePrivatePart) {
    // A client that rewrites the public list, keys or time-out changes nothing a server uses.
    const ConnectTokenData data = sampleData(1, 8);
    std::vector<std::uint8_t> token = mintFixed(data);
    // Offsets 597 to 857 hold the public time-out, server count, server list and both keys. The
    // fields a request copies lie before them and stay as minted.
    for (std::size_t i = 597; i < 858; ++i) {
        token[i] = static_cast<std::uint8_t>(token[i] ^ 0x5A);
    }
    // The rewritten count would be 1 ^ 0x5A = 91, which readPublicToken refuses before anything
    // could be opened. Putting 1 back keeps the token readable while the rest stays changed.
    token[601] = 1;
    const RequestFields fields = requestFrom(token);
    ConnectTokenData opened;
    ASSERT_EQ(open(fields, opened), TokenCheck::Ok);
    expectSameData(opened, data);
}

// --- Key files ---

class KeyFile : public testing::Test {
protected:
    // Runs before each test. The process id in the name keeps test processes running at the same
    // time out of each other's folders.
    void SetUp() override {
        folder_ = std::filesystem::temp_directory_path() /
                  ("connect_token_test_" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder_);
    }
    // Removes the folder with all it holds after each test, so a key file left by one cannot trip
    // the refusal to overwrite in another.
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::string path(const std::string& name) const { return (folder_ / name).string(); }

    std::string write(const std::string& name, const std::string& bytes) const {
        // The stream is a temporary that ends with this statement, so the bytes are flushed and
        // the file closed before the caller reads it. Binary mode keeps CR LF and zero bytes as
        // given.
        std::ofstream(path(name), std::ios::binary) << bytes;
        return path(name);
    }

    std::filesystem::path folder_;
};

TEST_F(KeyFile, aWrittenKeyReadsBackAndOnlyItsOwnerMayReadIt) {
    const SecureKey key = makeKey();
    // Two fresh keys must differ from all zeros and from each other, which catches a generator
    // that fills in nothing or repeats itself.
    EXPECT_NE(key, SecureKey{});
    EXPECT_NE(makeKey(), key);
    std::string error;
    ASSERT_TRUE(writeKeyFile(path("key"), key, error)) << error;
    struct stat status {};
    ASSERT_EQ(::stat(path("key").c_str(), &status), 0);
    // The mask drops the file type bits and keeps the permissions: read and write for the owner,
    // nothing for group or others.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    std::ifstream in(path("key"), std::ios::binary);
    // The extra parentheses keep this from being parsed as the declaration of a function.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, keyToHex(key) + "\n");

    SecureKey read{};
    ASSERT_TRUE(readKeyFile(path("key"), read, error)) << error;
    EXPECT_EQ(read, key);

    // A key is never replaced by accident.
    EXPECT_FALSE(writeKeyFile(path("key"), makeKey(), error));
    EXPECT_NE(error.find("exists"), std::string::npos) << error;
    // Reads the file again, since a refused write could still have truncated or changed it.
    ASSERT_TRUE(readKeyFile(path("key"), read, error)) << error;
    EXPECT_EQ(read, key);
}

TEST_F(KeyFile, anythingButOneLowerCaseKeyAndANewlineIsRefusedWithItsReason) {
    // Byte i of this key has the value i, so a decoded byte can be checked by its index.
    const std::string digits = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
    ASSERT_EQ(digits.size(), 64u);
    const std::string upper = "000102030405060708090A0B0C0D0E0F101112131415161718191a1b1c1d1e1f";
    // Each reason is a piece of text the error must contain, not the whole message. Several cases
    // replace a digit and keep the length right, so that only the digit check can refuse them.
    const struct {
        const char* what;
        std::string bytes;
        const char* reason;
    } cases[] = {
        {"empty", "", "empty"},
        {"a newline only", "\n", "shorter"},
        {"no newline", digits, "newline"},
        {"CR LF", digits + "\r\n", "longer"},
        {"two newlines", digits + "\n\n", "longer"},
        {"two keys", digits + "\n" + digits + "\n", "longer"},
        {"63 digits", digits.substr(1) + "\n", "shorter"},
        {"65 digits", digits + "0\n", "newline"},
        {"upper case", upper + "\n", "hex digit"},
        {"a blank", " " + digits.substr(1) + "\n", "hex digit"},
        {"a letter past f", "g" + digits.substr(1) + "\n", "hex digit"},
        {"a zero byte", std::string(1, '\0') + digits.substr(1) + "\n", "hex digit"},
        {"a space before the newline", digits.substr(1) + " \n", "hex digit"},
    };
    for (const auto& refused : cases) {
        SCOPED_TRACE(refused.what);
        const std::string file = write("bad", refused.bytes);
        // Starts from a known pattern, so a reader that filled the key while still parsing would
        // be caught. The case with a space before the newline goes wrong only at the 64th digit,
        // when 31 bytes are already decoded.
        SecureKey key = patternKey(3);
        std::string error;
        EXPECT_FALSE(readKeyFile(file, key, error));
        EXPECT_EQ(key, patternKey(3)) << "the key is left alone";
        EXPECT_NE(error.find(file), std::string::npos) << error;
        EXPECT_NE(error.find(refused.reason), std::string::npos) << error;
        std::filesystem::remove(file);
    }

    std::string error;
    SecureKey key{};
    EXPECT_FALSE(readKeyFile(path("missing"), key, error));
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
    // A folder exists and can be opened for reading on POSIX systems, so it needs a refusal of its
    // own, apart from the missing file.
    EXPECT_FALSE(readKeyFile(folder_.string(), key, error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    // The unchanged digits with one newline are accepted, which shows that the cases above fail
    // because of their changes.
    EXPECT_TRUE(readKeyFile(write("good", digits + "\n"), key, error)) << error;
    EXPECT_EQ(key[10], 0x0a);
}
