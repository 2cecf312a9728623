/*
 * Decodes HTTP content codings with zlib. DecodeBody splits the coding list at commas, trims and
 * lowercases each entry, then undoes them from last to first through decodeOne, which picks a
 * window mode and inflates into a separate string through inflateWith. The body is replaced only
 * when a step succeeds, and the first failing step's status is returned.
 */
#include "webcc/ContentCoding.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace webcc {
namespace {

// zlib's window-bits argument: 15 is the largest window; +32 detects a gzip
// or zlib header, a negative value reads raw deflate data.
constexpr int kGzipOrZlib = 15 + 32;
constexpr int kZlib = 15;
constexpr int kRawDeflate = -15;
constexpr std::size_t kChunk = 16 * 1024;

// All-space or empty text gives an empty string; the begin < end test covers the case where both
// searches meet.
std::string trimmedLower(const std::string& text) {
    const auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    const auto begin = std::find_if(text.begin(), text.end(), notSpace);
    const auto end = std::find_if(text.rbegin(), text.rend(), notSpace).base();
    std::string out = begin < end ? std::string(begin, end) : std::string();
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

DecodeStatus inflateWith(int windowBits, const std::string& in, std::string& out, std::size_t maxBytes) {
    z_stream zs{};
    if (inflateInit2(&zs, windowBits) != Z_OK) return DecodeStatus::Corrupt;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    out.clear();
    std::vector<char> chunk(kChunk);
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
        zs.avail_out = static_cast<uInt>(chunk.size());
        rc = inflate(&zs, Z_NO_FLUSH);
        const std::size_t produced = chunk.size() - zs.avail_out;
        // Checked before appending, so `out` never passes maxBytes: with a limit of 20000, 16384
        // bytes held and a second chunk of 4000, the result is TooLarge.
        if (out.size() + produced > maxBytes) {
            inflateEnd(&zs);
            return DecodeStatus::TooLarge;
        }
        out.append(chunk.data(), produced);
        // No progress with input left means the data ends early.
        if (rc == Z_BUF_ERROR || (rc == Z_OK && produced == 0 && zs.avail_in == 0)) break;
    }
    // Success needs the stream's end and no input after it, so extra bytes after a complete gzip
    // member give Corrupt.
    const bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
    inflateEnd(&zs);
    return whole ? DecodeStatus::Ok : DecodeStatus::Corrupt;
}

DecodeStatus decodeOne(const std::string& coding, std::string& body, std::size_t maxBytes) {
    // An empty entry, as from "gzip," or ",,", counts as identity and leaves the body as it is.
    if (coding.empty() || coding == "identity") return DecodeStatus::Ok;
    std::string out;
    DecodeStatus status;
    if (coding == "gzip" || coding == "x-gzip") {
        status = inflateWith(kGzipOrZlib, body, out, maxBytes);
    } else if (coding == "deflate") {
        status = inflateWith(kZlib, body, out, maxBytes);
        // Only Corrupt falls back to raw deflate; TooLarge is returned as it is.
        if (status == DecodeStatus::Corrupt) status = inflateWith(kRawDeflate, body, out, maxBytes);
    } else {
        return DecodeStatus::Unsupported;
    }
    if (status == DecodeStatus::Ok) body.swap(out);
    return status;
}

}  // namespace

DecodeStatus DecodeBody(const std::string& codings, std::string& body, std::size_t maxBytes) {
    std::vector<std::string> list;
    std::size_t start = 0;
    // The <= keeps a trailing empty segment and makes an empty list give one empty entry, which
    // decodeOne then passes.
    while (start <= codings.size()) {
        const std::size_t comma = std::min(codings.find(',', start), codings.size());
        list.push_back(trimmedLower(codings.substr(start, comma - start)));
        start = comma + 1;
    }
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        const DecodeStatus status = decodeOne(*it, body, maxBytes);
        if (status != DecodeStatus::Ok) return status;
    }
    // The final check also catches a body larger than maxBytes whose codings were all identity or
    // empty.
    return body.size() > maxBytes ? DecodeStatus::TooLarge : DecodeStatus::Ok;
}

}  // namespace webcc
