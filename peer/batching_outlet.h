#pragma once
// Where a driver lets its core's datagrams out: kept in a SendBatch while the driver is inside
// the core, and sent together when it leaves (flush), through a UDP socket or a DatagramSink. A
// broadcast to seven players, or the acknowledgements of a burst received, so cost one system
// call rather than seven. A datagram whose sender wants to know how it went (the handshake's)
// first sends what waits, then goes alone.

#include <cstdint>
#include <utility>

#include "delivery/datagram_sink.h"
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
    // Sends nothing from now on; what waits is dropped.
    void close() {
        batch_.clear();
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
    int trySendDatagram(const std::uint8_t* bytes, int byteCount, PeerAddress remote) override {
        flush();
        if (target_ != nullptr) {
            return target_->trySendDatagram(bytes, byteCount, remote);
        }
        return UdpSocket::sendTo(socket_, bytes, byteCount, remote.binaryAddress, remote.port);
    }
    void flush() { sendAndClear(batch_, socket_, target_); }

    // What waits, with where it goes, taken out to be sent later (send), so that a driver sends
    // it after it has left the core: the system call then holds up no other thread.
    struct Taken {
        SendBatch batch;
        SocketHandle socket = InvalidSocket;
        DatagramSink* target = nullptr;
        void send() { sendAndClear(batch, socket, target); }
    };
    void takeInto(Taken& taken) {
        std::swap(taken.batch, batch_);
        taken.socket = socket_;
        taken.target = target_;
    }

private:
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
};
