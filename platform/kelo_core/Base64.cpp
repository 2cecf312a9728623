/*
 * Converts bytes to and from standard base64 using a 64-character alphabet and a reverse table
 * built at compile time. Encoding packs each three bytes into four 6-bit indices and pads a short
 * tail with '='. Decoding works four characters at a time and rejects the whole text on any bad
 * character or misplaced padding.
 */
#include "kelo_core/Base64.h"

#include <array>
#include <cstdint>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte outside the alphabet maps to -1, which the decoder refuses.
constexpr std::array<int8_t, 256> makeReverse() {
    std::array<int8_t, 256> r{};
    for (auto& v : r) v = -1;
    for (int i = 0; i < 64; ++i) r[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return r;
}
constexpr auto kReverse = makeReverse();

}  // namespace

std::string encode_base64(const unsigned char* p, size_t len) {
    std::string out;
    out.reserve((len + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < len; i += 3) {
        const uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    // One leftover byte gives two characters and "==", and two leftover bytes give three
    // characters and "=".
    if (i < len) {
        const uint32_t v = (p[i] << 16) | (i + 1 < len ? p[i + 1] << 8 : 0);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(i + 1 < len ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::string encode_base64(const std::string& bytes) {
    return encode_base64(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

bool decode_base64(const std::string& text, std::string& out) {
    out.clear();
    if (text.size() % 4 != 0) return false;
    std::string result;
    result.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int pad = 0;
        uint32_t v = 0;
        for (size_t k = 0; k < 4; ++k) {
            const unsigned char c = static_cast<unsigned char>(text[i + k]);
            if (c == '=') {
                // Padding only in the last quantum's last one or two places.
                if (!last || k < 2) return false;
                ++pad;
                // A padding place counts as six zero bits, so the bytes read below sit where four
                // data characters would put them.
                v <<= 6;
                continue;
            }
            if (pad > 0 || kReverse[c] < 0) return false;
            v = (v << 6) | static_cast<uint32_t>(kReverse[c]);
        }
        result.push_back(static_cast<char>((v >> 16) & 0xff));
        if (pad < 2) result.push_back(static_cast<char>((v >> 8) & 0xff));
        if (pad < 1) result.push_back(static_cast<char>(v & 0xff));
    }
    // out is replaced only after every quantum has decoded, so a failure leaves it empty.
    out.swap(result);
    return true;
}

// An invalid text and an empty one both give the empty string here.
std::string decode_base64(const std::string& text) {
    std::string out;
    decode_base64(text, out);
    return out;
}
