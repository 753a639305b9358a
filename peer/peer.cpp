// Start and shutdown of the peer, and the operations of its interface: each enters the core
// (CoreAccess) for as long as it needs it.

#include "peer/peer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "delivery/wrap_around.h"
#include "foundation/clock.h"
#include "foundation/inbound_message_pool.h"
#include "peer/peer_driver.h"

namespace {

constexpr auto PollInterval = std::chrono::milliseconds(10);
constexpr int WakeGraceMs = 200;

const TimeSource& processTimeSource() {
    static SystemTimeSource source;
    return source;
}

}  // namespace

// The figures Peer names without the headers that define them.
static_assert(Peer::UnconfirmedLifetimeMs == ConnectionTable::UnconfirmedLifetimeMs);
static_assert(Peer::TakeOverAfterMs == ConnectionTable::TakeOverAfterMs);
static_assert(Peer::MaxStaticDataBytes == TransportCore::MaxStaticDataBytes);

Peer::Driver::Driver(Peer& owner, const TimeSource& timeSource)
    : facade(owner), time(timeSource), core(time) {
    core.setCompression(&compression);
}

Peer::Peer(const TimeSource* timeSource)
    : driver_(std::make_unique<Driver>(
          *this, timeSource != nullptr ? *timeSource : processTimeSource())) {}

Peer::~Peer() {
    shutdown();
    driver_->joinWorkers();
}

void Peer::Driver::leaveCore(std::unique_lock<RankedMutex<LockRank::PeerCore>>& guard) {
    // What the core sent goes out once the lock is left: the system call holds up no other
    // thread that waits to enter. The outlet keeps it behind what other threads took before and
    // have yet to send, so that datagrams go in the order they were built.
    BatchingOutlet::Taken sends;
    outlet.takeInto(sends);
    const bool handOver = !core.deliveredMessages().isEmpty();
    if (handOver) {
        queueHandedOver(core.deliveredMessages());
    }
    if (!core.deliveredBlockUpdates().isEmpty()) {
        std::lock_guard sync(syncQueueLock);
        while (InboundMessage* update = core.deliveredBlockUpdates().pop()) {
            syncQueue.push(update);
        }
    }
    while (InboundMessage* call = core.deliveredRemoteCalls().pop()) {
        callsToRun.push_back(call);
    }
    answersWaiting.store(core.awaitsCaughtUp(), std::memory_order_relaxed);
    const std::uint32_t dueInMs = core.msUntilPassAsked();
    // The calls are run by this thread alone, with the lock left: taken out of the shared
    // storage first.
    std::vector<InboundMessage*> calls;
    if (!callsToRun.empty()) {
        calls.swap(callsToRun);
    }
    guard.unlock();
    sends.send();
    if (dueInMs != DeliveryLayer::NothingDueMs && std::this_thread::get_id() != updateThreadId &&
        isTimeBefore(nowMs() + dueInMs, plannedPassAt.load())) {
        wakeUpdate(dueInMs);
    }
    if (handOver) {
        announceHandedOver();
    }
    for (InboundMessage* call : calls) {
        procedures.handleRemoteCall(call->data.get(), call->byteLength, call->sender);
        inboundMessagePool().give(call);
    }
}

// --- Start and shutdown ---

