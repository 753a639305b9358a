// Construction, start and shutdown, the slot table and the plain queries of the peer.

#include "peer/peer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "delivery/wrap_around.h"
#include "foundation/clock.h"
#include "foundation/inbound_message_pool.h"

namespace {

constexpr auto PollInterval = std::chrono::milliseconds(10);
constexpr int WakeGraceMs = 200;
constexpr int WorkBufferBytes = 8000;

const TimeSource& processTimeSource() {
    static SystemTimeSource source;
    return source;
}

}  // namespace

Peer::Peer(const TimeSource* timeSource)
    : time(timeSource != nullptr ? *timeSource : processTimeSource()),
      receiveWorkBuffer(WorkBufferBytes) {}

Peer::~Peer() {
    shutdown();
    joinWorkers();
}

std::uint32_t Peer::nowMs() const {
    return static_cast<std::uint32_t>(time.nowMs());
}

bool Peer::start(std::uint16_t maximumPeersArg, std::uint16_t localPort, std::int32_t mode) {
    if (endThreads.load()) {
        // A peer that stopped itself may still be finishing (closing its socket); its threads
        // are waited for before anything is set up again.
        joinWorkers();
    }
    if (socket.load() == InvalidSocket) {
        SocketHandle bound = UdpSocket::createBoundSocket(localPort);
        if (bound == InvalidSocket) {
            return false;
        }
        socket.store(bound);
    }
    if (maximumPeers.load() == 0) {
        // A peer that stopped itself still holds its old table and queued messages.
        emptyQueues();
        makeConnectionTable(maximumPeersArg);
    }
    if (!endThreads.load()) {
        return true;
    }

    resetServiceCounters();
    threadMode.store(mode);
    // A peer started on port 0 got a free port from the system; its own address names that one,
    // so the wake-up datagram of shutdown finds the socket.
    const std::uint16_t boundPort =
        localPort != 0 ? localPort : UdpSocket::localPort(socket.load());
    ownAddress = PeerAddress{firstLocalAddress(), boundPort};
    endThreads.store(false);

    if (!updateThreadRunning.load() && !startThread(updateThread, &Peer::updateLoop)) {
        shutdown();
        return false;
    }
    if (!receiveThreadRunning.load() && !startThread(receiveThread, &Peer::receiveLoop)) {
        shutdown();
        return false;
    }
    while (!(updateThreadRunning.load() && receiveThreadRunning.load())) {
        if (endThreads.load()) {  // the receive thread failed at once and stopped the peer
            return false;
        }
        std::this_thread::sleep_for(PollInterval);
    }
    return true;
}

void Peer::makeConnectionTable(std::uint16_t slotCount) {
    {
        std::lock_guard<Mutex> budgetGuard(joinBudgetLock);
        joinBudget.clear();
    }
    std::lock_guard<Mutex> guard(connectionTableLock);
    connectionTable.clear();
    for (int i = 0; i < slotCount; ++i) {
        connectionTable.push_back(std::make_unique<RemoteConnection>(time));
    }
    if (maxIncoming.load() > slotCount) {
        maxIncoming.store(slotCount);
    }
    incomingAddresses.reserve(slotCount);
    maximumPeers.store(slotCount);
}

bool Peer::startDriven(std::uint16_t maximumPeersArg, PeerAddress own, DatagramSink& sink) {
    if (isRunning() || socket.load() != InvalidSocket) {
        return false;
    }
    joinWorkers();
    network = &sink;
    emptyQueues();
    makeConnectionTable(maximumPeersArg);
    resetServiceCounters();
    threadMode.store(0);
    ownAddress = own;
    ratesTimer = PeriodicTimer{};
    lastTotals = RateTotals{};
    endThreads.store(false);
    return true;
}

bool Peer::startThread(std::thread& thread, void (Peer::*loop)()) {
    try {
        thread = std::thread(loop, this);
    } catch (const std::system_error&) {
        return false;
    }
    // Thread mode 2 asks for the highest priority; an unprivileged process on this platform
    // cannot raise it, so both threads run at the normal priority in every mode.
    return true;
}

void Peer::joinWorkers() {
    // Never called on a worker thread: only the application starts and stops the peer, and the
    // receive thread stops a failed peer without joining anything (stopFromReceiveThread).
    if (updateThread.joinable()) {
        updateThread.join();
    }
    if (receiveThread.joinable()) {
        receiveThread.join();
    }
}

