#pragma once
// Where a driver lets its core's datagrams out: kept in a SendBatch while the driver is inside
// the core, and sent together when it leaves, through a UDP socket or a DatagramSink. A
// broadcast to seven players, or the acknowledgements of a burst received, so cost one system
// call rather than seven. A datagram whose sender wants to know how it went (the handshake's)
// first sends what waits, then goes alone.
//
// Datagrams go out in the order the core built them, whichever thread built them. A driver takes
// the batch under the core lock (takeInto) and sends it once it has left the lock (Taken::send),
// so two threads that leave the core one after the other may come to send in the other order:
// the second to leave would otherwise send first, and a thread held up between leaving and
// sending (preempted, on a busy core) would put its datagrams on the wire after everything the
// other threads built meanwhile, thousands of numbers later. The remote system reads each wrapped
// message number as the one nearest to the newest it has taken in; a resend that left that late
// reads as a new message and is delivered again, and on an in-order channel every later message
// is then one place off. So a taken batch joins a queue of handed-over batches, and whichever
// thread sends sends the queue from its oldest batch on, while no other thread is at it; one that
// finds another thread sending leaves its batch to that thread, which sends it in its turn. No
// thread waits for another's system call.
//
// The batch and where it goes are guarded by the driver's core lock; the handed-over batches by
// handedLock_, taken with or without the core lock held.

#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "delivery/datagram_sink.h"
#include "foundation/lock_ranking.h"
#include "foundation/udp_socket.h"
#include "peer/send_batch.h"

class BatchingOutlet final : public DatagramSink {
public:
    void sendThroughSocket(SocketHandle handle) {
        socket_ = handle;
        target_ = nullptr;
    }
    void sendThrough(DatagramSink& sink) {
        socket_ = InvalidSocket;
        target_ = &sink;
    }
    // Sends nothing from now on; what waits is dropped, handed over or not (a batch that a thread
    // is sending at the time still goes).
    void close() {
        batch_.clear();
        {
            std::lock_guard guard(handedLock_);
            handed_.clear();
        }
        socket_ = InvalidSocket;
        target_ = nullptr;
    }

    void sendDatagram(const std::uint8_t* bytes, int byteCount, PeerAddress remote) override {
        if (!batch_.fits(byteCount)) {
            flush();
        }
        batch_.add(bytes, byteCount, remote);
    }
    void sendDatagrams(const PlatformDatagram* datagrams, int count) override {
        for (int i = 0; i < count; ++i) {
            sendDatagram(datagrams[i].bytes, datagrams[i].length,
                         PeerAddress{datagrams[i].binaryAddress, datagrams[i].port});
        }
    }
    // What waits goes first, unless another thread is sending handed-over batches just then (it
    // sends this one in its turn): a handshake datagram needs no place among numbered ones.
    int trySendDatagram(const std::uint8_t* bytes, int byteCount, PeerAddress remote) override {
        flush();
        if (target_ != nullptr) {
            return target_->trySendDatagram(bytes, byteCount, remote);
        }
        return UdpSocket::sendTo(socket_, bytes, byteCount, remote.binaryAddress, remote.port);
    }
    // Sends what waits now, behind the batches handed over before it.
    void flush() {
        if (handOver()) {
            sendHandedOver();
        }
    }

    // What waits, handed over under the core lock (takeInto) to be sent once the driver has left
    // the lock (send), so that the system call holds up no other thread. send sends every batch
    // handed over so far that no other thread is sending, this one among them.
    struct Taken {
        BatchingOutlet* outlet = nullptr;
        void send() {
            if (outlet != nullptr) {
                outlet->sendHandedOver();
                outlet = nullptr;
            }
        }
    };
    void takeInto(Taken& taken) { taken.outlet = handOver() ? this : nullptr; }

private:
    struct Handed {
        SendBatch batch;
        SocketHandle socket = InvalidSocket;
        DatagramSink* target = nullptr;
    };
    static constexpr std::size_t MaxSpareBatches = 2;

    // Under the core lock: the batch joins the handed-over ones. Whether it held anything.
    bool handOver() {
        if (batch_.isEmpty()) {
            return false;
        }
        std::lock_guard guard(handedLock_);
        handed_.push_back(Handed{std::move(batch_), socket_, target_});
        if (spare_.empty()) {
            batch_ = SendBatch();
        } else {
            batch_ = std::move(spare_.back());
            spare_.pop_back();
        }
        return true;
    }

    // Sends the handed-over batches, oldest first, unless another thread is at it: that one
    // sends them, those handed over while it sends included, before it stops.
    void sendHandedOver() {
        std::unique_lock guard(handedLock_);
        if (sendingHanded_) {
            return;
        }
        sendingHanded_ = true;
        while (!handed_.empty()) {
            Handed next = std::move(handed_.front());
            handed_.pop_front();
            guard.unlock();
            sendAndClear(next.batch, next.socket, next.target);
            guard.lock();
            if (spare_.size() < MaxSpareBatches) {
                spare_.push_back(std::move(next.batch));  // its storage, for a later batch
            }
        }
        sendingHanded_ = false;
    }

    static void sendAndClear(SendBatch& waiting, SocketHandle socket, DatagramSink* target) {
        if (waiting.isEmpty()) {
            return;
        }
        if (target != nullptr) {
            target->sendDatagrams(waiting.datagrams(), waiting.count());
        } else if (socket != InvalidSocket) {
            UdpSocket::sendBatch(socket, waiting.datagrams(), waiting.count());
        }
        waiting.clear();
    }

    SendBatch batch_;
    SocketHandle socket_ = InvalidSocket;
    DatagramSink* target_ = nullptr;

    RankedMutex<LockRank::PeerOutlet> handedLock_;
    std::deque<Handed> handed_;     // guarded by handedLock_; oldest first
    std::vector<SendBatch> spare_;  // guarded by handedLock_; sent and cleared
    bool sendingHanded_ = false;    // guarded by handedLock_; a thread is sending handed_
};
