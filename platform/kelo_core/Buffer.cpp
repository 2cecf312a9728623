#include "kelo_core/Buffer.h"

#include <cstring>
#include <stdexcept>

std::string Buffer::toString() const {
    const int n = size();
    return n > 0 ? std::string(data(), static_cast<size_t>(n)) : std::string();
}

BufferRaw::BufferRaw(size_t capacity) {
    setCapacity(capacity);
    size_ = capacity;
}

BufferRaw::BufferRaw(const char* bytes, size_t len) {
    assign(bytes, len);
}

BufferRaw::BufferRaw(const std::string& bytes) {
    assign(bytes.data(), bytes.size());
}

BufferRaw::~BufferRaw() {
    delete[] data_;
}

std::string BufferRaw::toString() const {
    return std::string(data_ ? data_ : "", size_);
}

void BufferRaw::setSize(size_t size) {
    if (size > capacity_) throw std::invalid_argument("Buffer::setSize out of range");
    size_ = size;
}

void BufferRaw::setCapacity(size_t capacity) {
    if (capacity <= capacity_) return;
    // Owned array: the buffer is the one place in the stand-in that manages raw
    // storage, so that `data()` stays a plain pointer for wire code.
    char* grown = new char[capacity];
    if (size_ > 0) std::memcpy(grown, data_, size_);
    std::memset(grown + size_, 0, capacity - size_);
    delete[] data_;
    data_ = grown;
    capacity_ = capacity;
}

void BufferRaw::assign(const char* bytes, size_t len) {
    setCapacity(len);
    if (len > 0) std::memcpy(data_, bytes, len);
    size_ = len;
}

std::string printBuffer(const void* bytes, size_t len) {
    static const char kHex[] = "0123456789abcdef";
    const auto* p = static_cast<const unsigned char*>(bytes);
    std::string out;
    out.reserve(len * 3);
    for (size_t i = 0; i < len; ++i) {
        if (i) out.push_back(' ');
        out.push_back(kHex[p[i] >> 4]);
        out.push_back(kHex[p[i] & 0xf]);
    }
    return out;
}

std::string printBuffer(const Buffer::Ptr& buf) {
    if (!buf) return "(null)";
    return printBuffer(buf->data(), buf->size() > 0 ? static_cast<size_t>(buf->size()) : 0);
}
