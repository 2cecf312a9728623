#pragma once

#include <memory>

class HttpServer;

// The process-wide HTTP server, made on the first call; empty when the
// configuration switches it off ("HttpServer/enable").
std::shared_ptr<HttpServer> singleton_HttpServer();
