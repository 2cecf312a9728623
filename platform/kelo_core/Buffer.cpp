#include "kelo_core/Buffer.h"

#include <cstring>
#include <new>
#include <stdexcept>

namespace {

// The bytes of makeFixedBuffer(), which follow the shared count in its block.
class FixedBuffer final : public Buffer {
public:
    // `bytes` is read here, after the block has been allocated.
    FixedBuffer(char* const* bytes, size_t size) : data_(*bytes), size_(static_cast<int>(size)) {}
    char* data() const override { return data_; }
    int size() const override { return size_; }

private:
    char* data_;
    int size_;
};

// Gives std::allocate_shared the block it asks for (the shared count with the
// object inside) with `extra` bytes after it, and reports where those start.
template <typename T>
struct TrailingBytesAllocator {
    using value_type = T;

    TrailingBytesAllocator(size_t extraBytes, char** tailOut) : extra(extraBytes), tail(tailOut) {}
    template <typename U>
    TrailingBytesAllocator(const TrailingBytesAllocator<U>& other) : extra(other.extra), tail(other.tail) {}

    T* allocate(size_t n) {
        char* block = static_cast<char*>(::operator new(n * sizeof(T) + extra));
        *tail = block + n * sizeof(T);
        return reinterpret_cast<T*>(block);
    }
    void deallocate(T* p, size_t) noexcept { ::operator delete(p); }

    template <typename U>
    bool operator==(const TrailingBytesAllocator<U>& other) const {
        return extra == other.extra;
    }
    template <typename U>
    bool operator!=(const TrailingBytesAllocator<U>& other) const {
        return !(*this == other);
    }

    size_t extra;
    char** tail;
};

}  // namespace

Buffer::Ptr makeFixedBuffer(size_t size) {
    char* bytes = nullptr;
    return std::allocate_shared<FixedBuffer>(TrailingBytesAllocator<FixedBuffer>(size, &bytes), &bytes, size);
}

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
