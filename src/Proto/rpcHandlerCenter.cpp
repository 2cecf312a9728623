#include "Proto/rpcHandlerCenter.h"

#include <glog/logging.h>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "kelo_core/LogLimit.h"

// The packets waiting for the dispatch thread: one queue per peer, grouped
// by source address.
struct rpcHandlerCenter::Queues {
    using Jobs = std::deque<Job>;

    // The packets waiting from one source address.
    struct Address {
        // Only devices with a packet waiting: at most 256.
        std::map<uint8_t, Jobs> devices;
        // The order its devices are served in: one packet each, and a device
        // with more goes to the back.
        std::deque<uint8_t> turns;
        // Packets of all its devices; changed through recount() only.
        size_t total = 0;

        // The device queue holding the most packets (the lowest sender byte
        // of a tie). A look at at most 256 devices, and only while every
        // queue together is full.
        std::map<uint8_t, Jobs>::iterator longest() {
            return std::max_element(devices.begin(), devices.end(), [](const auto& a, const auto& b) {
                return a.second.size() < b.second.size();
            });
        }
    };
    using Addresses = std::map<std::string, Address>;
    using Ranked = std::pair<size_t, Address*>;
    struct BySize {
        bool operator()(const Ranked& a, const Ranked& b) const {
            if (a.first != b.first) return a.first < b.first;
            return std::less<Address*>()(a.second, b.second);
        }
    };

    // Why a packet was dropped.
    enum class Full { None, Peer, All };
    struct Admission {
        bool queued = false;
        Full full = Full::None;
        // The packet that gave up its place: the arrival's own, or the
        // newest of the fullest address's longest device queue.
        std::optional<rpccPacket> dropped;
    };

    std::mutex mutex;
    // Only addresses with a packet waiting.
    Addresses addresses;
    // The order the addresses are served in: one packet each, and an address
    // with more goes to the back.
    std::deque<Addresses::iterator> turns;
    // Every waiting address by its packets, so that the fullest is found at
    // once however many addresses there are.
    std::set<Ranked, BySize> ranked;
    size_t total = 0;
    // A dispatch job is posted or running.
    bool scheduled = false;

    // With `mutex` held, as are the rest.
    Admission admit(const Peer& peer, Job&& job);
    // The next job in turn; none, and `scheduled` cleared, when nothing waits.
    std::optional<Job> next();
    // Takes every waiting job out.
    std::vector<Job> takeAll();

private:
    // Sets the address's packet count, keeping `ranked` in step; an address
    // down to none leaves it.
    void recount(Address& address, size_t count);
    // Takes out the newest packet of the address's longest device queue. The
    // address keeps at least one packet, so it stays in its turn.
    rpccPacket giveUpNewest(Address& address);
};

void rpcHandlerCenter::Queues::recount(Address& address, size_t count) {
    auto node = ranked.extract(Ranked(address.total, &address));
    address.total = count;
    if (count == 0) return;
    if (node.empty()) {
        ranked.emplace(count, &address);
        return;
    }
    node.value().first = count;
    ranked.insert(std::move(node));
}

rpccPacket rpcHandlerCenter::Queues::giveUpNewest(Address& address) {
    const auto device = address.longest();
    rpccPacket packet = std::move(device->second.back().packet);
    device->second.pop_back();
    if (device->second.empty()) {
        address.turns.erase(std::find(address.turns.begin(), address.turns.end(), device->first));
        address.devices.erase(device);
    }
    recount(address, address.total - 1);
    --total;
    return packet;
}

rpcHandlerCenter::Queues::Admission rpcHandlerCenter::Queues::admit(const Peer& peer, Job&& job) {
    auto own = addresses.find(peer.address);
    Address* address = own == addresses.end() ? nullptr : &own->second;
    size_t deviceSize = 0;
    if (address) {
        const auto device = address->devices.find(peer.device);
        if (device != address->devices.end()) deviceSize = device->second.size();
    }
    if (deviceSize >= kMaxQueuedPerPeer) return {false, Full::Peer, std::move(job.packet)};
    Admission result{true, Full::None, std::nullopt};
    if (total >= kMaxQueuedPackets) {
        // Only when that leaves the queues more even: first between the
        // addresses, then between the devices of the arrival's own address.
        Address& fullest = *ranked.rbegin()->second;
        const size_t addressSize = address ? address->total : 0;
        Address* from = nullptr;
        if (fullest.total >= addressSize + 2) {
            from = &fullest;
        } else if (address && address->longest()->second.size() >= deviceSize + 2) {
            from = address;
        }
        if (!from) return {false, Full::All, std::move(job.packet)};
        result.full = Full::All;
        result.dropped = giveUpNewest(*from);
    }
    if (!address) {
        own = addresses.emplace(peer.address, Address()).first;
        address = &own->second;
        turns.push_back(own);
    }
    auto device = address->devices.find(peer.device);
    if (device == address->devices.end()) {
        device = address->devices.emplace(peer.device, Jobs()).first;
        address->turns.push_back(peer.device);
    }
    device->second.push_back(std::move(job));
    recount(*address, address->total + 1);
    ++total;
    return result;
}

