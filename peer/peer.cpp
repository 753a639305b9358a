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
#include "foundation/thread_own.h"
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
    : driver(std::make_unique<Driver>(*this,
                                      timeSource != nullptr ? *timeSource : processTimeSource())) {}

Peer::~Peer() {
    shutdown();
    driver->joinWorkers();
}

void Peer::Driver::leaveCore(std::unique_lock<RankedMutex<LockRank::PeerCore>>& guard) {
    // What the core sent goes out once the lock is left: the system call holds up no other
    // thread that waits to enter.
    // On a thread whose end has freed its own, they go before the lock is left.
    BatchingOutlet::Taken* const sends = ownOfThisThread<BatchingOutlet::Taken>();
    if (sends != nullptr) {
        outlet.takeInto(*sends);
    } else {
        outlet.flush();
    }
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
    if (sends != nullptr) {
        sends->send();
    }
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
    if (!driver->endThreads.load()) {
        return true;  // running: the table stays
    }
    // A peer that stopped itself may still be finishing (closing its socket); its threads are
    // waited for before anything is set up again.
    driver->joinWorkers();
    if (driver->socket.load() == InvalidSocket) {
        SocketHandle bound = UdpSocket::createBoundSocket(localPort);
        if (bound == InvalidSocket) {
            return false;
        }
        driver->socket.store(bound);
    }
    driver->emptyQueues();
    driver->compression.resetCounters();
    driver->threadMode.store(mode);
    // A peer started on port 0 got a free port from the system; its own address names that one,
    // so the wake-up datagram of shutdown finds the socket.
    const std::uint16_t boundPort =
        localPort != 0 ? localPort : UdpSocket::localPort(driver->socket.load());
    driver->ownAddress = PeerAddress{firstLocalAddress(), boundPort};
    {
        std::lock_guard guard(driver->coreLock);
        driver->outlet.sendThroughSocket(driver->socket.load());
        // In thread mode 0 the caller's thread sends what it queues; otherwise the update thread
        // does, which never sleeps.
        driver->core.setSendsAtOnce(mode == 0);
        driver->core.setDatagramLimit(driver->datagramLimit.load());
        driver->core.open(maximumPeersArg, driver->ownAddress, driver->outlet);
        driver->resetBurstMarks(maximumPeersArg);
    }
    driver->maximumPeers.store(maximumPeersArg);
    driver->driven.store(false);
    driver->endThreads.store(false);

    if (!driver->startThread(driver->updateThread, &Driver::updateLoop) ||
        !driver->startThread(driver->receiveThread, &Driver::receiveLoop)) {
        shutdown();
        return false;
    }
    while (!(driver->updateThreadRunning.load() && driver->receiveThreadRunning.load())) {
        if (driver->endThreads.load()) {  // the receive thread failed at once and stopped the peer
            return false;
        }
        std::this_thread::sleep_for(PollInterval);
    }
    return true;
}