void Peer::shutdown() {
    const std::uint16_t slotCount = maximumPeers.load();
    for (std::uint16_t i = 0; i < slotCount; ++i) {
        dropConnection(connectionTable[i]->address(), true);
    }
    maximumPeers.store(0);
    endThreads.store(true);
    wakeUpdate();

    while (updateThreadRunning.load()) {
        std::this_thread::sleep_for(PollInterval);
    }
    if (network != nullptr) {
        // Started by startDriven: no socket and no threads to stop.
        network = nullptr;
        emptyQueues();
        bytesSentLastSecond.store(0);
        bytesReceivedLastSecond.store(0);
        std::lock_guard<Mutex> guard(connectionTableLock);
        connectionTable.clear();
        return;
    }
    // One byte to ourselves ends the receive thread's wait; the thread ignores every datagram
    // once it is told to stop. Should that byte not arrive (a firewall, say), the socket is told
    // to stop receiving, which ends the wait as well.
    const std::uint8_t wake = 0;
    UdpSocket::sendToHost(socket.load(), &wake, 1, "127.0.0.1", ownAddress.port);
    for (int polls = 0; receiveThreadRunning.load(); ++polls) {
        if (polls == WakeGraceMs / 10) {
            UdpSocket::stopReceiving(socket.load());
        }
        std::this_thread::sleep_for(PollInterval);
    }
    joinWorkers();

    SocketHandle open = socket.exchange(InvalidSocket);
    if (open != InvalidSocket) {
        UdpSocket::closeSocket(open);
    }
    emptyQueues();
    bytesSentLastSecond.store(0);
    bytesReceivedLastSecond.store(0);
    std::lock_guard<Mutex> guard(connectionTableLock);
    connectionTable.clear();
}

void Peer::stopFromReceiveThread() {
    // The socket failed under the receive thread. The peer stops as a shutdown would, but the
    // table, the queues and the thread objects stay until the application's next start,
    // shutdown or destruction: the application may still be inside an operation that reads them.
    maximumPeers.store(0);
    while (updateThreadRunning.load()) {
        std::this_thread::sleep_for(PollInterval);
    }
    SocketHandle open = socket.exchange(InvalidSocket);
    if (open != InvalidSocket) {
        UdpSocket::closeSocket(open);
    }
    bytesSentLastSecond.store(0);
    bytesReceivedLastSecond.store(0);
}

void Peer::emptyQueues() {
    InboundMessage* message = nullptr;
    {
        std::lock_guard<Mutex> taking(takenLock);
        std::lock_guard<std::mutex> guard(receiveQueueLock);
        for (RingQueue<InboundMessage*>* queue : {&takenMessages, &receiveQueue}) {
            while ((message = queue->pop()) != nullptr) {
                inboundMessagePool().give(message);
            }
        }
        takenWaiting.store(false);
        receiveQueueHolds.store(false);
    }
    std::lock_guard<Mutex> guard(syncQueueLock);
    while ((message = syncQueue.pop()) != nullptr) {
        inboundMessagePool().give(message);
    }
}

bool Peer::isRunning() {
    return !endThreads.load();
}

void Peer::setMaxIncoming(std::uint16_t value) {
    maxIncoming.store(value);
}

std::uint16_t Peer::getMaxIncoming() {
    return maxIncoming.load();
}

std::uint16_t Peer::getMaximumPeers() {
    return maximumPeers.load();
}

void Peer::setIncomingPassword(const std::uint8_t* bytes, std::int32_t length) {
    std::lock_guard<Mutex> guard(incomingPasswordLock);
    incomingPassword.reset();
    if (bytes != nullptr && length > 0) {
        incomingPassword.writeBytes(bytes, length);
    }
}

void Peer::copyIncomingPassword(std::uint8_t* out, std::int32_t length) {
    if (out == nullptr || length <= 0) {
        return;
    }
    std::lock_guard<Mutex> guard(incomingPasswordLock);
    const int count = std::min(length, incomingPassword.bytesUsed());
    if (count > 0) {
        std::memcpy(out, incomingPassword.data(), static_cast<std::size_t>(count));
    }
}

std::int32_t Peer::passwordLength() {
    std::lock_guard<Mutex> guard(incomingPasswordLock);
    return incomingPassword.bytesUsed();
}

void Peer::setPeriodicPing(bool enabled) {
    periodicPing.store(enabled);
}

// --- Slot table ---

RemoteConnection* Peer::findSlot(PeerAddress address) {
    if (address.isUnassigned()) {
        return nullptr;
    }
    const std::uint16_t slotCount = maximumPeers.load();
    for (std::uint16_t i = 0; i < slotCount; ++i) {
        if (connectionTable[i]->address() == address) {
            return connectionTable[i].get();
        }
    }
    return nullptr;
}