std::optional<rpcHandlerCenter::Job> rpcHandlerCenter::Queues::next() {
    if (turns.empty()) {
        scheduled = false;
        return std::nullopt;
    }
    const auto own = turns.front();
    turns.pop_front();
    Address& address = own->second;
    const uint8_t byte = address.turns.front();
    address.turns.pop_front();
    const auto device = address.devices.find(byte);
    Job job = std::move(device->second.front());
    device->second.pop_front();
    if (device->second.empty()) {
        address.devices.erase(device);
    } else {
        address.turns.push_back(byte);
    }
    recount(address, address.total - 1);
    --total;
    if (address.total == 0) {
        addresses.erase(own);
    } else {
        turns.push_back(own);
    }
    return job;
}

std::vector<rpcHandlerCenter::Job> rpcHandlerCenter::Queues::takeAll() {
    std::vector<Job> jobs;
    jobs.reserve(total);
    for (auto& [path, address] : addresses) {
        for (auto& [byte, queue] : address.devices) {
            for (Job& job : queue) jobs.push_back(std::move(job));
        }
    }
    addresses.clear();
    turns.clear();
    ranked.clear();
    total = 0;
    return jobs;
}

namespace {

// "APP at /run/ai/app.sock", "APP at an unnamed socket".
std::string describe(const std::string& address, uint8_t device) {
    // An abstract address starts with a zero byte.
    const std::string where = address.empty()      ? "an unnamed socket"
                              : address[0] == '\0' ? "an abstract socket"
                                                   : address;
    return getDeviceString(device) + " at " + where;
}

void runHandler(const rpcHandlerCenter::Handler& handler, const rpccPacket& pkt, const std::string& poller) {
    // One handler's failure must not cost the packets behind it.
    try {
        handler(pkt);
    } catch (const std::exception& e) {
        LOG(ERROR) << "Job on poller \"" << poller << "\" threw: " << e.what();
    } catch (...) {
        LOG(ERROR) << "Job on poller \"" << poller << "\" threw an unknown exception";
    }
}

}  // namespace

// Runs the waiting handlers in turn on the dispatch poller, at most a job's
// share at a time, and posts itself again while packets wait. Only one such
// job is posted or running at a time, so each wake-up serves every packet
// that came meanwhile.
class rpcHandlerCenter::Dispatch {
public:
    static bool post(const std::shared_ptr<Queues>& queues, const EventPoller::Ptr& poller) {
        return poller->post([queues, weak = std::weak_ptr<EventPoller>(poller),
                             name = poller->name()] { run(queues, weak, name); },
                            false);
    }

private:
    static void run(const std::shared_ptr<Queues>& queues, const std::weak_ptr<EventPoller>& weak,
                    const std::string& name) {
        for (size_t i = 0; i < kHandlersPerJob; ++i) {
            std::optional<Job> job;
            {
                std::lock_guard<std::mutex> lock(queues->mutex);
                job = queues->next();
            }
            if (!job) return;
            runHandler(job->handler, job->packet, name);
        }
        // The poller's other jobs have their turn before the next packets.
        const EventPoller::Ptr poller = weak.lock();
        if (poller && post(queues, poller)) return;
        // Stopping: nothing waiting will run. Freed after the lock.
        std::vector<Job> abandoned;
        std::lock_guard<std::mutex> lock(queues->mutex);
        abandoned = queues->takeAll();
        queues->scheduled = false;
    }
};

rpcHandlerCenter& rpcHandlerCenter::Instance() {
    static rpcHandlerCenter center(nullptr);
    return center;
}

rpcHandlerCenter::rpcHandlerCenter(EventPoller::Ptr poller)
    : poller_(poller ? std::move(poller) : EventPollerPool::Instance().getPoller()),
      queues_(std::make_shared<Queues>()) {}