bool Peer::startDriven(std::uint16_t maximumPeersArg, PeerAddress own, DatagramSink& sink) {
    if (isRunning() || driver->socket.load() != InvalidSocket) {
        return false;
    }
    driver->joinWorkers();
    driver->emptyQueues();
    driver->compression.resetCounters();
    driver->threadMode.store(0);
    driver->ownAddress = own;
    {
        std::lock_guard guard(driver->coreLock);
        driver->outlet.sendThrough(sink);
        // What is queued waits for the caller's next update pass.
        driver->core.setSendsAtOnce(false);
        driver->core.setDatagramLimit(driver->datagramLimit.load());
        driver->core.open(maximumPeersArg, own, driver->outlet);
        driver->resetBurstMarks(maximumPeersArg);
    }
    driver->maximumPeers.store(maximumPeersArg);
    driver->driven.store(true);
    driver->endThreads.store(false);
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
        Driver::CoreAccess access(*driver);
        access->close();  // every connection is told, and the notices go out
    }
    driver->maximumPeers.store(0);
    driver->endThreads.store(true);
    driver->wakeUpdate();
    while (driver->updateThreadRunning.load()) {
        std::this_thread::sleep_for(PollInterval);
    }
    if (driver->driven.exchange(false)) {
        // Started by startDriven: no socket and no threads to stop.
        {
            std::lock_guard guard(driver->coreLock);
            driver->outlet.close();
        }
        driver->emptyQueues();
        return;
    }
    // One byte to ourselves ends the receive thread's wait; the thread ignores every datagram
    // once it is told to stop. Should that byte not arrive (a firewall, say), the socket is told
    // to stop receiving, which ends the wait as well.
    if (driver->receiveThreadRunning.load()) {
        const std::uint8_t wake = 0;
        UdpSocket::sendToHost(driver->socket.load(), &wake, 1, "127.0.0.1",
                              driver->ownAddress.port);
    }
    for (int polls = 0; driver->receiveThreadRunning.load(); ++polls) {
        if (polls == WakeGraceMs / 10) {
            UdpSocket::stopReceiving(driver->socket.load());
        }
        std::this_thread::sleep_for(PollInterval);
    }
    driver->joinWorkers();
    {
        std::lock_guard guard(driver->coreLock);
        driver->outlet.close();
    }
    SocketHandle open = driver->socket.exchange(InvalidSocket);
    if (open != InvalidSocket) {
        UdpSocket::closeSocket(open);
    }
    driver->emptyQueues();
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
    return !driver->endThreads.load();
}

SocketHandle Peer::socketHandle() const {
    return driver->socket.load();
}

std::uint32_t Peer::nowMs() const {
    return driver->nowMs();
}

// --- Settings ---

void Peer::setMaxIncoming(std::uint16_t value) {
    std::lock_guard guard(driver->coreLock);
    driver->core.setMaxIncoming(value);
}

std::uint16_t Peer::getMaxIncoming() {
    std::lock_guard guard(driver->coreLock);
    return driver->core.getMaxIncoming();
}

std::uint16_t Peer::getMaximumPeers() {
    return driver->maximumPeers.load();
}

void Peer::setIncomingPassword(const std::uint8_t* bytes, std::int32_t length) {
    std::lock_guard guard(driver->coreLock);
    driver->core.setIncomingPassword(bytes, length);
}

void Peer::copyIncomingPassword(std::uint8_t* out, std::int32_t length) {
    std::lock_guard guard(driver->coreLock);
    driver->core.copyIncomingPassword(out, length);
}

std::int32_t Peer::passwordLength() {
    std::lock_guard guard(driver->coreLock);
    return driver->core.passwordLength();
}

void Peer::setPeriodicPing(bool enabled) {
    std::lock_guard guard(driver->coreLock);
    driver->core.setPeriodicPing(enabled);
}

bool Peer::periodicPingEnabled() {
    std::lock_guard guard(driver->coreLock);
    return driver->core.periodicPingEnabled();
}

void Peer::setTimingRules(const TimingRules& chosen) {
    std::lock_guard guard(driver->coreLock);
    driver->core.setTimingRules(chosen);
}

TimingRules Peer::timingRules() {
    std::lock_guard guard(driver->coreLock);
    return driver->core.timingRules();
}

TimingProfile Peer::timingProfile() const {
    return driver->profile.load(std::memory_order_relaxed);
}

void Peer::setLookAgainUs(int microseconds) {
    driver->lookAgainUs.store(microseconds);
}

void Peer::setMessageSignal(MessageSignal* signal) {
    driver->messageSignal.store(signal);
}

void Peer::setTimingProfile(TimingProfile chosen) {
    driver->profile.store(chosen, std::memory_order_relaxed);
    setTimingRules(timingRulesFor(chosen));
    setLookAgainUs(chosen == TimingProfile::Responsive ? LookAgainUs : 0);
}

