#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim/DeviceModule.h"
#include "sim/KeptRecords.h"
#include "sim/SimPacket.h"

namespace devsim {

class RotatingFile;

// The router end of the packet link: one packet per Unix-domain datagram,
// received on our socket and sent to the service's.
//
// Owns a receive thread, started by start() and stopped by stop() (the
// destructor calls stop()). Decoding, the device modules, automatic ACKs and
// the callback all run on that thread, in that order, one packet at a time;
// packets are recorded for received()/waitFor() after they were handled, so a
// waiter sees the effects (an ACK already sent, module state updated, the
// callback run).
//
// The link runs for as long as the device does, so nothing it keeps grows
// with the packets it saw: only the newest keptLimit() packets are kept for
// received() and for a waitFor() that looks back, while a waitFor() that is
// waiting is shown every packet as it is recorded, however many there are.
// A due tick goes before the next queued datagram, and nothing sent while a
// packet is handled or the modules step waits long for a full peer.
//
// Clients: a datagram from any other named socket than the peer's is a
// client's request (devsim send). One for the service is passed on to the
// peer socket as it is, one for a simulated device is handled here; either
// way the answers with its SEQ and command code go back to the client's
// socket for a while. Clients' packets are not recorded.
class PacketLink {
public:
    using Predicate = std::function<bool(const SimPacket&)>;
    using Callback = std::function<void(const SimPacket&)>;

    // Empty paths mean <ipc_dir()>/9999.sock and <ipc_dir()>/8888.sock.
    explicit PacketLink(std::string bindPath = "", std::string peerPath = "");
    ~PacketLink();
    PacketLink(const PacketLink&) = delete;
    PacketLink& operator=(const PacketLink&) = delete;

    // Creates the directory, replaces a stale socket file, binds and starts
    // the receive thread. Throws std::system_error when the socket cannot be
    // bound, and with EADDRINUSE when a live process holds it.
    void start();
    // True when a process is bound at the socket `path` (a datagram connect
    // succeeds); false for no file, a stale file or no socket there.
    static bool socketAlive(const std::string& path);
    // Stops and joins the receive thread and removes the socket file. Idempotent.
    void stop();

    // Modules and the callback are meant to be set up before start().
    void addModule(std::shared_ptr<DeviceModule> module);
    void setCallback(Callback callback);

    // Sends to the peer socket; false (and a warning) when nobody listens there.
    // From another thread it waits while the peer's queue is full. An answer
    // a module or the link itself sends while handling a packet or stepping
    // (the receive thread, or a step()) is tried again for a few
    // milliseconds, as trySend() does, then dropped and counted in
    // droppedAnswers(): a peer that stops reading never stops the devices.
    bool send(const SimPacket& packet);
    bool sendRaw(const std::string& bytes);
    // Sends without blocking, for unsolicited packets such as status pushes,
    // which must never stall the receive thread when the peer stops reading:
    // a packet the peer has no room for is tried again for a few
    // milliseconds, then dropped (false), as is one that nobody listens for
    // (at once). Only the first failure after a success is logged, and how
    // many went once one gets through again.
    bool trySend(const SimPacket& packet);
    // Answers dropped because the peer had no room for them (see send()).
    uint64_t droppedAnswers() const { return answerDrops_.dropped(); }
    // SEQ for packets the simulator originates; wraps like the service's.
    uint16_t nextSeq() { return seq_.fetch_add(1); }

    // Answer SYNC_CON/ASYNC_CON/ASYNC_FINISHED requests no module consumed.
    void setAutoAck(bool on) { autoAck_ = on; }
    bool autoAck() const { return autoAck_; }
    // Withhold (or again send) automatic ACKs for one command code.
    void holdAcks(uint16_t commandCode, bool hold = true);
    // Print each received packet's line (packetLine) to stdout, or to `out`.
    void setVerbose(bool on) { verbose_ = on; }
    // Where verbose lines go; the caller keeps the file open while the link runs.
    void setOutput(RotatingFile* out) { output_ = out; }

    // While off, the receive thread no longer steps the modules with the
    // time that passed: a lock-step video steps them itself with step().
    void setTicking(bool on) { ticking_ = on; }
    // Handles every datagram already queued on the socket, then steps every
    // module by `dtSeconds`, in that order and excluding the receive thread,
    // so that the devices' state follows exactly what the peer sent before.
    // Any thread but the receive thread.
    void step(double dtSeconds);