RemoteConnection* Peer::assignSlot(PeerAddress address, bool outgoing) {
    std::lock_guard<Mutex> guard(connectionTableLock);
    const std::uint16_t slotCount = maximumPeers.load();
    for (std::uint16_t i = 0; i < slotCount; ++i) {
        RemoteConnection& slot = *connectionTable[i];
        if (slot.isFree()) {
            openSlot(slot, address, outgoing);
            return &slot;
        }
    }
    return nullptr;
}

void Peer::openSlot(RemoteConnection& slot, PeerAddress address, bool outgoing) {
    std::lock_guard<Mutex> guard(slot.lock);
    // Reset before the address is published, so the worker threads never see the new
    // connection with the previous one's samples.
    resetSlot(slot, outgoing);
    // A message offered for the slot's previous connection after its reset would otherwise wait
    // for this one (offered for no one, it is dropped).
    slot.delivery.admitOffered(UnassignedAddress);
    slot.delivery.setTimingRules(rules);
    // A system that joined this peer has yet to show it can hear the acceptance; a connection
    // this peer made answered a request of its own.
    slot.awaitingConfirmation.store(!outgoing);
    slot.awaitingRejoinConfirmation.store(false);
    slot.addressHeldSince.store(slot.connectedAt.load());
    slot.tamperReported.store(false);
    slot.unreachableReported.store(false);
    slot.rejoinHeld.store(false);
    slot.setAddress(address);
}

RemoteConnection* Peer::takeOverUnconfirmed(PeerAddress address) {
    std::lock_guard<Mutex> guard(connectionTableLock);
    const std::uint32_t now = nowMs();
    const std::uint16_t slotCount = maximumPeers.load();
    // The incoming slots counted by address, from their addresses in order. One source address
    // may send requests from as many ports as it likes; counted by address, it holds no more of
    // a contested table than any other address that asks.
    incomingAddresses.clear();
    for (std::uint16_t i = 0; i < slotCount; ++i) {
        const RemoteConnection& slot = *connectionTable[i];
        if (!slot.isFree() && !slot.isOutgoing.load()) {
            incomingAddresses.push_back(slot.address().binaryAddress);
        }
    }
    std::sort(incomingAddresses.begin(), incomingAddresses.end());
    const auto holding = [&](std::uint32_t binaryAddress) {
        const auto range =
            std::equal_range(incomingAddresses.begin(), incomingAddresses.end(), binaryAddress);
        return static_cast<std::int32_t>(range.second - range.first);
    };
    std::int32_t holders = 0;
    for (std::size_t i = 0; i < incomingAddresses.size(); ++i) {
        holders += i == 0 || incomingAddresses[i] != incomingAddresses[i - 1] ? 1 : 0;
    }
    const std::int32_t askerHolds = holding(address.binaryAddress);
    const std::int32_t askers = holders + (askerHolds == 0 ? 1 : 0);
    const std::int32_t share =
        std::max<std::int32_t>(1, std::min<std::int32_t>(maxIncoming.load(), slotCount) / askers);

    // First a slot of the address furthest over its share, then the one that waited longest.
    RemoteConnection* chosen = nullptr;
    std::int32_t chosenExcess = 0;
    std::int32_t chosenWaitMs = 0;
    for (std::uint16_t i = 0; i < slotCount; ++i) {
        RemoteConnection& slot = *connectionTable[i];
        if (slot.isFree() || slot.isOutgoing.load() || !slot.awaitingConfirmation.load()) {
            continue;
        }
        const std::uint32_t holder = slot.address().binaryAddress;
        const std::int32_t held = holding(holder);
        const bool askersOwn = holder == address.binaryAddress;
        if (held < share || (!askersOwn && askerHolds >= share)) {
            continue;
        }
        // The joiner of a slot has a round trip to confirm: only an address that holds more than
        // its share gives one up sooner. Against another address the wait is the address's: one
        // that hands a slot from port to port of its own does not keep it young that way.
        const std::uint32_t since =
            askersOwn ? slot.connectedAt.load() : slot.addressHeldSince.load();
        const auto waitedMs = static_cast<std::int32_t>(now - since);
        const std::int32_t excess = askersOwn ? 0 : held - share;
        if (excess <= 0 && waitedMs < TakeOverAfterMs) {
            continue;
        }
        if (chosen == nullptr || excess > chosenExcess ||
            (excess == chosenExcess && waitedMs > chosenWaitMs)) {
            chosen = &slot;
            chosenExcess = excess;
            chosenWaitMs = waitedMs;
        }
    }
    if (chosen == nullptr) {
        return nullptr;
    }
    // Only the receive thread (this one) confirms a slot, and the update thread frees one only
    // under connectionTableLock, so the choice still holds.
    std::lock_guard<Mutex> slotGuard(chosen->lock);
    const bool sameAddress = chosen->address().binaryAddress == address.binaryAddress;
    const std::uint32_t heldSince = chosen->addressHeldSince.load();
    chosen->delivery.resetAll();
    openSlot(*chosen, address, false);
    if (sameAddress) {
        chosen->addressHeldSince.store(heldSince);
    }
    return chosen;
}