bool Peer::start(std::uint16_t maximumPeersArg, std::uint16_t localPort, std::int32_t mode) {
    if (!driver_->endThreads.load()) {
        return true;  // running: the table stays
    }
    // A peer that stopped itself may still be finishing (closing its socket); its threads are
    // waited for before anything is set up again.
    driver_->joinWorkers();
    if (driver_->socket.load() == InvalidSocket) {
        SocketHandle bound = UdpSocket::createBoundSocket(localPort);
        if (bound == InvalidSocket) {
            return false;
        }
        driver_->socket.store(bound);
    }
    driver_->emptyQueues();
    driver_->compression.resetCounters();
    driver_->threadMode.store(mode);
    // A peer started on port 0 got a free port from the system; its own address names that one,
    // so the wake-up datagram of shutdown finds the socket.
    const std::uint16_t boundPort =
        localPort != 0 ? localPort : UdpSocket::localPort(driver_->socket.load());
    driver_->ownAddress = PeerAddress{firstLocalAddress(), boundPort};
    {
        std::lock_guard guard(driver_->coreLock);
        driver_->outlet.sendThroughSocket(driver_->socket.load());
        // In thread mode 0 the caller's thread sends what it queues; otherwise the update thread
        // does, which never sleeps.
        driver_->core.setSendsAtOnce(mode == 0);
        driver_->core.setDatagramLimit(driver_->datagramLimit.load());
        driver_->core.open(maximumPeersArg, driver_->ownAddress, driver_->outlet);
        driver_->resetBurstMarks(maximumPeersArg);
    }
    driver_->maximumPeers.store(maximumPeersArg);
    driver_->driven.store(false);
    driver_->endThreads.store(false);

    if (!driver_->startThread(driver_->updateThread, &Driver::updateLoop) ||
        !driver_->startThread(driver_->receiveThread, &Driver::receiveLoop)) {
        shutdown();
        return false;
    }
    while (!(driver_->updateThreadRunning.load() && driver_->receiveThreadRunning.load())) {
        if (driver_->endThreads.load()) {  // the receive thread failed at once and stopped the peer
            return false;
        }
        std::this_thread::sleep_for(PollInterval);
    }
    return true;
}

bool Peer::startDriven(std::uint16_t maximumPeersArg, PeerAddress own, DatagramSink& sink) {
    if (isRunning() || driver_->socket.load() != InvalidSocket) {
        return false;
    }
    driver_->joinWorkers();
    driver_->emptyQueues();
    driver_->compression.resetCounters();
    driver_->threadMode.store(0);
    driver_->ownAddress = own;
    {
        std::lock_guard guard(driver_->coreLock);
        driver_->outlet.sendThrough(sink);
        // What is queued waits for the caller's next update pass.
        driver_->core.setSendsAtOnce(false);
        driver_->core.setDatagramLimit(driver_->datagramLimit.load());
        driver_->core.open(maximumPeersArg, own, driver_->outlet);
        driver_->resetBurstMarks(maximumPeersArg);
    }
    driver_->maximumPeers.store(maximumPeersArg);
    driver_->driven.store(true);
    driver_->endThreads.store(false);
    return true;
}

bool Peer::Driver::startThread(std::thread& thread, void (Driver::*loop)()) {
    try {
        thread = std::thread(loop, this);
    } catch (const std::system_error&) {
        return false;
    }
    // Thread mode 2 asks for the highest priority; an unprivileged process on this platform
    // cannot raise it, so both threads run at the normal priority in every mode.
    return true;
}

void Peer::Driver::joinWorkers() {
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
    {
        Driver::CoreAccess access(*driver_);
        access->close();  // every connection is told, and the notices go out
    }
    driver_->maximumPeers.store(0);
    driver_->endThreads.store(true);
    driver_->wakeUpdate();
    while (driver_->updateThreadRunning.load()) {
        std::this_thread::sleep_for(PollInterval);
    }
    if (driver_->driven.exchange(false)) {
        // Started by startDriven: no socket and no threads to stop.
        {
            std::lock_guard guard(driver_->coreLock);
            driver_->outlet.close();
        }
        driver_->emptyQueues();
        return;
    }
    // One byte to ourselves ends the receive thread's wait; the thread ignores every datagram
    // once it is told to stop. Should that byte not arrive (a firewall, say), the socket is told
    // to stop receiving, which ends the wait as well.
    if (driver_->receiveThreadRunning.load()) {
        const std::uint8_t wake = 0;
        UdpSocket::sendToHost(driver_->socket.load(), &wake, 1, "127.0.0.1",
                              driver_->ownAddress.port);
    }
    for (int polls = 0; driver_->receiveThreadRunning.load(); ++polls) {
        if (polls == WakeGraceMs / 10) {
            UdpSocket::stopReceiving(driver_->socket.load());
        }
        std::this_thread::sleep_for(PollInterval);
    }
    driver_->joinWorkers();
    {
        std::lock_guard guard(driver_->coreLock);
        driver_->outlet.close();
    }
    SocketHandle open = driver_->socket.exchange(InvalidSocket);
    if (open != InvalidSocket) {
        UdpSocket::closeSocket(open);
    }
    driver_->emptyQueues();
}

