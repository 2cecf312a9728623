#pragma once

#include <cstddef>
#include <string>

namespace webcc {

enum class DecodeStatus {
    Ok,
    TooLarge,     // the decoded body would pass the limit: 413
    Unsupported,  // a coding other than gzip, deflate or identity: 415
    Corrupt,      // the coded body does not decode: 400
};

// Undoes the Content-Encoding `codings` (a comma-separated list, applied in
// its order, so undone from the last) of `body` in place. "deflate" accepts
// the zlib-wrapped form and the raw one that some clients send. Never holds
// more than `maxBytes` of decoded output.
DecodeStatus DecodeBody(const std::string& codings, std::string& body, std::size_t maxBytes);

}  // namespace webcc