    // How many received packets are kept (kDefaultKeptRecords unless set;
    // at least 1); the oldest goes when one more is recorded.
    void setKeptLimit(size_t packets);
    size_t keptLimit() const;
    // Packets received (and handled) since start or the last clear(), oldest
    // first: the newest keptLimit() of them.
    std::vector<SimPacket> received() const;
    // How many packets were recorded since start; clear() does not lower it.
    uint64_t recordedCount() const;
    // Waits until a recorded packet matches; earlier packets still kept count
    // too, so clear() first to wait only for new ones, or pass `since`, a
    // recordedCount() taken before: only the packets recorded after it count.
    // While it waits, `pred` is asked on the receive thread as each packet is
    // recorded, under the link's lock: it must not call back into the link.
    bool waitFor(const Predicate& pred, int timeoutMs, SimPacket* out = nullptr, uint64_t since = 0) const;
    void clear();
    // Datagrams dropped because they did not decode.
    int decodeFailures() const { return decodeFailures_; }

    const std::string& bindPath() const { return bindPath_; }
    const std::string& peerPath() const { return peerPath_; }

private:
    // A file descriptor closed when it goes away.
    class Fd {
    public:
        Fd() = default;
        explicit Fd(int fd) : fd_(fd) {}
        ~Fd() { reset(); }
        Fd(const Fd&) = delete;
        Fd& operator=(const Fd&) = delete;
        Fd& operator=(Fd&& other) noexcept;
        int get() const { return fd_; }
        void reset(int fd = -1);

    private:
        int fd_ = -1;
    };

    // A waitFor() that is waiting: shown each packet as it is recorded.
    struct Waiter {
        const Predicate* pred = nullptr;
        SimPacket* out = nullptr;
        uint64_t since = 0;  // the first recorded count it takes
        bool matched = false;
    };

    // Counts the packets a kind of send drops while its peer has no room,
    // and logs the first of a run of them and, once one gets through, how
    // many went: two lines however long the peer stays full.
    class DropCount {
    public:
        explicit DropCount(const char* what) : what_(what) {}
        void failed(const std::string& peer, int error);
        void succeeded(const std::string& peer);
        uint64_t dropped() const { return dropped_; }

    private:
        const char* what_;
        std::atomic<uint64_t> dropped_{0};
        std::atomic<uint64_t> inRun_{0};
    };

    // A client's request whose answers go back to the client.
    struct Pending {
        uint16_t seq = 0;
        uint16_t commandCode = 0;
        uint8_t clientDevice = 0;  // the request's sender byte: answers are addressed to it
        bool local = false;        // handled by a simulated device, not passed to the peer
        std::string clientPath;
        std::chrono::steady_clock::time_point expires;
    };

    // Sends the datagram to `path` (empty: the peer) with these sendto
    // flags; 0 or the errno of the failure.
    int transmit(const std::string& bytes, int flags, const std::string& path = "");
    // Sends to the peer without blocking, again for a few milliseconds while
    // its socket is full; 0 or the errno of the last failure.
    int transmitPatiently(const std::string& bytes);
    // transmitPatiently() to the peer, a packet it gives up counted in `drops`.
    bool sendOrDrop(const std::string& bytes, DropCount& drops);
    // True on a thread that is handling a packet or stepping the modules.
    bool handlingHere() const;
    void record(const SimPacket& packet);
    void run();
    void tickModules(double dtSeconds);
    void onDatagram(const std::string& bytes, const std::string& from);
    void onClientDatagram(const std::string& bytes, const std::string& from);
    // The client an answer belongs to, or nullopt. `local` selects answers
    // the simulated devices give (true) or the peer's (false).
    std::optional<Pending> clientOf(const SimPacket& answer, bool local);
    void print(const std::string& line);
    // Receives and handles one queued datagram; false when none was queued.
    // The caller holds handleMutex_.
    bool handleQueued(std::string& buffer);
    bool offerToModules(const SimPacket& packet);
    bool ackHeld(uint16_t commandCode) const;

    std::string bindPath_;
    std::string peerPath_;
    Fd socket_;
    Fd wakeRead_;  // a byte written to wakeWrite_ ends the receive thread
    Fd wakeWrite_;
    std::thread thread_;

    std::atomic<bool> autoAck_{true};
    std::atomic<bool> verbose_{false};
    std::atomic<RotatingFile*> output_{nullptr};
    std::atomic<uint16_t> seq_{0};
    std::atomic<int> decodeFailures_{0};
    DropCount pushDrops_{"unsolicited packets"};
    DropCount answerDrops_{"answers"};
    std::atomic<bool> ticking_{true};
    // Held while a datagram is handled or the modules step, by whichever
    // thread does it.
    std::mutex handleMutex_;

    std::vector<std::shared_ptr<DeviceModule>> modules_;
    Callback callback_;

    mutable std::mutex mutex_;  // guards heldAcks_, received_ and waiters_
    mutable std::condition_variable receivedCv_;
    std::set<uint16_t> heldAcks_;
    // Indexed by recorded count: firstIndex() is the packets cleared or let go so far.
    KeptRecords<SimPacket> received_;
    mutable std::vector<Waiter*> waiters_;

    std::mutex pendingMutex_;
    std::deque<Pending> pending_;  // oldest first, bounded
};

}  // namespace devsim
