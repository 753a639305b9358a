// The admin interface's parts: the token check, the ban list and its file, the gate that refuses
// banned joins at the transport's door, the mailbox to the main loop, and the HTTP interface
// over real HTTP on 127.0.0.1 with the library's own client.

#include "server/operations/admin_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "server/operations/ban_gate.h"
#include "server/operations/ban_list.h"

namespace {

using namespace std::chrono_literals;

TEST(AdminToken, onlyTheWholeTokenMatches) {
    const std::string token = "0123456789abcdef-token";
    EXPECT_TRUE(adminTokenMatches(token, token));
    // Near misses that each differ from the token in one way: too short, too long, other case, a
    // leading space. The last one passes 23 as its length to keep the NUL after the 22 characters,
    // so a comparison that stopped at a NUL would wrongly accept it.
    for (const std::string& presented : std::vector<std::string>{
             "", "0123456789abcdef-toke", "0123456789abcdef-tokenx", "0123456789ABCDEF-token",
             " 0123456789abcdef-token", std::string("0123456789abcdef-token\0", 23)}) {
        SCOPED_TRACE(presented);
        EXPECT_FALSE(adminTokenMatches(presented, token));
    }
    EXPECT_FALSE(adminTokenMatches("", ""));  // no token: nothing matches
}

// A path of its own for a test's ban file. The path is free when the test begins, so a test can
// start from "no file yet", and it is cleaned up when the object goes out of scope.
class TempPath {
public:
    TempPath() {
        // An array, not a pointer to a literal, because mkstemp writes the chosen name over the
        // six X characters in place.
        char pattern[] = "/tmp/ban_list_testXXXXXX";
        const int fd = mkstemp(pattern);
        close(fd);
        name = pattern;
        // mkstemp has created an empty file to claim the name; it is removed again so that the
        // first load meets a missing file and not an empty one.
        std::remove(name.c_str());
    }
    ~TempPath() {
        std::remove(name.c_str());
        // The results of both removals are ignored, so it does not matter whether either file was
        // ever written.
        std::remove((name + ".new").c_str());
    }
    // A missing file reads as the empty string, just like an empty one, so a check against "" does
    // not tell the two apart.
    std::string read() const {
        std::ifstream file(name);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    std::string name;
};

// Times are plain numbers handed in by the test: ban takes the end time and then the current time,
// isBanned the current time. No clock is involved, so expiry can be checked to the second.
TEST(BanList, bansAreKeptInTheFileUntilTheyRunOutAndReadBack) {
    TempPath file;
    BanList bans(file.name);
    std::string error;
    ASSERT_TRUE(bans.load(error)) << error;  // no file yet: no bans
    const std::uint32_t a = *parseBanAddress("10.0.0.1");
    const std::uint32_t b = *parseBanAddress("192.168.1.20");
    ASSERT_TRUE(bans.ban(a, 1'000, 500, error)) << error;
    ASSERT_TRUE(bans.ban(b, 600, 500, error)) << error;
    // One line per ban: the dotted address, a space and the end time, not the duration.
    EXPECT_EQ(file.read(), "10.0.0.1 1000\n192.168.1.20 600\n");
    EXPECT_TRUE(bans.isBanned(a, 999));
    EXPECT_FALSE(bans.isBanned(a, 1'000));  // until, not including
    EXPECT_FALSE(bans.isBanned(*parseBanAddress("10.0.0.2"), 500));

    // A change after b ran out writes the file without it.
    ASSERT_TRUE(bans.unban(a, 700, error)) << error;
    // Both lines are gone for different reasons: a was lifted by the call, and b ended at 600,
    // before the 700 passed as the current time.
    EXPECT_EQ(file.read(), "");
    EXPECT_FALSE(bans.unban(a, 700, error));
    EXPECT_EQ(error, "10.0.0.1 is not banned");

    // Another list on the same file (a restart) reads what is there, and so does a reload.
    ASSERT_TRUE(bans.ban(b, 5'000, 700, error)) << error;
    BanList restarted(file.name);
    ASSERT_TRUE(restarted.load(error)) << error;
    EXPECT_TRUE(restarted.isBanned(b, 4'999));
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the next line loads it. Appending keeps the line already there for b.
    std::ofstream(file.name, std::ios::app) << "# by hand\n10.0.0.9 9000\n";
    ASSERT_TRUE(restarted.load(error)) << error;
    EXPECT_TRUE(restarted.isBanned(*parseBanAddress("10.0.0.9"), 8'000));
    // The ban of b and the one added by hand. The line starting with # adds no entry, and reading
    // b a second time does not double it.
    EXPECT_EQ(restarted.current()->size(), 2u);
}

TEST(BanList, aFileWithALineThatIsNotABanIsRefusedAndTheBansStay) {
    TempPath file;
    BanList bans(file.name);
    std::string error;
    ASSERT_TRUE(bans.ban(*parseBanAddress("10.0.0.1"), 1'000, 0, error)) << error;
    const std::pair<std::string, std::string> cases[] = {
        {"10.0.0.1\n", "line 1 is not \"A.B.C.D UNTIL\""},
        {"10.0.0.1 100\n10.0.0 100\n", "line 2 is not"},
        {"10.0.0.1 1x\n", "line 1 is not"},
        {"10.0.0.1 -5\n", "line 1 is not"},
        {"10.0.0.1 100 7\n", "line 1 is not"},
        {"::1 100\n", "line 1 is not"},
    };
    for (const auto& [text, reason] : cases) {
        SCOPED_TRACE(text);
        std::ofstream(file.name, std::ios::trunc) << text;
        EXPECT_FALSE(bans.load(error));
        EXPECT_NE(error.find(reason), std::string::npos) << error;
        // The ban made above runs to 1000, while the valid lines in these files end at 100. Still
        // being banned at 999 shows that nothing from a refused file replaced the list in memory.
        EXPECT_TRUE(bans.isBanned(*parseBanAddress("10.0.0.1"), 999));
    }
    // Just a bare address parses; a port or an empty text gives no value. The tests dereference
    // the result directly, which is valid only for well-formed addresses.
    EXPECT_FALSE(parseBanAddress("10.0.0.1:5000").has_value());
    EXPECT_FALSE(parseBanAddress("").has_value());
}

// Records what a hook hands on.
class RecordingPort final : public HookPort {
public:
    // The bytes are copied, so the checks can run after the call without relying on the caller's
    // buffer.
    void toNetwork(const std::uint8_t* bytes, int length, PeerAddress to) override {
        network.push_back({std::vector<std::uint8_t>(bytes, bytes + length), to});
    }
    void toCore(const std::uint8_t* bytes, int length, PeerAddress from) override {
        core.push_back({std::vector<std::uint8_t>(bytes, bytes + length), from});
    }
    // Datagrams in the order they were handed on, with the peer they go to; in core the address is
    // the one they came from.
    std::vector<std::pair<std::vector<std::uint8_t>, PeerAddress>> network;
    std::vector<std::pair<std::vector<std::uint8_t>, PeerAddress>> core;
};

// Stands in for the hook behind the gate. It counts calls and leaves the port alone, so whatever
// turns up in the port must have been put there by the gate itself.
class CountingHook final : public DatagramHook {
public:
    void outgoing(const std::uint8_t*, int, PeerAddress, HookPort&) override { ++out; }
    bool incoming(const std::uint8_t*, int, PeerAddress, HookPort&) override {
        ++in;
        return true;
    }
    int in = 0;
    int out = 0;
};

TEST(BanGate, aBannedAddressIsRefusedAtTheJoinAndEverythingElsePasses) {
    TempPath file;
    BanList bans(file.name);
    std::string error;
    const std::uint32_t banned = *parseBanAddress("10.0.0.1");
    // The gate's calls take no time argument, so this ban is set against the real clock, ending
    // ten minutes ahead to outlast the test.
    ASSERT_TRUE(bans.ban(banned, std::time(nullptr) + 600, std::time(nullptr), error)) << error;
    const PeerAddress bannedPeer{banned, 5000};
    const PeerAddress other{*parseBanAddress("10.0.0.2"), 5000};
    const std::vector<std::uint8_t> join = {MessageId::JoinRequest, 'p', 'w', 0};
    const std::vector<std::uint8_t> envelope = {0x80, 1, 2, 3};

    // Without an inner hook the gate hands passing datagrams to the port itself.
    BanGate plain(bans, nullptr);
    RecordingPort port;
    // The join of a banned address: the refusal, and nothing for the core.
    EXPECT_FALSE(plain.incoming(join.data(), 4, bannedPeer, port));
    ASSERT_EQ(port.network.size(), 1u);
    EXPECT_EQ(port.network[0].first, std::vector<std::uint8_t>{MessageId::NoFreeSlots});
    EXPECT_EQ(port.network[0].second, bannedPeer);
    EXPECT_FALSE(plain.incoming(envelope.data(), 4, bannedPeer, port));  // dropped unanswered
    EXPECT_EQ(port.network.size(), 1u);
    EXPECT_TRUE(port.core.empty());
    // Anyone else passes as they are, both ways.
    EXPECT_TRUE(plain.incoming(join.data(), 4, other, port));
    // Bans are applied to what comes in: a datagram going out to the banned address is still sent,
    // after the refusal already recorded.
    plain.outgoing(envelope.data(), 4, bannedPeer, port);
    ASSERT_EQ(port.core.size(), 1u);
    EXPECT_EQ(port.core[0].first, join);
    ASSERT_EQ(port.network.size(), 2u);
    EXPECT_EQ(port.network[1].first, envelope);

    // In front of secure mode's hook: a banned address is dropped unanswered, the rest is the
    // inner hook's.
    CountingHook inner;
    BanGate secure(bans, &inner);
    RecordingPort securePort;
    EXPECT_FALSE(secure.incoming(join.data(), 4, bannedPeer, securePort));
    EXPECT_TRUE(securePort.network.empty());
    EXPECT_TRUE(secure.incoming(join.data(), 4, other, securePort));
    secure.outgoing(envelope.data(), 4, bannedPeer, securePort);
    // Two joins came in but one was counted: the banned one stopped at the gate. The outgoing
    // count below is 1 although that datagram was for the banned address.
    EXPECT_EQ(inner.in, 1);
    EXPECT_EQ(inner.out, 1);
    EXPECT_TRUE(securePort.core.empty());
}

// ask blocks the calling thread until serve, called on another thread, has run the handler and its
// reply is back, or until the wait runs out.
TEST(AdminMailbox, theLoopAnswersAndACommandNotTakenInTimeIsWithdrawn) {
    AdminMailbox mailbox;
    std::atomic<bool> done{false};
    std::vector<int> served;
    std::thread loop([&] {
        while (!done.load()) {
            mailbox.serve([&](const AdminCommand& command) {
                served.push_back(command.slot);
                return AdminReply{200, "slot " + std::to_string(command.slot)};
            });
            std::this_thread::sleep_for(1ms);
        }
    });
    AdminCommand command;
    command.slot = 3;
    // The five seconds are an upper bound for a slow machine; the reply normally ends the wait
    // much sooner.
    const AdminReply reply = mailbox.ask(command, 5s);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.text, "slot 3");
    // After the join nobody serves the mailbox, and this thread may use the unguarded vector
    // itself.
    done.store(true);
    loop.join();

    // Nobody serves: withdrawn after the wait, and never carried out afterwards.
    command.slot = 4;
    const AdminReply late = mailbox.ask(command, 20ms);
    EXPECT_EQ(late.status, 503);
    EXPECT_EQ(late.text, "the main loop did not take the request within 20 ms; nothing was done");
    // Had the command stayed queued after its timeout, this handler would run and add 4 to the
    // list checked below.
    mailbox.serve([&](const AdminCommand& taken) {
        served.push_back(taken.slot);
        return AdminReply{};
    });
    EXPECT_EQ(served, std::vector<int>{3});
}

// The admin server over real HTTP, with a thread playing the main loop. A request goes from the
// client to the server's threads, through the mailbox to the loop thread, which records the
// command and answers 200 "done"; the reply returns the same way.
class AdminServerTest : public testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // Port 0 lets the system pick a free port, so the client can be made only after the start,
        // when port() knows the real one.
        ASSERT_TRUE(server.start({"127.0.0.1", 0}, error)) << error;
        client = std::make_unique<httplib::Client>("127.0.0.1", server.port());
        client->set_read_timeout(5);
        loop = std::thread([this] {
            while (!done.load()) {
                mailbox.serve([this](const AdminCommand& command) {
                    commands.push_back(command);
                    return AdminReply{200, "done"};
                });
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    // The server stops first, while the loop still serves, so a request waiting in the mailbox can
    // be answered. The join needs a joinable thread: a test that ends the loop early must put
    // another one in its place.
    void TearDown() override {
        server.stop();
        done.store(true);
        loop.join();
    }
    httplib::Headers authorized() const { return {{"Authorization", "Bearer " + token}}; }

    const std::string token = "an-admin-token-of-some-length";
    TempPath banFile;
    BanList bans{banFile.name};
    StatusBoard board;
    AdminMailbox mailbox;
    std::ostringstream log;
    // Built from the five members above it, so it has to be declared after them: members are
    // constructed in this order and destroyed in reverse.
    AdminServer server{board, bans, mailbox, token, log};
    std::unique_ptr<httplib::Client> client;
    std::thread loop;
    std::atomic<bool> done{false};
    std::vector<AdminCommand> commands;  // the loop thread's until it is joined
};

TEST_F(AdminServerTest, everyRequestWithoutTheTokenIsRefusedWith401AndNothingDone) {
    const std::vector<std::pair<std::string, httplib::Headers>> askers = {
        {"no header", {}},
        {"wrong token", {{"Authorization", "Bearer " + token + "x"}}},
        {"no scheme", {{"Authorization", token}}},
        {"another scheme", {{"Authorization", "Basic " + token}}},
    };
    for (const auto& [what, headers] : askers) {
        SCOPED_TRACE(what);
        const auto players = client->Get("/admin/players", headers);
        ASSERT_TRUE(players);
        EXPECT_EQ(players->status, 401);
        EXPECT_EQ(players->get_header_value("WWW-Authenticate"), "Bearer");
        // The form is a valid kick, so the missing or wrong token is the one reason for refusing
        // it.
        const auto kick =
            client->Post("/admin/kick", headers, "slot=1", "application/x-www-form-urlencoded");
        ASSERT_TRUE(kick);
        EXPECT_EQ(kick->status, 401);
        // An unknown path answers 401 and not 404, so an asker without the token does not learn
        // which paths exist.
        EXPECT_EQ(client->Get("/nothing/here", headers)->status, 401);
    }
    // The first refusal is logged at once, the rest counted into the next line a second on.
    EXPECT_EQ(log.str(),
              "Admin: refused 1 request(s) without the admin token, the last from 127.0.0.1: "
              "GET /admin/players\n");
    EXPECT_EQ(client->Get("/admin/players", authorized())->status, 503);  // no snapshot yet
    // The loop thread is ended before its command list is read. The empty thread put in its place
    // gives TearDown something to join.
    done.store(true);
    loop.join();
    loop = std::thread([] {});
    EXPECT_TRUE(commands.empty());
}

TEST_F(AdminServerTest, commandsGoToTheMainLoopWithTheirParametersAndAreLogged) {
    auto status = std::make_shared<ServerStatus>();
    // The order here differs from the JSON: 12 is the round trip, 3 the score and 80 the health.
    // The last value, 5000, does not appear in the answer.
    status->players = {{2, "127.0.0.1:50000", 12, 3, 80, 5000}};
    board.publish(status);
    const auto players = client->Get("/admin/players", authorized());
    ASSERT_TRUE(players);
    EXPECT_EQ(players->body,
              R"({"players":[{"slot":2,"address":"127.0.0.1:50000","score":3,"health":80,)"
              R"("roundTripMs":12}]})"
              "\n");

    const auto form = "application/x-www-form-urlencoded";
    EXPECT_EQ(client->Post("/admin/kick", authorized(), "slot=2", form)->status, 200);
    // The parameters come in the URL here, with an empty body, while kick sends its own in the
    // form; both ways are accepted.
    EXPECT_EQ(
        client->Post("/admin/ban?address=10.1.2.3&seconds=60", authorized(), "", form)->status,
        200);
    // In a form a plus sign stands for a space, so the command must carry "new one".
    EXPECT_EQ(client->Post("/admin/password", authorized(), "password=new+one", form)->status, 200);
    EXPECT_EQ(client->Post("/admin/drain", authorized(), "", form)->status, 200);
    // Refused before the loop hears of them.
    for (const std::pair<const char*, const char*>& bad :
         {std::pair{"/admin/kick", "slot=-1"},
          {"/admin/kick", "slot="},
          {"/admin/ban", "address=10.1.2.3&seconds=0"},
          {"/admin/ban", "address=10.1.2.3:80&seconds=5"},
          {"/admin/ban", "address=10.1.2.3&seconds=31536001"},
          {"/admin/unban", "address=name"},
          {"/admin/password", "password=twenty+characters+xx"},
          {"/admin/password", "password=tab%09"},
          {"/admin/password", "nothing=1"}}) {
        SCOPED_TRACE(std::string(bad.first) + "?" + bad.second);
        // Decoded, the long password has 20 characters and the other ends in a tab; both are
        // refused, as is a request without the parameter.
        EXPECT_EQ(client->Post(bad.first, authorized(), bad.second, form)->status, 400);
    }
    server.stop();  // its threads have logged every request now
    done.store(true);
    loop.join();
    loop = std::thread([] {});
    // Kick, ban, password and drain, in the order sent, because each Post returns only once
    // answered. The player list is not among them: it is answered from the published status,
    // without the loop.
    ASSERT_EQ(commands.size(), 4u);
    EXPECT_EQ(commands[0].kind, AdminCommand::Kind::Kick);
    EXPECT_EQ(commands[0].slot, 2);
    EXPECT_EQ(commands[1].kind, AdminCommand::Kind::Ban);
    EXPECT_EQ(commands[1].address, *parseBanAddress("10.1.2.3"));
    EXPECT_EQ(commands[1].seconds, 60);
    EXPECT_EQ(commands[2].kind, AdminCommand::Kind::Password);
    EXPECT_EQ(commands[2].password, "new one");
    EXPECT_EQ(commands[3].kind, AdminCommand::Kind::Drain);
    const std::string text = log.str();
    EXPECT_NE(text.find("Admin: 127.0.0.1 GET /admin/players: 200 "), std::string::npos) << text;
    EXPECT_NE(text.find("Admin: 127.0.0.1 POST /admin/kick: 200 done\n"), std::string::npos);
    // Refused commands are logged too, with their status and the reason.
    EXPECT_NE(text.find("Admin: 127.0.0.1 POST /admin/ban: 400 ban needs"), std::string::npos);
    EXPECT_EQ(text.find("new one"), std::string::npos);  // no password in the log
}

}  // namespace
