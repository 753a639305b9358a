// The status endpoint over real HTTP on 127.0.0.1, with the library's own client.

#include "server/operations/status_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>

#include "foundation/time_source.h"

namespace {

class StatusServerTest : public testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(server.start({"127.0.0.1", 0}, error)) << error;
        client = std::make_unique<httplib::Client>("127.0.0.1", server.port());
        client->set_read_timeout(5);
    }

    void publish(const std::string& mapName, int players) {
        auto status = std::make_shared<ServerStatus>();
        status->mapName = mapName;
        status->port = 47800;
        for (int slot = 0; slot < players; ++slot) {
            status->players.push_back(
                {slot, "127.0.0.1:5000" + std::to_string(slot), 20, 0, 100, 1000});
        }
        board.publish(status);
    }

    ManualTimeSource clock{1'000};
    LoopWatch loop{clock};
    StatusBoard board;
    StatusServer server{board, loop};
    std::unique_ptr<httplib::Client> client;
};

TEST_F(StatusServerTest, beforeTheFirstSnapshotTheFiguresAreNotThereYet) {
    for (const char* path : {"/metrics", "/status"}) {
        const auto result = client->Get(path);
        ASSERT_TRUE(result) << path;
        EXPECT_EQ(result->status, 503) << path;
    }
    const auto page = client->Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
}

TEST_F(StatusServerTest, servesTheLatestSnapshotInEachFormatWithItsContentType) {
    publish("first", 1);
    publish("canyon", 2);

    const auto metrics = client->Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->status, 200);
    EXPECT_EQ(metrics->get_header_value("Content-Type"),
              "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_NE(metrics->body.find("\nmatch_server_players_connected 2\n"), std::string::npos);

    const auto status = client->Get("/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->get_header_value("Content-Type"), "application/json");
    EXPECT_NE(status->body.find("\"map\":\"canyon\""), std::string::npos) << status->body;
    EXPECT_NE(status->body.find("\"address\":\"127.0.0.1:50001\""), std::string::npos);

    board.record(HistorySample{1000, 1, 2, {}});
    const auto history = client->Get("/history");
    ASSERT_TRUE(history);
    EXPECT_NE(history->body.find("\"uptimeSeconds\":1,"), std::string::npos) << history->body;

    const auto page = client->Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    // One page with nothing from elsewhere: no external scripts, styles or images.
    EXPECT_NE(page->body.find("<tbody id=\"players\">"), std::string::npos);
    EXPECT_EQ(page->body.find("src="), std::string::npos);
    EXPECT_EQ(page->body.find("href="), std::string::npos);
    EXPECT_EQ(page->body.find("http://"), page->body.find("http://www.w3.org/2000/svg"));

    EXPECT_EQ(client->Get("/nothing")->status, 404);
}

// /healthz reads the loop's last pass at the time of the request, not the snapshot, which stays
// as it was while the loop is stuck: a probe sees a stuck loop within HealthLimitMs.
TEST_F(StatusServerTest, healthzFailsOnceTheMainLoopHasNotPassedForTheLimit) {
    EXPECT_EQ(client->Get("/healthz")->status, 503);  // no pass yet
    publish("canyon", 1);
    loop.passed(clock.nowUs());
    auto answer = client->Get("/healthz");
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "ok\n");

    clock.advanceMs(StatusServer::HealthLimitMs);
    EXPECT_EQ(client->Get("/healthz")->status, 200);
    clock.advanceMs(1);  // the loop is stuck; the snapshot is still there and still served
    answer = client->Get("/healthz");
    EXPECT_EQ(answer->status, 503);
    EXPECT_EQ(answer->body, "the main loop has not passed for over 3 s\n");
    EXPECT_EQ(client->Get("/status")->status, 200);
    const auto metrics = client->Get("/metrics");
    EXPECT_NE(metrics->body.find("\nmatch_server_loop_seconds_since_last_pass 3.001\n"),
              std::string::npos)
        << metrics->body;

    loop.passed(clock.nowUs());  // it runs again
    EXPECT_EQ(client->Get("/healthz")->status, 200);
}

TEST_F(StatusServerTest, aSecondServerCannotTakeTheSamePortAndStopIsPrompt) {
    StatusServer second{board, loop};
    std::string error;
    EXPECT_FALSE(second.start({"127.0.0.1", server.port()}, error));
    EXPECT_EQ(error, "Address already in use");

    // A client that connects and says nothing does not hold the stop up.
    httplib::Client idle("127.0.0.1", server.port());
    const auto started = std::chrono::steady_clock::now();
    server.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    server.stop();  // a second stop does nothing
    EXPECT_FALSE(client->Get("/status"));
}

}  // namespace
