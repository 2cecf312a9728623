#include "Proto/TransceiverLocal.h"

#include <algorithm>
#include <chrono>

#include <glog/logging.h>

#include "Proto/rpcHandlerCenter.h"
#include "kelo_core/EventPoller.h"
#include "kelo_core/LogLimit.h"

namespace {

constexpr int kServiceSocketId = 8888;
constexpr int kRouterSocketId = 9999;
constexpr int kSocketBufferKiB = 30;
constexpr int kLatencyWarnMs = 100;

}  // namespace

// ---- CmdRecordLocal --------------------------------------------------------

CmdRecordLocal::CmdRecordLocal(const rpccPacket& pkt, int interval, int most)
    : packet(pkt), maxSends(most), intervalMs(interval) {}

timesource::TimePoint CmdRecordLocal::due(timesource::TimePoint now) const {
    // Just past the interval: need_resend() acts on more than it.
    const double leftMs = intervalMs - clock.elapsed_ms();
    if (leftMs < 0) return now;
    return now + std::chrono::nanoseconds(static_cast<int64_t>(leftMs * 1e6)) + std::chrono::microseconds(1);
}

int CmdRecordLocal::need_resend() {
    if (clock.elapsed_ms() <= intervalMs) return 0;
    if (sends >= maxSends) {
        LOG(ERROR) << print_packet(
            packet, "no acknowledge received from peer after sending " + std::to_string(maxSends) + " times.",
            true);
        return -1;
    }
    ++sends;
    LOG(ERROR) << print_packet(packet, "resend " + std::to_string(sends - 1) + " times.", true);
    return 1;
}

void CmdRecordLocal::valid(bool showLatency, int thresholdMs) const {
    const long long ms = static_cast<long long>(clock.elapsed_ms());
    if (clock.elapsed_ms() > thresholdMs) {
        LOG(WARNING) << print_packet(packet, "Latency = " + std::to_string(ms) + " ms.");
    } else if (showLatency) {
        LOG(INFO) << "SEQ=" << packet.seq() << ", Latency=" << ms << " ms.";
    }
}

// ---- TransceiverLocal ------------------------------------------------------

TransceiverLocal::Ptr TransceiverLocal::Instance() {
    // The receive thread hands every packet to the registry and its poller:
    // made first, they are destroyed after this transceiver has stopped it.
    rpcHandlerCenter::Instance();
    static Ptr instance =
        std::make_shared<TransceiverLocal>(kServiceSocketId, kRouterSocketId, kSocketBufferKiB);
    return instance;
}

TransceiverLocal::TransceiverLocal(int localId, int peerId, int bufferKiB)
    : NetLinkClient(localId, bufferKiB, true, peerId), resendWake(recordsMutex, resendCv) {
    resendThread = produce_ThreadPtr([this] { resendLoop(); }, "transceiver-rs");
}

TransceiverLocal::~TransceiverLocal() {
    stop();  // the receive thread calls our overrides: end it while they are valid
    std::lock_guard<std::mutex> lock(recordsMutex);
    records.clear();
}

void TransceiverLocal::stop() {
    {
        std::lock_guard<std::mutex> lock(recordsMutex);
        resendStopping = true;
    }
    resendCv.notify_all();
    if (resendThread && resendThread->joinable()) resendThread->join();
    NetLinkClient::stop();
}

timesource::TimePoint TransceiverLocal::last_resend_pass() const {
    std::lock_guard<std::mutex> lock(recordsMutex);
    // Nothing falls due before the time the resend thread waits for, and
    // nothing at all with the table empty: every resend due by now is made.
    const timesource::TimePoint now = timesource::now();
    if ((resendIdle && records.empty()) || (resendArmed && !resendRearm && now < nextPass)) return now;
    return timesource::TimePoint(timesource::TimePoint::duration(lastPassTicks.load()));
}

uint64_t TransceiverLocal::resend_passes() const {
    return passes.load();
}

void TransceiverLocal::set_log_options(bool latency, bool detail) {
    showLatency.store(latency);
    showDetail.store(detail);
}

size_t TransceiverLocal::pending_records() const {
    std::lock_guard<std::mutex> lock(recordsMutex);
    return records.size();
}

void TransceiverLocal::transmit(rpccPacket& pkt) {
    const auto wire = pkt.serializeAsString();
    if (wire) send(wire, "");
}