void Peer::setDatagramHook(DatagramHook* hook) {
    std::lock_guard guard(driver->coreLock);
    driver->core.setDatagramHook(hook);
}

bool Peer::setDatagramLimit(std::int32_t byteCount) {
    if (isRunning()) {
        return false;
    }
    driver->datagramLimit.store(
        std::clamp(byteCount, DeliveryLayer::MinMtu, DeliveryLayer::MaxMtu));
    return true;
}

std::int32_t Peer::getDatagramLimit() {
    return driver->datagramLimit.load();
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
        Driver::CoreAccess access(*driver);
        sent = access->connect(PeerAddress{UdpSocket::parseAddress(dotted.c_str()), port}, password,
                               length, unreachable);
    }
    if (unreachable && !driver->driven.load()) {
        // The socket is done for: its receive fails from now on, and the receive thread stops
        // the peer and closes it.
        UdpSocket::stopReceiving(driver->socket.load());
    }
    return sent;
}

void Peer::dropConnection(PeerAddress address, bool sendNotice) {
    if (!isRunning()) {
        return;
    }
    Driver::CoreAccess access(*driver);
    access->dropConnection(address, sendNotice);
}

bool Peer::listConnections(PeerAddress* list, std::uint16_t& count) {
    const std::uint16_t capacity = count;
    count = 0;
    if (!isRunning()) {
        return false;
    }
    std::lock_guard guard(driver->coreLock);
    count = driver->core.listConnections(list, capacity);
    return false;
}

std::int32_t Peer::slotOfAddress(PeerAddress address) {
    std::lock_guard guard(driver->coreLock);
    return driver->core.slotOfAddress(address);
}

PeerAddress Peer::addressOfSlot(std::int32_t index) {
    std::lock_guard guard(driver->coreLock);
    return driver->core.addressOfSlot(index);
}

bool Peer::isConnectedTo(PeerAddress address) {
    return slotOfAddress(address) >= 0;
}

bool Peer::readSlot(std::int32_t index, PeerAddress& address, std::int16_t& roundTrip) {
    std::lock_guard guard(driver->coreLock);
    return driver->core.readSlot(index, address, roundTrip);
}

void Peer::queueLocal(std::uint8_t id, PeerAddress sender) {
    Driver::CoreAccess access(*driver);
    access->queueLocal(id, sender);
}

PeerAddress Peer::getOwnAddress() {
    return driver->ownAddress;
}

PeerAddress Peer::getExternalAddress(PeerAddress address) {
    std::lock_guard guard(driver->coreLock);
    return driver->core.externalAddress(address);
}

std::uint32_t Peer::getConnectionAge(PeerAddress address) {
    std::lock_guard guard(driver->coreLock);
    return driver->core.connectionAge(address);
}

// --- Round trips ---

void Peer::ping(PeerAddress address) {
    if (!isRunning()) {
        return;
    }
    Driver::CoreAccess access(*driver);
    access->ping(address);
}

std::int32_t Peer::getAverageRoundTrip(PeerAddress address) {
    std::lock_guard guard(driver->coreLock);
    return driver->core.averageRoundTrip(address);
}

std::int32_t Peer::getLastRoundTrip(PeerAddress address) {
    std::lock_guard guard(driver->coreLock);
    return driver->core.lastRoundTrip(address);
}

std::int32_t Peer::getLowestRoundTrip(PeerAddress address) {
    std::lock_guard guard(driver->coreLock);
    return driver->core.lowestRoundTrip(address);
}

std::int32_t Peer::clockOffsetOf(PeerAddress address) {
    std::lock_guard guard(driver->coreLock);
    return driver->core.clockOffsetOf(address);
}

// --- Static data ---

BitBuffer* Peer::getStaticData(PeerAddress address) {
    std::lock_guard guard(driver->coreLock);
    return driver->core.staticData(address);
}

