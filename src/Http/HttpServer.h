#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace webcc {
class Server;
}

// The HTTP JSON interface: the server with its four routes, run by a
// launcher thread that owns the server's I/O loop; the server's own worker
// threads call the views. Stopped and joined by the destructor.
//
// Configuration (read once, by singleton_HttpServer):
//   HttpServer/enable   bool, exactly one value; false: no server at all
//   HttpServer/host     IP address to listen on, one value when present;
//                       absent: "127.0.0.1" (the views change settings and
//                       move the gimbal without a login)
//   HttpServer/port     int, exactly one value; its low 16 bits; 0 takes a
//                       free port
//   HttpServer/workers  int, exactly one value; 1..64 worker threads, else an
//                       ERROR and nothing listens
//   HttpServer/loops    int, exactly one value; accepted, one I/O loop runs
//   HttpServer/docRoot  string, exactly one value; accepted, no files served
class HttpServer {
public:
    static constexpr const char* kLoopback = "127.0.0.1";

    // Starts the launcher thread and returns; does not wait for the listen.
    HttpServer(const std::string& docRoot, int port, int workers, int loops,
               const std::string& host = kLoopback);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // The bound port while the server listens, else 0.
    std::uint16_t listeningPort() const;

private:
    std::shared_ptr<webcc::Server> server_;
    std::shared_ptr<std::thread> launcher_;
};

// The process-wide HTTP server, made on the first call; empty when the
// configuration switches it off ("HttpServer/enable").
std::shared_ptr<HttpServer> singleton_HttpServer();
