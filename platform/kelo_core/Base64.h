#pragma once

#include <string>

// Standard base64 (RFC 4648 alphabet, "=" padding).
std::string encode_base64(const std::string& bytes);
std::string encode_base64(const unsigned char* bytes, size_t len);

// Decodes standard base64; white space is not accepted. Returns false (and
// leaves `out` empty) on a character outside the alphabet or bad padding.
bool decode_base64(const std::string& text, std::string& out);
// As above; an invalid text gives the empty string.
std::string decode_base64(const std::string& text);