void Peer::setStaticData(PeerAddress address, const std::uint8_t* bytes, std::int32_t length) {
    std::lock_guard guard(driver->coreLock);
    driver->core.setStaticData(address, bytes, length);
}

void Peer::sendStaticData(PeerAddress address) {
    if (!isRunning()) {
        return;
    }
    Driver::CoreAccess access(*driver);
    access->sendStaticData(address);
}

bool Peer::copyRemoteStaticData(PeerAddress address, std::vector<std::uint8_t>& out) {
    std::lock_guard guard(driver->coreLock);
    return driver->core.copyRemoteStaticData(address, out);
}

// --- Statistics ---

double Peer::getAverageResendRatio() {
    std::lock_guard guard(driver->coreLock);
    return driver->core.totals().averageResendRatio;
}

std::int32_t Peer::getEnvelopesSent() {
    std::lock_guard guard(driver->coreLock);
    return driver->core.totals().envelopesSent;
}

std::int32_t Peer::getDatagramsSent() {
    std::lock_guard guard(driver->coreLock);
    return driver->core.totals().datagramsSent;
}

std::int32_t Peer::getEnvelopesResent() {
    std::lock_guard guard(driver->coreLock);
    return driver->core.totals().envelopesResent;
}

std::int32_t Peer::getEnvelopesReceived() {
    std::lock_guard guard(driver->coreLock);
    return driver->core.totals().envelopesReceived;
}

std::int32_t Peer::getBytesSent() {
    std::lock_guard guard(driver->coreLock);
    return driver->core.totals().bytesSent;
}

std::int32_t Peer::getBytesReceived() {
    std::lock_guard guard(driver->coreLock);
    return driver->core.totals().bytesReceived;
}

std::int32_t Peer::getAwaitingAcknowledgement() {
    std::lock_guard guard(driver->coreLock);
    return driver->core.totals().awaitingAcknowledgement;
}

std::int32_t Peer::getBytesSentLastSecond() {
    std::lock_guard guard(driver->coreLock);
    return driver->core.bytesSentLastSecond();
}

std::int32_t Peer::getBytesReceivedLastSecond() {
    std::lock_guard guard(driver->coreLock);
    return driver->core.bytesReceivedLastSecond();
}

std::int32_t Peer::getWindowTotal() {
    std::lock_guard guard(driver->coreLock);
    return driver->core.totals().windowTotal;
}

std::int32_t Peer::getQueuedForSending() {
    std::lock_guard guard(driver->coreLock);
    return driver->core.totals().queuedForSending;
}

DeliveryDropCounts Peer::getDropCounts() {
    std::lock_guard guard(driver->coreLock);
    return driver->core.dropCounts();
}

Peer::SocketTraffic Peer::getSocketTraffic() {
    std::lock_guard guard(driver->coreLock);
    return driver->core.traffic();
}

Peer::WithheldCounts Peer::getWithheldCounts() {
    std::lock_guard guard(driver->coreLock);
    return driver->core.withheld();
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
    std::strncpy(driver->addressText, UdpSocket::addressToText(address.binaryAddress),
                 sizeof driver->addressText - 1);
    return driver->addressText;
}

const char* Peer::getLocalAddressText(std::uint32_t index) {
    LocalAddressList list{};
    UdpSocket::getLocalAddresses(list);
    const std::uint32_t entry = std::min<std::uint32_t>(index, kMaxLocalAddresses - 1);
    std::memcpy(driver->localAddressText, list.slots[entry], sizeof driver->localAddressText);
    driver->localAddressText[sizeof driver->localAddressText - 1] = '\0';
    return driver->localAddressText;
}

std::uint32_t Peer::firstLocalAddress() {
    LocalAddressList list{};
    UdpSocket::getLocalAddresses(list);
    // A host without a local address talks to itself through the loopback interface.
    return list.slots[0][0] != '\0' ? UdpSocket::parseAddress(list.slots[0])
                                    : UdpSocket::parseAddress("127.0.0.1");
}
