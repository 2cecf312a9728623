#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Proto/kelo_proto_util.h"
#include "Proto/rpcHandlerCenter.h"
#include "kelo_core/Clock.h"
#include "kelo_util/NetLinkClient.h"

// One sent request that awaits its acknowledge.
class CmdRecordLocal {
public:
    CmdRecordLocal(const rpccPacket& pkt, int intervalMs, int maxSends);

    // -1 give up, 0 wait, 1 send again (the count is taken here).
    int need_resend();
    // When need_resend() will first act, seen at `now`.
    timesource::TimePoint due(timesource::TimePoint now) const;
    // Logs the latency of an acknowledged request: a WARNING above
    // `thresholdMs`, else an INFO line when `showLatency`.
    void valid(bool showLatency, int thresholdMs) const;

    rpccPacket packet;
    Clock<> clock;
    int sends = 1;
    int maxSends;
    int intervalMs;
};

// The service's one packet transport. It numbers outgoing packets (SEQ), adds
// the token options, keeps the requests that await an ACK, resends or gives
// up on them from its own resend thread, settles them when the ACK comes and
// hands every received packet to the handler registry.
//
// Owns the resend thread (and, through NetLinkClient, the receive thread);
// stop() ends both, and so does the destructor. The resend thread wakes when
// the earliest pending record falls due, on the injectable time source, and
// not at all while nothing is pending.
class TransceiverLocal : public NetLinkClient, public std::enable_shared_from_this<TransceiverLocal> {
public:
    using Ptr = std::shared_ptr<TransceiverLocal>;

    // A record is judged (resent, given up) at most this many ms after its
    // interval has run out.
    static constexpr int kResendPassMs = 100;

    // The process-wide transceiver on the service's socket (8888) towards the
    // router (9999), made on first use.
    static Ptr Instance();

    TransceiverLocal(int localId, int peerId, int bufferKiB);
    // Calls stop().
    ~TransceiverLocal() override;

    // Ends the resend and the receive threads; safe to call again. Records
    // still pending are neither resent nor given up afterwards.
    void stop();

    void set_log_options(bool showLatency, bool showDetail);

    // Sends `pkt`, which gets its SEQ and token options. An ACK goes out as it
    // is; other packets are dropped while sending is disabled, and requests
    // that expect an ACK are kept until it comes (resent every `intervalMs`,
    // at most `maxSends` sends in all).
    void sendKeloPacket(rpccPacket& pkt, const Buffer::Ptr& recvToken, int intervalMs, int maxSends);

    // Once cleared, only acknowledges are sent.
    void set_send_enabled(bool enabled) { sendEnabled.store(enabled); }
    bool send_enabled() const { return sendEnabled.load(); }

    // Requests still awaiting their ACK.
    size_t pending_records() const;

    // The time that the last finished resend pass judged the records at;
    // once it is at or past a time, every resend due then has been made.
    // The resend thread makes a pass only when a record falls due (about its
    // interval after its send); while it waits for that, or for a first
    // record, this is the current time.
    timesource::TimePoint last_resend_pass() const;
    // Resend passes made so far.
    uint64_t resend_passes() const;

    // Parses a datagram, settles the record its ACK answers and keeps the
    // packet, with the address it came from, for onRecvDrained(), which hands
    // the whole burst to the handler registry at once. Both on the receive
    // thread.
    void onRecv(const Buffer::Ptr& buf) override;
    void onRecvDrained() override;
    void onErr(const SockException& ex) override;

private:
    void resendLoop();
    // With recordsMutex held.
    void resendPass(timesource::TimePoint judgedAt);
    void transmit(rpccPacket& pkt);

    std::map<unsigned int, std::shared_ptr<CmdRecordLocal>> records;
    mutable std::mutex recordsMutex;
    // The resend thread waits on this, under recordsMutex: for the time the
    // earliest record falls due (armed), for a first record while the table
    // is empty (idle), or for stop(). A record due earlier than the armed
    // time asks it to look again (rearm).
    std::condition_variable resendCv;
    bool resendStopping = false;
    bool resendIdle = false;
    bool resendArmed = false;
    bool resendRearm = false;
    timesource::TimePoint nextPass{};
    std::atomic<uint64_t> passes{0};
    std::atomic<timesource::TimePoint::rep> lastPassTicks{0};
    std::atomic<bool> sendEnabled{true};
    std::atomic<uint16_t> seq{0};
    std::atomic<bool> showLatency{false};
    std::atomic<bool> showDetail{false};
    timesource::WakeOnAdvance resendWake;
    std::shared_ptr<std::thread> resendThread;
    // Parsed packets of the current burst with their source addresses;
    // receive thread only.
    std::vector<rpcHandlerCenter::Arrival> burst;
};

// A command of set AI from this service to the camera process, sent as a NON
// packet (no answer awaited) with `payload` through the process-wide
// transceiver.
void send_to_camera(int cmdid, const Buffer::Ptr& payload, int resendIntervalMs, int mostSends);