void Peer::Driver::stopFromReceiveThread() {
    // The socket failed under the receive thread. The peer stops as a shutdown would, but the
    // queued messages and the thread objects stay until the application's next start, shutdown
    // or destruction: the application may still be inside an operation that reads them.
    {
        std::lock_guard guard(coreLock);
        outlet.close();  // nothing more goes out through the failed socket
        core.close();
    }
    maximumPeers.store(0);
    wakeUpdate();
    while (updateThreadRunning.load()) {
        std::this_thread::sleep_for(PollInterval);
    }
    SocketHandle open = socket.exchange(InvalidSocket);
    if (open != InvalidSocket) {
        UdpSocket::closeSocket(open);
    }
}

bool Peer::isRunning() {
    return !driver_->endThreads.load();
}

SocketHandle Peer::socketHandle() const {
    return driver_->socket.load();
}

std::uint32_t Peer::nowMs() const {
    return driver_->nowMs();
}

// --- Settings ---

void Peer::setMaxIncoming(std::uint16_t value) {
    std::lock_guard guard(driver_->coreLock);
    driver_->core.setMaxIncoming(value);
}

std::uint16_t Peer::getMaxIncoming() {
    std::lock_guard guard(driver_->coreLock);
    return driver_->core.getMaxIncoming();
}

std::uint16_t Peer::getMaximumPeers() {
    return driver_->maximumPeers.load();
}

void Peer::setIncomingPassword(const std::uint8_t* bytes, std::int32_t length) {
    std::lock_guard guard(driver_->coreLock);
    driver_->core.setIncomingPassword(bytes, length);
}

void Peer::copyIncomingPassword(std::uint8_t* out, std::int32_t length) {
    std::lock_guard guard(driver_->coreLock);
    driver_->core.copyIncomingPassword(out, length);
}

std::int32_t Peer::passwordLength() {
    std::lock_guard guard(driver_->coreLock);
    return driver_->core.passwordLength();
}

void Peer::setPeriodicPing(bool enabled) {
    std::lock_guard guard(driver_->coreLock);
    driver_->core.setPeriodicPing(enabled);
}

bool Peer::periodicPingEnabled() {
    std::lock_guard guard(driver_->coreLock);
    return driver_->core.periodicPingEnabled();
}

void Peer::setTimingRules(const TimingRules& chosen) {
    std::lock_guard guard(driver_->coreLock);
    driver_->core.setTimingRules(chosen);
}

TimingRules Peer::timingRules() {
    std::lock_guard guard(driver_->coreLock);
    return driver_->core.timingRules();
}

void Peer::setRedundantCopies(std::uint32_t channels, int copies) {
    std::lock_guard guard(driver_->coreLock);
    TimingRules rules = driver_->core.timingRules();
    rules.redundantCopies = std::clamp(copies, 0, TimingRules::MaxRedundantCopies);
    rules.redundantChannels = rules.redundantCopies > 0 ? channels : 0;
    driver_->core.setTimingRules(rules);
}

void Peer::setPathMtuCeiling(std::int32_t ceiling) {
    std::lock_guard guard(driver_->coreLock);
    TimingRules rules = driver_->core.timingRules();
    rules.pathMtuCeiling = std::clamp(ceiling, 0, DeliveryLayer::MaxMtu);
    driver_->core.setTimingRules(rules);
}

TimingProfile Peer::timingProfile() const {
    return driver_->profile.load(std::memory_order_relaxed);
}

void Peer::setLookAgainUs(int microseconds) {
    driver_->lookAgainUs.store(microseconds);
}

void Peer::setMessageSignal(MessageSignal* signal) {
    driver_->messageSignal.store(signal);
}

void Peer::setTimingProfile(TimingProfile chosen) {
    driver_->profile.store(chosen, std::memory_order_relaxed);
    setTimingRules(timingRulesFor(chosen));
    setLookAgainUs(chosen == TimingProfile::Responsive ? LookAgainUs : 0);
}

void Peer::setDatagramHook(DatagramHook* hook) {
    std::lock_guard guard(driver_->coreLock);
    driver_->core.setDatagramHook(hook);
}

