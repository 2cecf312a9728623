/*
 * Gives each session a decimal identifier from an atomic counter shared by all threads, starting
 * at "1".
 */
#include "kelo_net/TcpSession.h"

#include <atomic>
#include <cstdint>

namespace {

std::string nextIdentifier() {
    static std::atomic<uint64_t> counter{0};
    return std::to_string(++counter);
}

}  // namespace

TcpSession::TcpSession(const Socket::Ptr& sock) : SocketHelper(sock), identifier_(nextIdentifier()) {}
