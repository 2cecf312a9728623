#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "kelo_core/Buffer.h"
#include "kelo_core/SockException.h"

// The packet link between the local processes of the device: every packet
// travels as one Unix-domain datagram, so packets arrive whole or not at all.
//
// NetLinkClient(localId, bufferKiB, autoStart, peerId):
//   localId   names the socket this client binds: <ipc_dir()>/<localId>.sock
//   bufferKiB the kernel send and receive buffer size (SO_SNDBUF, SO_RCVBUF)
//             in KiB; the send buffer is never set below 64 KiB, because a
//             Unix datagram larger than the send buffer cannot be sent at all
//             and a packet may be 65,535 bytes long
//   autoStart bind the socket in the constructor, so that peers can send at
//             once (datagrams wait in the kernel); otherwise bind in start()
//   peerId    the default destination: <ipc_dir()>/<peerId>.sock
//
// The client owns a receive thread ("netlink-rx") that calls onRecv() with
// each datagram and onErr() on a socket failure, after which it receives
// nothing until restart(). Each wake-up reads the socket until it is empty
// (or kMaxBurst datagrams have come) and then calls onRecvDrained(), so a
// derived class can pass a burst on as a whole. The thread starts in setOnCB() or start(), never
// in the constructor, so the overrides are never called on an unfinished
// object. stop() ends it; the destructor calls stop(), but a derived class
// must call stop() in its own destructor, before its overrides become invalid.
class NetLinkClient {
public:
    // Datagrams read in one go before the thread looks at stop() and
    // restart() again; it also bounds the latency of a batch.
    static constexpr int kMaxBurst = 256;

    NetLinkClient(int localId, int bufferKiB, bool autoStart, int peerId);
    virtual ~NetLinkClient();
    NetLinkClient(const NetLinkClient&) = delete;
    NetLinkClient& operator=(const NetLinkClient&) = delete;

    // Called once the owner is fully built: starts receiving. Same as start().
    void setOnCB() { start(); }
    // Binds the socket when not yet bound and starts the receive thread.
    // Calling it again does nothing.
    void start();
    // Stops the receive thread and closes the socket. Not from onRecv/onErr.
    void stop();

    // Sends `buf` as one datagram to the socket path `peer`, or to the default
    // peer when empty. Returns the bytes sent, or -1 after an ERROR line (a
    // missing peer included). Waits at most about half a second for room in a
    // busy peer's queue. Safe from any thread.
    int send(const Buffer::Ptr& buf, const std::string& peer = "");

    // Closes the socket and, after `ms` milliseconds, binds it afresh and
    // receives again. Returns at once; may be called from onErr().
    void restart(int ms);

    const std::string& localPath() const { return localPath_; }
    const std::string& peerPath() const { return peerPath_; }

    // One whole received datagram, on the receive thread.
    virtual void onRecv(const Buffer::Ptr& pkt);
    // After the datagrams of one wake-up have gone to onRecv(), on the
    // receive thread. The default does nothing.
    virtual void onRecvDrained() {}
    // A socket failure, on the receive thread. The default logs it at ERROR.
    virtual void onErr(const SockException& ex);

protected:
    // The source address of the datagram being handed to onRecv(): the
    // sender's socket path, the bytes of an abstract address (which start
    // with a zero byte), or empty for an unnamed socket. Receive thread only.
    const std::string& recvSource() const { return recvSource_; }

private:
    void openSocket();
    void closeSocket();
    void receiveLoop();
    // Reads up to kMaxBurst datagrams until the socket is empty.
    void receiveBurst(std::vector<char>& buf);
    // False when the socket is empty or failed.
    bool receiveOne(std::vector<char>& buf);
    bool restartIfAsked();
    void fail(int code, const std::string& what);
    // Waits for a wake-up, at most `ms` (forever when negative); false once stopping.
    bool waitWake(int ms);
    void wake();
    void drainWake();

    const std::string localPath_;
    const std::string peerPath_;
    const int bufferBytes_;

    // Sends share the descriptor; only closing and re-opening it is exclusive.
    mutable std::shared_mutex fdMutex_;
    int fd_ = -1;
    // Wakes the receive thread for stop() and restart().
    int wakeFd_ = -1;

    std::mutex controlMutex_;
    bool started_ = false;
    bool stopping_ = false;
    int restartMs_ = -1;  // a restart asked for, with its delay
    // After a failure the thread waits for restart() or stop().
    bool parked_ = false;

    std::thread thread_;
    // Receive thread only.
    std::string recvSource_;
};
