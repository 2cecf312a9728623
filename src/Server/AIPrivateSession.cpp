/*
 * Serves one TCP client of the private protocol. Each read goes to the session's frame stream,
 * which calls dispatch() for every whole frame. dispatch() looks up the command's handler in the
 * registry and sends back whatever frame the handler returns. The idle clock reset on each read is
 * what onManager() measures. A connection whose kept bytes pass one maximum frame is shut down at
 * once. One that holds an unfinished frame for kPartialFrameIdleSeconds is shut down on a later
 * tick.
 */
#include "Server/AIPrivateSession.h"

#include <glog/logging.h>

#include "Server/AiPrivateHandler.h"
#include "kelo_core/LogLimit.h"

AIPrivateSession::AIPrivateSession(const Socket::Ptr& sock) : TcpSession(sock) {
    sock->setSendTimeOutSecond(kSendTimeoutSeconds);
    sock->setReadBuffer(BufferRaw::make(kReadChunk));
    LOG(WARNING) << "Connect : " << get_peer_ip() << ":" << get_peer_port();
}

AIPrivateSession::~AIPrivateSession() {
    LOG(WARNING) << "Disconnect: " << get_peer_ip() << ":" << get_peer_port();
}

void AIPrivateSession::onRecv(const Buffer::Ptr& buf) {
    // The idle clock restarts before the line is written, so whoever reads
    // the line knows the bytes' arrival time is taken.
    sinceLastBytes_.reset();
    LOG_LIMITED(INFO) << get_peer_ip() << ":" << get_peer_port() << " Received " << buf->size() << " bytes.";
    const bool intact = stream_.feed(buf->data(), static_cast<size_t>(buf->size()),
                                     [this](const AiPrivateProtoHeader& header, const Buffer::Ptr& payload) {
                                         dispatch(header, payload);
                                     });
    // feed() returns false once the kept bytes pass one maximum frame without yielding one;
    // closing here stops the buffer from growing further.
    if (!intact) shutdown(SockException(EPROTO, "no frame in the received bytes"));
}

void AIPrivateSession::onError(const SockException& err) {
    LOG_LIMITED(ERROR) << err.getErrCode() << " " << err.what();
}

void AIPrivateSession::onManager() {
    // Nothing is timed while no partial frame is kept, so a connected client that simply sends
    // nothing stays open.
    if (!alive() || stream_.buffered() == 0 || sinceLastBytes_.elapsed_s() < kPartialFrameIdleSeconds) return;
    // Rate-limited: every silent client of a flood reaches this on the same tick.
    LOG_LIMITED(INFO) << get_peer_ip() << ":" << get_peer_port() << " closed: incomplete frame idle for "
                      << kPartialFrameIdleSeconds << " s";
    shutdown(SockException(ETIMEDOUT, "incomplete frame idle"));
}

void AIPrivateSession::dispatch(const AiPrivateProtoHeader& header, const Buffer::Ptr& payload) {
    const auto handler = AiPrivateHandler::Instance()->get(header.CommandID);
    // get() always returns a callable, so an unknown CommandID reaches a handler that logs and
    // returns null, and nothing is sent.
    if (const Buffer::Ptr answer = handler(header, payload)) send(answer);
}
