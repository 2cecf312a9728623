#include "Proto/rpcHandlerCenter.h"

#include <glog/logging.h>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <exception>
#include <optional>
#include <tuple>

#include "kelo_core/LogLimit.h"

bool rpcHandlerCenter::Peer::operator<(const Peer& other) const {
    return std::tie(device, address) < std::tie(other.device, other.address);
}

// The packets waiting for the dispatch thread, one queue per peer.
struct rpcHandlerCenter::Queues {
    using Waiting = std::map<Peer, std::deque<Job>>;

    // Why a packet was dropped.
    enum class Full { None, Peer, All };
    struct Admission {
        bool queued = false;
        Full full = Full::None;
        // The packet that gave up its place: the arrival's own, or the
        // newest of the longest queue.
        std::optional<rpccPacket> dropped;
    };

    std::mutex mutex;
    // Only peers with a packet waiting.
    Waiting waiting;
    // The order the peers are served in: one packet each, and a peer with
    // more goes to the back.
    std::deque<Waiting::iterator> turns;
    size_t total = 0;
    // A dispatch job is posted or running.
    bool scheduled = false;

    // With `mutex` held, as are the rest.
    Admission admit(const Peer& peer, Job&& job);
    // The next job in turn; none, and `scheduled` cleared, when nothing waits.
    std::optional<Job> next();
    // Takes every waiting job out.
    std::vector<Job> takeAll();
};

rpcHandlerCenter::Queues::Admission rpcHandlerCenter::Queues::admit(const Peer& peer, Job&& job) {
    auto own = waiting.find(peer);
    const size_t ownSize = own == waiting.end() ? 0 : own->second.size();
    if (ownSize >= kMaxQueuedPerPeer) return {false, Full::Peer, std::move(job.packet)};
    Admission result{true, Full::None, std::nullopt};
    if (total >= kMaxQueuedPackets) {
        // A look at every waiting peer, at most the bound's number, and only
        // while every queue together is full.
        const auto longest =
            std::max_element(waiting.begin(), waiting.end(),
                             [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
        // Only when that leaves the queues more even; the longest keeps at
        // least one packet, so it stays in its turn.
        if (longest->second.size() <= ownSize + 1) return {false, Full::All, std::move(job.packet)};
        result.full = Full::All;
        result.dropped = std::move(longest->second.back().packet);
        longest->second.pop_back();
        --total;
    }
    if (own == waiting.end()) {
        own = waiting.emplace(peer, std::deque<Job>()).first;
        turns.push_back(own);
    }
    own->second.push_back(std::move(job));
    ++total;
    return result;
}

std::optional<rpcHandlerCenter::Job> rpcHandlerCenter::Queues::next() {
    if (turns.empty()) {
        scheduled = false;
        return std::nullopt;
    }
    const auto peer = turns.front();
    turns.pop_front();
    Job job = std::move(peer->second.front());
    peer->second.pop_front();
    --total;
    if (peer->second.empty()) {
        waiting.erase(peer);
    } else {
        turns.push_back(peer);
    }
    return job;
}

std::vector<rpcHandlerCenter::Job> rpcHandlerCenter::Queues::takeAll() {
    std::vector<Job> jobs;
    jobs.reserve(total);
    for (auto& entry : waiting) {
        for (Job& job : entry.second) jobs.push_back(std::move(job));
    }
    waiting.clear();
    turns.clear();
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
