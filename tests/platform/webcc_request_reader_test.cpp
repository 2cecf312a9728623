// The request reading that connections and the fuzz target share, on raw
// bytes.
#include <gtest/gtest.h>

#include <vector>

#include "WebccFixture.h"
#include "webcc/RequestReader.h"

namespace {

// Holds what the reader delivered for one request: the method, the path without its query string
// and the decoded body. The equality operator lets EXPECT_EQ compare whole vectors of them.
struct Seen {
    std::string method, path, body;
    bool operator==(const Seen& o) const { return method == o.method && path == o.path && body == o.body; }
};

// Lets gtest print a Seen in failure messages as "METHOD path [body]" instead of its raw bytes.
void PrintTo(const Seen& s, std::ostream* os) {
    *os << s.method << " " << s.path << " [" << s.body << "]";
}

TEST(WebccRequestReader, ReadsWhatAConnectionWould) {
    webcc::ServerLimits limits;
    // The limits are small so that cases cross them cheaply: a 65-byte body or a 300-byte header
    // field is enough.
    limits.maxBodyBytes = 64;
    limits.maxHeaderBytes = 256;
    struct Case {
        const char* name;
        std::string bytes;
        int status;
        std::vector<Seen> requests;
    };
    // A status of 0 means no error. In "incomplete last request" the second request's body never
    // fully arrives, so only the first is delivered and the status stays 0. Each error case yields
    // no requests at all.
    const Case kCases[] = {
        {"plain GET", "GET /a?q=1 HTTP/1.1\r\nHost: x\r\n\r\n", 0, {{"GET", "/a", ""}}},
        {"POST with a body", "POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 0, {{"POST", "/a", "abc"}}},
        {"chunked",
         "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked("hello world", 4),
         0,
         {{"POST", "/a", "hello world"}}},
        {"gzip",
         "POST /a HTTP/1.1\r\nContent-Encoding: gzip\r\nContent-Length: " +
             std::to_string(gzipped("{}").size()) + "\r\n\r\n" + gzipped("{}"),
         0,
         {{"POST", "/a", "{}"}}},
        {"two in a row",
         "GET /a HTTP/1.1\r\n\r\nPUT /b HTTP/1.1\r\nContent-Length: 1\r\n\r\nz",
         0,
         {{"GET", "/a", ""}, {"PUT", "/b", "z"}}},
        {"incomplete last request",
         "GET /a HTTP/1.1\r\n\r\nPOST /b HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc",
         0,
         {{"GET", "/a", ""}}},
        {"malformed request line", "GET\r\n\r\n", 400, {}},
        {"body over the limit", "POST /a HTTP/1.1\r\nContent-Length: 65\r\n\r\n", 413, {}},
        {"decoded body over the limit",
         "POST /a HTTP/1.1\r\nContent-Encoding: gzip\r\nContent-Length: " +
             std::to_string(gzipped(std::string(65, 'x')).size()) + "\r\n\r\n" +
             gzipped(std::string(65, 'x')),
         413,
         {}},
        {"header over the limit", "GET /a HTTP/1.1\r\nX: " + std::string(300, 'h') + "\r\n\r\n", 431, {}},
        {"unknown coding",
         "POST /a HTTP/1.1\r\nContent-Encoding: zstd\r\nContent-Length: 1\r\n\r\nx",
         415,
         {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<Seen> seen;
        // Each complete request goes to the callback in the order it was read; the returned status
        // is checked apart from what was seen.
        const int status = webcc::ReadRequests(c.bytes, limits, [&](webcc::RequestPtr r) {
            seen.push_back({r->method(), r->path(), r->data()});
        });
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(seen, c.requests);
    }
}

}  // namespace