bool Peer::setDatagramLimit(std::int32_t byteCount) {
    if (isRunning()) {
        return false;
    }
    driver_->datagramLimit.store(
        std::clamp(byteCount, DeliveryLayer::MinMtu, DeliveryLayer::MaxMtu));
    return true;
}

std::int32_t Peer::getDatagramLimit() {
    return driver_->datagramLimit.load();
}

// --- Connections ---

bool Peer::connectTo(const char* host, std::uint16_t port, const std::uint8_t* password,
                     std::int32_t length) {
    if (host == nullptr || !isRunning()) {
        return false;
    }
    std::string dotted = host;
    if (!(host[0] >= '0' && host[0] <= '2')) {
        const char* resolved = UdpSocket::resolveHostAddress(host);
        if (resolved == nullptr) {
            return false;
        }
        dotted = resolved;
    }
    bool unreachable = false;
    bool sent = false;
    {
        Driver::CoreAccess access(*driver_);
        sent = access->connect(PeerAddress{UdpSocket::parseAddress(dotted.c_str()), port}, password,
                               length, unreachable);
    }
    if (unreachable && !driver_->driven.load()) {
        // The socket is done for: its receive fails from now on, and the receive thread stops
        // the peer and closes it.
        UdpSocket::stopReceiving(driver_->socket.load());
    }
    return sent;
}

void Peer::dropConnection(PeerAddress address, bool sendNotice) {
    if (!isRunning()) {
        return;
    }
    Driver::CoreAccess access(*driver_);
    access->dropConnection(address, sendNotice);
}

bool Peer::listConnections(PeerAddress* list, std::uint16_t& count) {
    const std::uint16_t capacity = count;
    count = 0;
    if (!isRunning()) {
        return false;
    }
    std::lock_guard guard(driver_->coreLock);
    count = driver_->core.listConnections(list, capacity);
    return false;
}

std::int32_t Peer::slotOfAddress(PeerAddress address) {
    std::lock_guard guard(driver_->coreLock);
    return driver_->core.slotOfAddress(address);
}

PeerAddress Peer::addressOfSlot(std::int32_t index) {
    std::lock_guard guard(driver_->coreLock);
    return driver_->core.addressOfSlot(index);
}

bool Peer::isConnectedTo(PeerAddress address) {
    return slotOfAddress(address) >= 0;
}

bool Peer::readSlot(std::int32_t index, PeerAddress& address, std::int16_t& roundTrip) {
    std::lock_guard guard(driver_->coreLock);
    return driver_->core.readSlot(index, address, roundTrip);
}

void Peer::queueLocal(std::uint8_t id, PeerAddress sender) {
    Driver::CoreAccess access(*driver_);
    access->queueLocal(id, sender);
}

PeerAddress Peer::getOwnAddress() {
    return driver_->ownAddress;
}

PeerAddress Peer::getExternalAddress(PeerAddress address) {
    std::lock_guard guard(driver_->coreLock);
    return driver_->core.externalAddress(address);
}

std::uint32_t Peer::getConnectionAge(PeerAddress address) {
    std::lock_guard guard(driver_->coreLock);
    return driver_->core.connectionAge(address);
}

// --- Round trips ---

void Peer::ping(PeerAddress address) {
    if (!isRunning()) {
        return;
    }
    Driver::CoreAccess access(*driver_);
    access->ping(address);
}

std::int32_t Peer::getAverageRoundTrip(PeerAddress address) {
    std::lock_guard guard(driver_->coreLock);
    return driver_->core.averageRoundTrip(address);
}

std::int32_t Peer::getLastRoundTrip(PeerAddress address) {
    std::lock_guard guard(driver_->coreLock);
    return driver_->core.lastRoundTrip(address);
}

std::int32_t Peer::getLowestRoundTrip(PeerAddress address) {
    std::lock_guard guard(driver_->coreLock);
    return driver_->core.lowestRoundTrip(address);
}

std::int32_t Peer::clockOffsetOf(PeerAddress address) {
    std::lock_guard guard(driver_->coreLock);
    return driver_->core.clockOffsetOf(address);
}

// --- Static data ---

BitBuffer* Peer::getStaticData(PeerAddress address) {
    std::lock_guard guard(driver_->coreLock);
    return driver_->core.staticData(address);
}