void TransceiverLocal::sendKeloPacket(rpccPacket& pkt, const Buffer::Ptr& recvToken, int intervalMs,
                                      int maxSends) {
    if (pkt.pktType() == PktType::ACK) {
        transmit(pkt);
        return;
    }
    if (!sendEnabled.load()) return;

    pkt.set_seq(seq.fetch_add(1));
    pkt.set_self_token(get_local_token());
    if (recvToken && recvToken->size() == kTokenSize) pkt.set_peer_token(recvToken);

    // Serialise before recording, so that a packet outside the format is
    // refused (and logged) without leaving a record behind.
    const auto wire = pkt.serializeAsString();
    if (!wire) return;
    if (pkt.expectsAck()) {
        std::lock_guard<std::mutex> lock(recordsMutex);
        if (records.count(pkt.seq())) {
            LOG(ERROR) << print_packet(pkt, "Found same SEQ when sending packets");
            return;
        }
        const auto record = std::make_shared<CmdRecordLocal>(pkt, intervalMs, maxSends);
        records[pkt.seq()] = record;
        // The resend thread waits for the earliest time a record falls due:
        // it is woken only when this one falls due before that, or when it
        // waits for a first record.
        if (resendArmed && record->due(timesource::now()) < nextPass) resendRearm = true;
        if (resendIdle || resendRearm) resendCv.notify_one();
    }
    send(wire, "");
}

void TransceiverLocal::resendLoop() {
    std::unique_lock<std::mutex> lock(recordsMutex);
    while (!resendStopping) {
        resendRearm = false;
        if (records.empty()) {
            // Nothing can fall due: wait for a record.
            resendIdle = true;
            resendCv.wait(lock, [this] { return resendStopping || !records.empty(); });
            resendIdle = false;
            continue;
        }
        // Sleep until the earliest record falls due, rather than looking at
        // the table every period: a request acknowledged in time is never
        // judged, and a steady flow of them wakes the thread about once an
        // interval.
        const timesource::TimePoint now = timesource::now();
        nextPass = timesource::TimePoint::max();
        for (const auto& [seqNo, record] : records) nextPass = std::min(nextPass, record->due(now));
        resendArmed = true;
        while (!resendStopping && !resendRearm && timesource::now() < nextPass)
            timesource::wait_until(resendCv, lock, nextPass);
        resendArmed = false;
        // Records settled meanwhile leave nothing to judge.
        if (resendStopping || resendRearm || records.empty()) continue;
        resendPass(timesource::now());
    }
}

void TransceiverLocal::resendPass(timesource::TimePoint judgedAt) {
    passes.fetch_add(1);
    for (auto it = records.begin(); it != records.end();) {
        CmdRecordLocal& record = *it->second;
        const int verdict = record.need_resend();
        if (verdict < 0) {
            it = records.erase(it);
            continue;
        }
        if (verdict > 0) {
            // The next interval starts with this send: restart it before the
            // packet leaves, so that whoever sees the resend sees it restarted.
            record.clock.reset();
            transmit(record.packet);
        }
        ++it;
    }
    lastPassTicks.store(judgedAt.time_since_epoch().count());
}

void TransceiverLocal::onRecv(const Buffer::Ptr& buf) {
    rpccPacket pkt;
    const int code = pkt.parseFromString(buf);
    if (code != ParseCode::OK) {
        LOG_LIMITED(ERROR) << "Parse Failed, error = " << code;
        return;
    }
    if (showDetail.load()) LOG(INFO) << print_packet(pkt, "", true);

    if (pkt.pktType() == PktType::ACK) {
        std::lock_guard<std::mutex> lock(recordsMutex);
        const auto it = records.find(pkt.seq());
        if (it != records.end()) {
            it->second->valid(showLatency.load(), kLatencyWarnMs);
            records.erase(it);
        } else {
            LOG_LIMITED(ERROR) << print_packet(
                pkt, "Recv acknowledge after its record has been removed, later than max repeats intervals!",
                true);
        }
    }
    burst.push_back({recvSource(), std::move(pkt)});
}

void TransceiverLocal::onRecvDrained() {
    if (burst.empty()) return;
    rpcHandlerCenter::Instance().execute(burst, [](const rpccPacket& pkt) {
        LOG_LIMITED(ERROR) << print_packet(pkt, "commit to handler failed.");
    });
}

void TransceiverLocal::onErr(const SockException& ex) {
    LOG_LIMITED(ERROR) << "Encounter Fatal Error: " << ex.what();
    LOG_LIMITED(WARNING) << "Restart after 100ms";
    restart(100);
}

void send_to_camera(int cmdid, const Buffer::Ptr& payload, int resendIntervalMs, int mostSends) {
    PacketHeader h;
    h.pktType = PktType::NON;
    h.pldType = PldType::BINARY;
    h.sender = Device::AI;
    h.receiver = Device::CAMERA;
    h.cmdset = CmdSet::AI;
    h.cmdid = cmdid;
    rpccPacket pkt(h);
    pkt.set_payload(payload);
    TransceiverLocal::Instance()->sendKeloPacket(pkt, nullptr, resendIntervalMs, mostSends);
}
