/*
 * Exercises NetLinkClient, a datagram link over Unix-domain sockets named <id>.sock in the
 * directory that VORDA_IPC_DIR gives; a client binds at construction or on its first setOnCB.
 * Probe records each received packet and its sender under one mutex and wakes the waiters on a
 * condition variable, while onErr restarts the socket after 20 ms. Each test sets the directory
 * through IpcDirScope before building any client, builds Probes with swapped ids, calls setOnCB,
 * sends, and waits on a Probe with a scaled timeout. IpcDirScope is declared first, so it is
 * destroyed after the Probes.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kelo_core/Buffer.h"
#include "kelo_core/IpcPath.h"
#include "kelo_util/NetLinkClient.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;

// Generous, because the test machines are shared and busy.
constexpr auto kPatience = 2s;  // stretched by the test slow-down factor

// Points the link's sockets at a private directory for one test.
class IpcDirScope {
public:
    // Clients built afterwards take their socket paths from this variable, as
    // SocketsLiveInTheIpcDirectory checks.
    explicit IpcDirScope(const std::string& dir) { ::setenv("VORDA_IPC_DIR", dir.c_str(), 1); }
    // The variable is unset rather than restored, so no test passes its directory on to the next.
    ~IpcDirScope() { ::unsetenv("VORDA_IPC_DIR"); }
};

// A client that records what it receives and restarts after errors, as the
// service's transceiver does.
class Probe : public NetLinkClient {
public:
    Probe(int localId, int peerId, bool autoStart = true) : NetLinkClient(localId, 30, autoStart, peerId) {}
    // stop() is called here rather than left to the base class, because by the time
    // NetLinkClient's destructor runs, mutex_ and the vectors have already been destroyed.
    ~Probe() override { stop(); }

    // The packet and its source are appended under the same lock, so index i of sources() names
    // the sender of packets()[i].
    void onRecv(const Buffer::Ptr& pkt) override {
        std::lock_guard<std::mutex> lock(mutex_);
        packets_.push_back(pkt->toString());
        sources_.push_back(recvSource());
        changed_.notify_all();
    }
    void onErr(const SockException& ex) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            errors_.push_back(ex.what());
            changed_.notify_all();
        }
        // The lock is released before restart(20), so the restart never runs while mutex_ is held.
        restart(20);
    }

    // n is a total since the Probe was built, not a count of new packets, so callers add what they
    // already have. The method returns false if the scaled patience runs out first.
    bool waitPackets(size_t n, std::chrono::milliseconds patience = kPatience) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, testsupport::scaled(patience), [&] { return packets_.size() >= n; });
    }
    bool waitErrors(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, testsupport::scaled(kPatience), [&] { return errors_.size() >= n; });
    }
    // These return copies taken under the lock, so callers may read them while datagrams still
    // arrive.
    std::vector<std::string> packets() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return packets_;
    }
    // The source address of each packet.
    std::vector<std::string> sources() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return sources_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> packets_;
    std::vector<std::string> sources_;
    std::vector<std::string> errors_;
};

std::string pattern(size_t n) {
    std::string s(n, '\0');
    // Each byte depends on its index, so a datagram that is cut short, padded or reordered
    // compares unequal: byte 0 is 7 and byte 1 is 138.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xff);
    return s;
}

// Retries a send while the peer is (re)binding.
int sendWhenReady(NetLinkClient& from, const std::string& bytes) {
    // sent keeps the last result, so the caller sees -1 if every try within the 2000 ms of
    // kPatience failed.
    int sent = -1;
    eventually([&] { return (sent = from.send(BufferRaw::make(bytes))) >= 0; },
               static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kPatience).count()),
               10);
    return sent;
}

}  // namespace

TEST(NetLinkClient, SocketsLiveInTheIpcDirectory) {
    TempDir tmp;
    // The directory does not exist yet, so building the client must create it along with its
    // missing parents.
    const std::string dir = tmp.path() + "/made/on/demand";
    IpcDirScope scope(dir);
    Probe a(8888, 9999);
    EXPECT_EQ(a.localPath(), dir + "/8888.sock");
    EXPECT_EQ(a.peerPath(), dir + "/9999.sock");
    EXPECT_EQ(::access(a.localPath().c_str(), F_OK), 0);  // bound at once with autoStart

    // With autoStart false, nothing is bound until setOnCB.
    Probe lazy(7777, 8888, false);
    EXPECT_NE(::access(lazy.localPath().c_str(), F_OK), 0);
    lazy.setOnCB();
    lazy.setOnCB();  // a second call changes nothing
    EXPECT_EQ(::access(lazy.localPath().c_str(), F_OK), 0);
}

// Each datagram comes with its sender's address: a socket path, an abstract
// name, or nothing for an unnamed socket.
TEST(NetLinkClient, NamesTheSenderOfEachDatagram) {
    TempDir tmp;
    IpcDirScope scope(tmp.path());
    Probe a(8888, 9999);
    a.setOnCB();
    struct Case {
        const char* what;
        std::string address;  // to bind the sender to; empty: unnamed
    };
    // The abstract name's leading NUL is inside the 12-character literal, and the pid keeps the
    // name apart from other test processes. An empty address leaves the sender unbound.
    const Case cases[] = {
        {"a socket path", tmp.path() + "/app.sock"},
        {"an abstract name", std::string("\0vorda-test-", 12) + std::to_string(::getpid())},
        {"an unnamed socket", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        if (!c.address.empty()) {
            sockaddr_un self{};
            self.sun_family = AF_UNIX;
            std::memcpy(self.sun_path, c.address.data(), c.address.size());
            // The address length counts only the name's bytes. Abstract names need this, because
            // they are not NUL-terminated and any extra byte would become part of the name.
            const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + c.address.size());
            ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&self), length), 0);
        }
        sockaddr_un to{};
        to.sun_family = AF_UNIX;
        // strncpy stops one byte short of sun_path, so the zeroed last byte terminates the path.
        std::strncpy(to.sun_path, a.localPath().c_str(), sizeof(to.sun_path) - 1);
        const size_t before = a.packets().size();
        EXPECT_EQ(::sendto(fd, c.what, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 1);
        ::close(fd);
        ASSERT_TRUE(a.waitPackets(before + 1));
        // An unnamed sender yields an empty source string, matching the empty address of its case.
        EXPECT_EQ(a.sources().back(), c.address);
    }
}

TEST(NetLinkClient, ReplacesAStaleSocketFile) {
    TempDir tmp;
    IpcDirScope scope(tmp.path());
    // A plain file already sits at a's socket path when a is built.
    tmp.write("8888.sock", "left over");
    Probe a(8888, 9999);
    Probe b(9999, 8888);
    a.setOnCB();
    b.setOnCB();
    ASSERT_EQ(b.send(BufferRaw::make(std::string("hello"))), 5);
    ASSERT_TRUE(a.waitPackets(1));
    EXPECT_EQ(a.packets()[0], "hello");
}

TEST(NetLinkClient, ExchangesWholeDatagramsIntact) {
    TempDir tmp;
    IpcDirScope scope(tmp.path());
    Probe a(8888, 9999);
    Probe b(9999, 8888);
    a.setOnCB();
    b.setOnCB();

    // Zero-length datagrams count too. a and b each send six, and each side's packets must keep
    // the order of sizes.
    const std::vector<size_t> sizes = {0, 1, 2, 1000, 60000, 65535};
    for (size_t n : sizes) {
        ASSERT_EQ(a.send(BufferRaw::make(pattern(n))), static_cast<int>(n)) << n;
        // Both directions: by default peer, and by explicit path.
        ASSERT_EQ(b.send(BufferRaw::make(pattern(n)), a.localPath()), static_cast<int>(n)) << n;
    }
    ASSERT_TRUE(a.waitPackets(sizes.size()));
    ASSERT_TRUE(b.waitPackets(sizes.size()));
    for (size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_EQ(a.packets()[i], pattern(sizes[i])) << sizes[i];
        EXPECT_EQ(b.packets()[i], pattern(sizes[i])) << sizes[i];
    }
}

TEST(NetLinkClient, SendToAMissingPeerFailsWithAnErrorLine) {
    TempDir tmp;
    IpcDirScope scope(tmp.path());
    LogCapture log;
    Probe a(8888, 9999);  // nobody is 9999
    a.setOnCB();

    struct Case {
        std::string peer;
        std::string logged;
    };
    // An empty peer means the default peer, whose path 9999.sock is logged. stale.sock exists but
    // has no socket bound to it. The 200-character name is longer than sun_path can hold and is
    // refused as a bad path.
    const std::vector<Case> cases = {
        {"", tmp.path() + "/9999.sock"},
        {tmp.path() + "/nope.sock", "nope.sock"},
        {tmp.write("stale.sock", ""), "stale.sock"},  // a file nobody listens on
        {tmp.path() + "/" + std::string(200, 'x'), "bad peer socket path"},
    };
    for (const Case& c : cases) {
        log.clear();
        EXPECT_EQ(a.send(BufferRaw::make(std::string("x")), c.peer), -1) << c.peer;
        EXPECT_TRUE(log.contains(c.logged, google::GLOG_ERROR)) << c.peer;
    }
    log.clear();
    // A null buffer is refused with -1 and an error line, just like an unreachable peer.
    EXPECT_EQ(a.send(nullptr), -1);
    EXPECT_TRUE(log.contains("null buffer", google::GLOG_ERROR));
}

TEST(NetLinkClient, DropsAnOversizedDatagramAndGoesOn) {
    TempDir tmp;
    IpcDirScope scope(tmp.path());
    LogCapture log;
    Probe a(8888, 9999);
    NetLinkClient big(9999, 256, true, 8888);  // a sender with room for huge datagrams
    a.setOnCB();
    const int oversized = 100 * 1000;
    // The send itself reports all 100000 bytes. Only a, the receiver with less room, drops the
    // datagram and logs its size.
    ASSERT_EQ(big.send(BufferRaw::make(pattern(oversized))), oversized);
    ASSERT_EQ(big.send(BufferRaw::make(std::string("after"))), 5);
    ASSERT_TRUE(a.waitPackets(1));
    // The next datagram is the first one a records, so the receiver kept going after the drop.
    EXPECT_EQ(a.packets()[0], "after");
    EXPECT_TRUE(log.contains("dropped a datagram of 100000 bytes", google::GLOG_ERROR));
}

TEST(NetLinkClient, RestartBindsAgainAndReceives) {
    TempDir tmp;
    IpcDirScope scope(tmp.path());
    LogCapture log;
    Probe a(8888, 9999);
    Probe b(9999, 8888);
    a.setOnCB();
    b.setOnCB();
    ASSERT_EQ(a.send(BufferRaw::make(std::string("before"))), 6);
    ASSERT_TRUE(b.waitPackets(1));

    // Once with no delay and once with 150 ms.
    for (int ms : {0, 150}) {
        SCOPED_TRACE(ms);
        log.clear();
        const auto start = std::chrono::steady_clock::now();
        b.restart(ms);
        // Datagrams sent before the new bind would go down with the old socket.
        const std::string rebound = "bound again after " + std::to_string(ms) + " ms";
        // The log line marks the new bind. Sending only after it appears keeps the next datagram
        // from going to the old socket.
        ASSERT_TRUE(eventually([&] { return log.contains(rebound); })) << rebound;
        // The restart waits at least the given delay before binding.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(ms));

        const size_t have = b.packets().size();
        const std::string text = "after " + std::to_string(ms);
        ASSERT_EQ(a.send(BufferRaw::make(text)), static_cast<int>(text.size()));
        ASSERT_TRUE(b.waitPackets(have + 1));
        EXPECT_EQ(b.packets().back(), text);
        // b sends from its new socket too.
        ASSERT_EQ(b.send(BufferRaw::make(std::string("reply"))), 5);
    }
    // a has received the reply from each of the two rounds.
    ASSERT_TRUE(a.waitPackets(2));
}

TEST(NetLinkClient, RestartFromOnErrRecoversOnceTheSocketCanBeBound) {
    TempDir tmp;
    // A file where the directory should be: binding fails until it goes.
    const std::string blocker = tmp.write("blocker", "not a directory");
    // The IPC path lies under a regular file, so the directory cannot be created and each bind
    // attempt ends in onErr.
    IpcDirScope scope(blocker + "/ipc");
    LogCapture log;
    Probe a(8888, 9999);
    a.setOnCB();
    ASSERT_TRUE(a.waitErrors(2));  // onErr restarted it at least once, without a deadlock
    // Removing the file lets a later restart create blocker/ipc and bind there.
    ASSERT_EQ(::unlink(blocker.c_str()), 0);

    Probe b(9999, 8888);
    b.setOnCB();
    // b is built only once the directory can exist, and its sends are retried until a has bound; 9
    // is the length of "recovered".
    ASSERT_EQ(sendWhenReady(b, "recovered"), 9);
    ASSERT_TRUE(a.waitPackets(1));
    EXPECT_EQ(a.packets()[0], "recovered");
    EXPECT_TRUE(log.contains("cannot create", google::GLOG_ERROR));
}

TEST(NetLinkClient, BurstArrivesCompleteAndInOrder) {
    TempDir tmp;
    IpcDirScope scope(tmp.path());
    Probe a(8888, 9999);
    Probe b(9999, 8888);
    a.setOnCB();
    b.setOnCB();

    constexpr uint32_t kCount = 10000;
    std::thread sender([&] {
        for (uint32_t i = 0; i < kCount; ++i) {
            std::string pkt(64, 'p');
            // Each 64-byte datagram carries its index, in host byte order, in its first four
            // bytes, and the check below copies it back out.
            std::memcpy(&pkt[0], &i, sizeof(i));
            if (a.send(BufferRaw::make(pkt)) != 64) {
                ADD_FAILURE() << "send " << i << " failed";
                return;
            }
        }
    });
    // All sends finish before the wait starts, so any loss shows up as a shortfall in the count.
    sender.join();
    ASSERT_TRUE(b.waitPackets(kCount, 5s));

    const auto got = b.packets();
    ASSERT_EQ(got.size(), kCount);
    for (uint32_t i = 0; i < kCount; ++i) {
        uint32_t seen;
        std::memcpy(&seen, got[i].data(), sizeof(seen));
        // Every index must appear in send order, with none lost or duplicated.
        ASSERT_EQ(seen, i);
    }
}

TEST(NetLinkClient, SendsFromManyThreadsAtOnce) {
    TempDir tmp;
    IpcDirScope scope(tmp.path());
    Probe a(8888, 9999);
    Probe b(9999, 8888);
    a.setOnCB();
    b.setOnCB();
    constexpr int kThreads = 4;
    // 4 threads of 500 sends each make 2000 datagrams.
    constexpr int kEach = 500;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&a, t] {
            for (int i = 0; i < kEach; ++i) {
                // Send results are not checked here; a lost datagram shows up as a timeout in
                // waitPackets.
                a.send(BufferRaw::make(std::to_string(t) + ":" + std::to_string(i)));
            }
        });
    }
    for (auto& s : senders) s.join();
    ASSERT_TRUE(b.waitPackets(kThreads * kEach));
    // Per sending thread the order holds.
    std::vector<int> next(kThreads, 0);
    // next[t] holds the index expected next from thread t. Datagrams from different threads may
    // interleave freely, but each thread's must arrive as 0, 1, 2 and so on.
    for (const std::string& p : b.packets()) {
        const int t = std::stoi(p.substr(0, p.find(':')));
        ASSERT_EQ(std::stoi(p.substr(p.find(':') + 1)), next[t]++) << p;
    }
}