bool Peer::expireUnconfirmed(RemoteConnection& slot, PeerAddress address) {
    if (!slot.awaitingConfirmation.load() ||
        !isTimeBefore(slot.connectedAt.load() + UnconfirmedLifetimeMs, nowMs())) {
        return false;
    }
    std::lock_guard<Mutex> tableGuard(connectionTableLock);
    std::lock_guard<Mutex> slotGuard(slot.lock);
    // The time is read under the locks: a repeated JoinRequest may just have restarted the wait.
    if (slot.address() != address || !slot.awaitingConfirmation.load() ||
        !isTimeBefore(slot.connectedAt.load() + UnconfirmedLifetimeMs, nowMs())) {
        return false;
    }
    // The application never heard of this system, so it is not told either.
    slot.setAddress(UnassignedAddress);
    slot.delivery.resetAll();
    return true;
}

void Peer::resetSlot(RemoteConnection& slot, bool outgoing) {
    std::lock_guard<Mutex> guard(slot.lock);
    for (PingSample& sample : slot.pingSamples) {
        sample = PingSample{};
    }
    slot.pingIndex = 0;
    slot.lowestRoundTrip = -1;
    slot.pingTimer.restart();
    slot.isOutgoing.store(outgoing);
    slot.remoteStaticData.reset();
    const std::uint32_t now = nowMs();
    slot.connectedAt.store(now);
    slot.lastHeardAt.store(now);
    slot.externalAddress = UnassignedAddress;
}

std::int32_t Peer::countIncoming() {
    if (!isRunning()) {
        return 0;
    }
    std::int32_t count = 0;
    const std::uint16_t slotCount = maximumPeers.load();
    for (std::uint16_t i = 0; i < slotCount; ++i) {
        if (!connectionTable[i]->isFree() && !connectionTable[i]->isOutgoing.load()) {
            ++count;
        }
    }
    return count;
}

bool Peer::hasFreeSlot() {
    const std::uint16_t slotCount = maximumPeers.load();
    for (std::uint16_t i = 0; i < slotCount; ++i) {
        if (connectionTable[i]->isFree()) {
            return true;
        }
    }
    return false;
}

void Peer::dropConnection(PeerAddress address, bool sendNotice) {
    if (maximumPeers.load() == 0 || endThreads.load()) {
        return;
    }
    if (sendNotice) {
        const std::uint8_t notice = MessageId::LeaveNotice;
        sendBytes(&notice, 1, SendPriority::Urgent, DeliveryMode::BestEffort, 0, address, false,
                  false);
    }
    std::lock_guard<Mutex> tableGuard(connectionTableLock);
    RemoteConnection* slot = findSlot(address);
    if (slot == nullptr) {
        return;
    }
    std::lock_guard<Mutex> slotGuard(slot->lock);
    // Flush what is queued, the notice included, before the slot forgets the connection.
    slot->delivery.releasePartialDatagrams();
    slot->delivery.update(*this, address, datagramLimit.load());
    slot->setAddress(UnassignedAddress);
    slot->delivery.resetAll();
}

bool Peer::listConnections(PeerAddress* list, std::uint16_t& count) {
    const std::uint16_t capacity = count;
    count = 0;
    if (!isRunning()) {
        return false;
    }
    const std::uint16_t slotCount = maximumPeers.load();
    for (std::uint16_t i = 0; i < slotCount; ++i) {
        if (list != nullptr && count >= capacity) {
            break;
        }
        const PeerAddress address = connectionTable[i]->address();
        if (address.isUnassigned()) {
            continue;
        }
        if (list != nullptr) {
            list[count] = address;
        }
        ++count;
    }
    return false;
}

