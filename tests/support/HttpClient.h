#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// A plain HTTP/1.1 client for the loopback tests, over Boost.Beast; the only
// test source that sees Beast. Every wait is written for an unloaded machine
// and stretched by the test slow-down factor.
struct HttpReply {
    int status = 0;  // 0: no answer (closed, reset or timed out)
    std::string body;
    std::map<std::string, std::string> headers;  // names in lower case
    bool has(const std::string& name) const { return headers.count(name) != 0; }
    // The field's value, empty when absent.
    std::string header(const std::string& name) const {
        const auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

class HttpClient {
public:
    // Connects to 127.0.0.1:`port`.
    explicit HttpClient(std::uint16_t port, int timeoutMs = 2000);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    bool connected() const;

    // Sends one request (Host, and Content-Length when there is a body, are
    // added) and reads its answer.
    HttpReply request(const std::string& method, const std::string& target, const std::string& body = {},
                      const HttpHeaders& headers = {});
    // Writes bytes as they are; false when the connection refused them.
    bool sendRaw(const std::string& bytes);
    // Reads one answer (a "100 Continue" is an answer of its own).
    HttpReply readReply(int timeoutMs = 2000);
    // True once the server has closed the connection; bytes that arrive
    // before that are dropped.
    bool closedByServer(int timeoutMs = 2000);
    // True when for `ms` (stretched like every wait here) the server neither
    // closes the connection nor sends anything; the connection stays usable.
    bool staysQuiet(int ms);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One request on a connection of its own.
HttpReply httpRequest(std::uint16_t port, const std::string& method, const std::string& target,
                      const std::string& body = {}, const HttpHeaders& headers = {});

// The port of the service's HTTP server as its start-up logged it
// ("HTTP server listening on 127.0.0.1:<port>"); 0 while not logged.
std::uint16_t loggedHttpPort(const std::string& output);
