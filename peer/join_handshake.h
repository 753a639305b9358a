#pragma once
// What the core's join handshake keeps: the passwords, the joins this peer asked for and has not
// seen answered, and the join requests each source address may still send. Its behaviour is in
// join_handshake.cpp.
//
// Raw datagrams of the join handshake (outside any delivery layer):
//   JoinRequest   3, then the password bytes (none for an empty password)
//   JoinAccepted  11 bytes: 13 | acceptor's own port (2) | joiner's address as seen (4, network
//                 order) | joiner's port as seen (2) | 2 reserved. The joiner addresses the
//                 connection to the datagram's source, not to the carried port.
//   refusals      one byte: NoFreeSlots 16, LeaveNotice 17, WrongPassword 20

#include <cstdint>

#include "foundation/bit_buffer.h"
#include "foundation/ring_queue.h"
#include "peer/join_request_budget.h"

// A join this peer asked for and has not yet seen answered.
struct ConnectionRequestRecord {
    std::uint32_t address = 0;  // network order
    std::uint16_t port = 0;
    std::uint32_t requestTime = 0;
    std::uint32_t lastSentAt = 0;      // when the JoinRequest last went out
    bool unreachableReported = false;  // the application was told that it met a closed port
};

struct JoinHandshake {
    BitBuffer incomingPassword;
    BitBuffer outgoingPassword;
    RingQueue<ConnectionRequestRecord> requests;
    JoinRequestBudget budget;
};
