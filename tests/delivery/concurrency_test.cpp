// One layer pair driven from three threads, as the peer's threaded driver may enter its core from
// any of its threads: one queueing messages, one handing received datagrams in, one updating and
// taking what was delivered. The layer has no lock and no atomic, so each layer comes with one
// mutex and every call into it, its statistics included, is made holding it: one at a time,
// each call seeing what the one before it left. Run under ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "link_simulator.h"

namespace {

// A layer and the lock its owner makes every call into it under.
struct Connection {
    explicit Connection(const TimeSource& time) : layer(time) {}

    DeliveryLayer layer;
    std::mutex lock;
};

// Datagrams between the update thread (which sends) and the receive thread.
class Pipe final : public DatagramSink {
public:
    explicit Pipe(std::uint64_t seed) : random_(seed) {}

    void sendDatagram(const std::uint8_t* bytes, int byteCount, PeerAddress) override {
        if (random_() % 20 == 0) return;  // some loss, so that resends run too
        inTransit_.fetch_add(1);
        std::lock_guard<std::mutex> guard(lock_);
        datagrams_.emplace_back(bytes, bytes + byteCount);
    }

    bool deliverOne(Connection& far) {
        Bytes datagram;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (datagrams_.empty()) return false;
            datagram = std::move(datagrams_.front());
            datagrams_.pop_front();
        }
        {
            std::lock_guard<std::mutex> guard(far.lock);
            far.layer.handleDatagram(datagram.data(), static_cast<int>(datagram.size()));
        }
        inTransit_.fetch_sub(1);
        return true;
    }

    // Every datagram sent has been handled at the far end.
    bool drained() const { return inTransit_.load() == 0; }

private:
    std::mt19937_64 random_;  // update thread only
    std::mutex lock_;
    std::deque<Bytes> datagrams_;
    std::atomic<int> inTransit_{0};
};

void runOnThreeThreads(TimingProfile profile) {
    constexpr int MessageCount = 3000;
    ManualTimeSource time(50000);
    // On the heap, as in LinkedPair.
    const auto senderConnection = std::make_unique<Connection>(time);
    const auto receiverConnection = std::make_unique<Connection>(time);
    Connection& sender = *senderConnection;
    Connection& receiver = *receiverConnection;
    sender.layer.setTimingProfile(profile);  // before the threads start
    receiver.layer.setTimingProfile(profile);
    Pipe toReceiver(1);
    Pipe toSender(2);
    std::atomic<bool> queueingDone{false};
    std::atomic<bool> finished{false};

    std::thread queueing([&] {
        for (int i = 0; i < MessageCount; ++i) {
            Payload payload;
            payload.id = static_cast<std::uint32_t>(i);
            payload.stream = static_cast<std::uint8_t>(i % 3);  // Guaranteed, in order, split
            payload.index = static_cast<std::uint32_t>(i / 3);
            const BitBuffer message = makePayload(payload, i % 3 == 2 ? 700 : 24);
            const DeliveryMode mode =
                i % 3 == 1 ? DeliveryMode::GuaranteedInOrder : DeliveryMode::Guaranteed;
            {
                std::lock_guard<std::mutex> guard(sender.lock);
                sender.layer.queueMessage(message, SendPriority::Normal, mode, 1, i % 5 == 0, 576);
                if (i % 16 == 0) (void)sender.layer.queuedForSending();
            }
            if (i % 16 == 0) std::this_thread::yield();
        }
        queueingDone = true;
    });

    std::thread receiving([&] {
        while (!finished) {
            const bool any = toReceiver.deliverOne(receiver) | toSender.deliverOne(sender);
            if (!any) std::this_thread::yield();
        }
    });

    std::map<std::uint32_t, int> delivered;
    std::uint32_t nextInOrder = 0;
    bool inOrderKept = true;
    bool intact = true;
    std::thread updating([&] {
        std::unique_ptr<std::uint8_t[]> data;
        for (int cycle = 0; cycle < 200000 && !finished; ++cycle) {
            // The simulated link delivers within a tick. Without this wait the clock would run
            // on while the receiving thread is not scheduled, and a stall of a few milliseconds
            // would be tens of simulated seconds: acknowledgements late enough to drop the
            // connection, resends arriving after the duplicate window.
            while (!(toReceiver.drained() && toSender.drained())) std::this_thread::yield();
            time.advanceMs(10);
            {
                std::lock_guard<std::mutex> guard(sender.lock);
                sender.layer.update(toReceiver, PeerAddress{}, 576);
            }
            {
                std::lock_guard<std::mutex> guard(receiver.lock);
                receiver.layer.update(toSender, PeerAddress{}, 576);
            }
            const auto takeDelivered = [&] {
                std::lock_guard<std::mutex> guard(receiver.lock);
                return receiver.layer.takeDelivered(data);
            };
            while (const std::int32_t bits = takeDelivered()) {
                Payload payload;
                intact = intact && readPayload(data.get(), bits, payload);
                ++delivered[payload.id];
                if (payload.stream == 1) {
                    inOrderKept = inOrderKept && payload.index == nextInOrder;
                    ++nextInOrder;
                }
            }
            // Statistics, while the receiving thread acknowledges into them between the calls.
            bool senderDrained = false;
            {
                std::lock_guard<std::mutex> guard(sender.lock);
                (void)sender.layer.resendRatio();
                (void)sender.layer.unacknowledged();
                senderDrained = sender.layer.awaitingAcknowledgement() == 0 &&
                                sender.layer.queuedForSending() == 0;
            }
            {
                std::lock_guard<std::mutex> guard(receiver.lock);
                (void)receiver.layer.dropCounts();
            }
            if (queueingDone && delivered.size() == MessageCount && senderDrained) {
                finished = true;
            }
            std::this_thread::yield();
        }
        finished = true;
    });

    queueing.join();
    updating.join();
    receiving.join();

    EXPECT_TRUE(intact);
    EXPECT_TRUE(inOrderKept);
    ASSERT_EQ(delivered.size(), static_cast<std::size_t>(MessageCount));
    for (const auto& [id, times] : delivered) EXPECT_EQ(times, 1) << id;
    EXPECT_FALSE(sender.layer.connectionLost());
}

}  // namespace

TEST(Concurrency, queueingReceivingAndUpdatingOnThreeThreads) {
    runOnThreeThreads(TimingProfile::Parts);
}

TEST(Concurrency, responsiveQueueingReceivingAndUpdatingOnThreeThreads) {
    runOnThreeThreads(TimingProfile::Responsive);
}
