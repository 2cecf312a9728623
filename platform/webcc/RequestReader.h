#pragma once

#include <functional>
#include <string>

#include "webcc/Message.h"
#include "webcc/Server.h"

namespace webcc {

// Reads requests out of raw bytes exactly as a connection of Server does
// (same parser settings, limits and content decoding), for the fuzz target
// and the tests of the request parsing. Calls `onRequest` for each complete
// request in order and returns the status the server would answer the first
// refused one with (400, 413, 415, 431), or 0 when nothing was refused; the
// bytes of an incomplete last request are left unread.
int ReadRequests(const std::string& bytes, const ServerLimits& limits,
                 const std::function<void(RequestPtr)>& onRequest);

}  // namespace webcc
