#pragma once

// A webcc::Server on port 0 run by a thread of its own, the small views the
// layer's tests route to, and the codings a client may send.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/Eventually.h"
#include "webcc/ResponseBuilder.h"
#include "webcc/Server.h"

// Answers "<method> <path> <body>", and counts its calls.
class EchoView : public webcc::View {
public:
    webcc::ResponsePtr Handle(webcc::RequestPtr request) override {
        ++calls;
        return webcc::ResponseBuilder{}.OK().Body(request->method() + " " + request->path() + " " +
                                                  request->data())();
    }
    std::atomic<int> calls{0};
};

// Holds every request until released; counts the requests inside.
class HoldView : public webcc::View {
public:
    webcc::ResponsePtr Handle(webcc::RequestPtr) override {
        std::unique_lock<std::mutex> lock(mutex_);
        ++inside;
        cv_.wait(lock, [&] { return released_; });
        return webcc::ResponseBuilder{}.OK().Body("held")();
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }
    std::atomic<int> inside{0};

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool released_ = false;
};

class NullView : public webcc::View {
public:
    webcc::ResponsePtr Handle(webcc::RequestPtr) override { return nullptr; }
};

class ThrowView : public webcc::View {
public:
    webcc::ResponsePtr Handle(webcc::RequestPtr) override { throw std::runtime_error("view failed"); }
};

// Runs `server` on a thread of its own from start() until the end of the
// test; stops it first, so that views outlive their last call.
class ServerRunner {
public:
    explicit ServerRunner(const webcc::ServerLimits& limits = {}, unsigned workers = 2)
        : server(0, "", "127.0.0.1", limits), workers_(workers) {}
    ~ServerRunner() { stop(); }

    // Starts Run and waits until it listens; false when it does not.
    bool start() {
        thread_ = std::thread([this] { server.Run(workers_, 1); });
        return eventually([&] { return server.ListeningPort() != 0; });
    }
    void stop() {
        server.Stop();
        if (thread_.joinable()) thread_.join();
    }
    std::uint16_t port() const { return server.ListeningPort(); }

    webcc::Server server;

private:
    unsigned workers_;
    std::thread thread_;
};

// `text` coded by zlib: windowBits 15 + 16 gzip, 15 zlib ("deflate"), -15 raw deflate.
inline std::string zlibCode(const std::string& text, int windowBits) {
    z_stream zs{};
    if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    std::string out(deflateBound(&zs, text.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
    return out;
}
inline std::string gzipped(const std::string& text) {
    return zlibCode(text, 15 + 16);
}

// `body` in chunks of `size` bytes, with the closing chunk.
inline std::string chunked(const std::string& body, std::size_t size) {
    std::string out;
    char hex[32];
    for (std::size_t at = 0; at < body.size(); at += size) {
        const std::string piece = body.substr(at, size);
        std::snprintf(hex, sizeof hex, "%zx\r\n", piece.size());
        out += hex + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
}
