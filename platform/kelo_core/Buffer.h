#pragma once

#include <cstddef>
#include <memory>
#include <string>

// Byte buffers shared by every packet option, payload and wire image.
// `size` is a signed int because callers compare it with signed lengths.
class Buffer {
public:
    using Ptr = std::shared_ptr<Buffer>;

    virtual ~Buffer() = default;
    virtual char* data() const = 0;
    virtual int size() const = 0;
    // The `size` bytes from `data`, zero bytes included.
    virtual std::string toString() const;
};

// A buffer that owns its bytes, with a capacity and a size <= capacity.
class BufferRaw : public Buffer {
public:
    using Ptr = std::shared_ptr<BufferRaw>;

    // Allocates `capacity` bytes; the size starts equal to the capacity.
    explicit BufferRaw(size_t capacity = 0);
    BufferRaw(const char* bytes, size_t len);
    explicit BufferRaw(const std::string& bytes);
    ~BufferRaw() override;

    BufferRaw(const BufferRaw&) = delete;
    BufferRaw& operator=(const BufferRaw&) = delete;

    char* data() const override { return data_; }
    int size() const override { return static_cast<int>(size_); }
    std::string toString() const override;
    virtual size_t getCapacity() const { return capacity_; }

    // Throws std::invalid_argument("Buffer::setSize out of range") above capacity.
    void setSize(size_t size);
    // Grows the storage (keeping the bytes) when `capacity` is larger.
    void setCapacity(size_t capacity);
    // Replaces the contents, growing the storage when needed.
    void assign(const char* bytes, size_t len);

    static Ptr make(size_t capacity) { return std::make_shared<BufferRaw>(capacity); }
    static Ptr make(const char* bytes, size_t len) { return std::make_shared<BufferRaw>(bytes, len); }
    static Ptr make(const std::string& bytes) { return std::make_shared<BufferRaw>(bytes); }

private:
    char* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// A buffer of `size` bytes that share one allocation with the buffer object
// and its shared count (a BufferRaw takes two). The bytes start
// uninitialised, for writers that fill them all at once: serialised packets,
// received datagrams.
Buffer::Ptr makeFixedBuffer(size_t size);

// Hex dump of a buffer: "aa 01 ff" (lower case, one blank between bytes).
// A null buffer gives "(null)".
std::string printBuffer(const Buffer::Ptr& buf);
std::string printBuffer(const void* bytes, size_t len);