void Peer::setStaticData(PeerAddress address, const std::uint8_t* bytes, std::int32_t length) {
    std::lock_guard guard(driver_->coreLock);
    driver_->core.setStaticData(address, bytes, length);
}

void Peer::sendStaticData(PeerAddress address) {
    if (!isRunning()) {
        return;
    }
    Driver::CoreAccess access(*driver_);
    access->sendStaticData(address);
}

bool Peer::copyRemoteStaticData(PeerAddress address, std::vector<std::uint8_t>& out) {
    std::lock_guard guard(driver_->coreLock);
    return driver_->core.copyRemoteStaticData(address, out);
}

// --- Statistics ---

double Peer::getAverageResendRatio() {
    std::lock_guard guard(driver_->coreLock);
    return driver_->core.totals().averageResendRatio;
}

std::int32_t Peer::getEnvelopesSent() {
    std::lock_guard guard(driver_->coreLock);
    return driver_->core.totals().envelopesSent;
}

std::int32_t Peer::getDatagramsSent() {
    std::lock_guard guard(driver_->coreLock);
    return driver_->core.totals().datagramsSent;
}

std::int32_t Peer::getEnvelopesResent() {
    std::lock_guard guard(driver_->coreLock);
    return driver_->core.totals().envelopesResent;
}

std::int32_t Peer::getEnvelopesReceived() {
    std::lock_guard guard(driver_->coreLock);
    return driver_->core.totals().envelopesReceived;
}

std::int32_t Peer::getBytesSent() {
    std::lock_guard guard(driver_->coreLock);
    return driver_->core.totals().bytesSent;
}

bool Peer::getConnectionFigures(PeerAddress address, ConnectionFigures& out) {
    std::lock_guard guard(driver_->coreLock);
    return driver_->core.connectionFigures(address, out);
}

std::int32_t Peer::getBytesReceived() {
    std::lock_guard guard(driver_->coreLock);
    return driver_->core.totals().bytesReceived;
}

std::int32_t Peer::getAwaitingAcknowledgement() {
    std::lock_guard guard(driver_->coreLock);
    return driver_->core.totals().awaitingAcknowledgement;
}

std::int32_t Peer::getBytesSentLastSecond() {
    std::lock_guard guard(driver_->coreLock);
    return driver_->core.bytesSentLastSecond();
}

std::int32_t Peer::getBytesReceivedLastSecond() {
    std::lock_guard guard(driver_->coreLock);
    return driver_->core.bytesReceivedLastSecond();
}

std::int32_t Peer::getWindowTotal() {
    std::lock_guard guard(driver_->coreLock);
    return driver_->core.totals().windowTotal;
}

std::int32_t Peer::getQueuedForSending() {
    std::lock_guard guard(driver_->coreLock);
    return driver_->core.totals().queuedForSending;
}

DeliveryDropCounts Peer::getDropCounts() {
    std::lock_guard guard(driver_->coreLock);
    return driver_->core.dropCounts();
}

Peer::SocketTraffic Peer::getSocketTraffic() {
    std::lock_guard guard(driver_->coreLock);
    return driver_->core.traffic();
}

Peer::WithheldCounts Peer::getWithheldCounts() {
    std::lock_guard guard(driver_->coreLock);
    return driver_->core.withheld();
}

// --- Local addresses ---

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
    std::strncpy(driver_->addressText, UdpSocket::addressToText(address.binaryAddress),
                 sizeof driver_->addressText - 1);
    return driver_->addressText;
}

const char* Peer::getLocalAddressText(std::uint32_t index) {
    LocalAddressList list{};
    UdpSocket::getLocalAddresses(list);
    const std::uint32_t entry = std::min<std::uint32_t>(index, kMaxLocalAddresses - 1);
    std::memcpy(driver_->localAddressText, list.slots[entry], sizeof driver_->localAddressText);
    driver_->localAddressText[sizeof driver_->localAddressText - 1] = '\0';
    return driver_->localAddressText;
}

std::uint32_t Peer::firstLocalAddress() {
    LocalAddressList list{};
    UdpSocket::getLocalAddresses(list);
    // A host without a local address talks to itself through the loopback interface.
    return list.slots[0][0] != '\0' ? UdpSocket::parseAddress(list.slots[0])
                                    : UdpSocket::parseAddress("127.0.0.1");
}