bool rpcHandlerCenter::set_callback(int cmdset, int cmdid, Handler handler, bool overwrite) {
    if (!handler) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    auto& ids = handlers_[cmdset];
    const auto it = ids.find(cmdid);
    if (it != ids.end()) {
        if (!overwrite) {
            LOG(ERROR) << "This Command Handler has been existed: CMDSET=" << cmdset << ", CMDID=" << cmdid;
            return false;
        }
        LOG(WARNING) << "This Command Handler has been over-written: CMDSET=" << cmdset << " CMDID=" << cmdid;
        it->second = std::move(handler);
    } else {
        ids.emplace(cmdid, std::move(handler));
    }
    LOG(INFO) << "Create Command Handler: " << getCommandString((cmdid << 6) | (cmdset & 0x3f));
    return true;
}

std::vector<std::pair<int, int>> rpcHandlerCenter::keys() const {
    std::vector<std::pair<int, int>> out;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [cmdset, ids] : handlers_) {
        for (const auto& entry : ids) out.emplace_back(cmdset, entry.first);
    }
    return out;
}

rpcHandlerCenter::Handler rpcHandlerCenter::lookup(const rpccPacket& pkt) {
    const int cmdset = pkt.cmdCode() & 0x3f;
    const int cmdid = pkt.cmdCode() >> 6;
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto set = handlers_.find(cmdset);
        if (set == handlers_.end()) {
            LOG_LIMITED(ERROR) << "CMDSET=" << cmdset << " Unfound.";
            return nullptr;
        }
        const auto id = set->second.find(cmdid);
        if (id == set->second.end()) {
            LOG_LIMITED(ERROR) << "CMDSET=" << cmdset << ", CMDID=" << cmdid << " Unfound.";
            return nullptr;
        }
        handler = id->second;
    }
    if (!handler) LOG_LIMITED(ERROR) << "CMDSET=" << cmdset << ", CMDID=" << cmdid << " Handler Unfound.";
    return handler;
}

size_t rpcHandlerCenter::enqueue(std::vector<std::pair<Peer, Job>>& jobs, const Refused& refused) {
    std::vector<rpccPacket> dropped;
    size_t queued = 0;
    const Peer* fullPeer = nullptr;  // the last peer whose own queue was full
    bool allFull = false;
    bool post = false;
    {
        std::lock_guard<std::mutex> lock(queues_->mutex);
        for (auto& [peer, job] : jobs) {
            Queues::Admission admission = queues_->admit(peer, std::move(job));
            queued += admission.queued ? 1 : 0;
            if (admission.full == Queues::Full::Peer) fullPeer = &peer;
            if (admission.full == Queues::Full::All) allFull = true;
            if (admission.dropped) dropped.push_back(std::move(*admission.dropped));
        }
        if (queued > 0 && !queues_->scheduled) queues_->scheduled = post = true;
    }
    if (!dropped.empty()) {
        const uint64_t total = dropped_.fetch_add(dropped.size()) + dropped.size();
        if (fullPeer) {
            LOG_LIMITED(ERROR) << "dispatch queue of " << describe(fullPeer->address, fullPeer->device)
                               << " full (" << kMaxQueuedPerPeer << " packets): dropped " << total
                               << " packets so far";
        }
        if (allFull) {
            LOG_LIMITED(ERROR) << "dispatch queue full (" << kMaxQueuedPackets << " packets): dropped "
                               << total << " packets so far";
        }
    }
    if (post && !Dispatch::post(queues_, poller_)) {
        // The poller takes no more work: nothing waiting will run.
        std::vector<Job> abandoned;
        {
            std::lock_guard<std::mutex> lock(queues_->mutex);
            abandoned = queues_->takeAll();
            queues_->scheduled = false;
        }
        for (Job& job : abandoned) dropped.push_back(std::move(job.packet));
        queued = 0;
    }
    jobs.clear();
    if (refused) {
        for (const rpccPacket& pkt : dropped) refused(pkt);
    }
    return queued;
}

bool rpcHandlerCenter::execute(const rpccPacket& pkt, const std::string& from) {
    Handler handler = lookup(pkt);
    if (!handler) return false;
    std::vector<std::pair<Peer, Job>> jobs;
    jobs.push_back({Peer{from, pkt.senderByte()}, Job{std::move(handler), pkt}});
    return enqueue(jobs, nullptr) == 1;
}

void rpcHandlerCenter::execute(std::vector<Arrival>& burst, const Refused& refused) {
    std::vector<std::pair<Peer, Job>> jobs;
    jobs.reserve(burst.size());
    for (Arrival& arrival : burst) {
        if (Handler handler = lookup(arrival.packet)) {
            const uint8_t device = arrival.packet.senderByte();
            jobs.push_back(
                {Peer{std::move(arrival.from), device}, Job{std::move(handler), std::move(arrival.packet)}});
        } else {
            refused(arrival.packet);
        }
    }
    burst.clear();
    if (!jobs.empty()) enqueue(jobs, refused);
}