std::int32_t Peer::slotOfAddress(PeerAddress address) {
    if (address.isUnassigned()) {
        return -1;
    }
    const std::uint16_t slotCount = maximumPeers.load();
    for (std::uint16_t i = 0; i < slotCount; ++i) {
        if (connectionTable[i]->address() == address) {
            return i;
        }
    }
    return -1;
}

PeerAddress Peer::addressOfSlot(std::int32_t index) {
    if (index < 0 || index >= maximumPeers.load()) {
        return UnassignedAddress;
    }
    return connectionTable[static_cast<std::size_t>(index)]->address();
}

bool Peer::readSlot(std::int32_t index, PeerAddress& address, std::int16_t& roundTrip) {
    if (index < 0 || index >= maximumPeers.load()) {
        return false;
    }
    RemoteConnection& slot = *connectionTable[static_cast<std::size_t>(index)];
    std::lock_guard<Mutex> guard(slot.lock);
    address = slot.address();
    roundTrip = slot.pingSamples[slot.pingIndex].roundTrip;
    return !address.isUnassigned();
}

bool Peer::copyRemoteStaticData(PeerAddress address, std::vector<std::uint8_t>& out) {
    RemoteConnection* slot = findSlot(address);
    if (slot == nullptr) {
        return false;
    }
    std::lock_guard<Mutex> guard(slot->lock);
    const std::uint8_t* bytes = slot->remoteStaticData.data();
    out.assign(bytes, bytes + slot->remoteStaticData.bytesUsed());
    return true;
}

PeerAddress Peer::getOwnAddress() {
    return ownAddress;
}

PeerAddress Peer::getExternalAddress(PeerAddress address) {
    RemoteConnection* slot = findSlot(address);
    if (slot == nullptr) {
        return UnassignedAddress;
    }
    std::lock_guard<Mutex> guard(slot->lock);
    return slot->externalAddress;
}

std::uint32_t Peer::getConnectionAge(PeerAddress address) {
    RemoteConnection* slot = findSlot(address);
    return slot == nullptr ? 0 : nowMs() - slot->connectedAt.load();
}

// --- Static data ---

BitBuffer* Peer::getStaticData(PeerAddress address) {
    if (address == ownAddress) {
        return &localStaticData;
    }
    RemoteConnection* slot = findSlot(address);
    return slot == nullptr ? nullptr : &slot->remoteStaticData;
}

void Peer::setStaticData(PeerAddress address, const std::uint8_t* bytes, std::int32_t length) {
    auto fill = [&](BitBuffer& target) {
        target.reset();
        if (bytes != nullptr && length > 0) {
            target.writeBytes(bytes, length);
        }
    };
    if (address == ownAddress) {
        std::lock_guard<Mutex> guard(localStaticDataLock);
        fill(localStaticData);
        return;
    }
    RemoteConnection* slot = findSlot(address);
    if (slot != nullptr) {
        std::lock_guard<Mutex> guard(slot->lock);
        fill(slot->remoteStaticData);
    }
}

// --- Datagram size and local addresses ---

bool Peer::setDatagramLimit(std::int32_t byteCount) {
    if (isRunning()) {
        return false;
    }
    datagramLimit.store(std::clamp(byteCount, 512, 8000));
    return true;
}

std::int32_t Peer::getDatagramLimit() {
    return datagramLimit.load();
}

std::int32_t Peer::getLocalAddressCount() {
    LocalAddressList list{};
    UdpSocket::getLocalAddresses(list);
    std::int32_t count = 0;
    while (count < kMaxLocalAddresses && list.slots[count][0] != '\0') {
        ++count;
    }
    return count;
}

const char* Peer::addressToText(PeerAddress address) {
    std::strncpy(addressText, UdpSocket::addressToText(address.binaryAddress),
                 sizeof addressText - 1);
    return addressText;
}

const char* Peer::getLocalAddressText(std::uint32_t index) {
    LocalAddressList list{};
    UdpSocket::getLocalAddresses(list);
    const std::uint32_t entry = std::min<std::uint32_t>(index, kMaxLocalAddresses - 1);
    std::memcpy(localAddressText, list.slots[entry], sizeof localAddressText);
    localAddressText[sizeof localAddressText - 1] = '\0';
    return localAddressText;
}

std::uint32_t Peer::firstLocalAddress() {
    LocalAddressList list{};
    UdpSocket::getLocalAddresses(list);
    // A host without a local address talks to itself through the loopback interface.
    return list.slots[0][0] != '\0' ? UdpSocket::parseAddress(list.slots[0])
                                    : UdpSocket::parseAddress("127.0.0.1");
}
