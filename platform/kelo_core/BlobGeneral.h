#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

// A typed n-dimensional array in one contiguous block, dimensions outermost
// first, elements in row-major storage order. Feature vectors and network
// outputs travel as these.
//
// The element count is the product of the dimensions; a blob without
// dimensions holds nothing.
template <typename T>
class BlobGeneral {
public:
    using Ptr = std::shared_ptr<BlobGeneral<T>>;

    BlobGeneral() = default;
    // Zero-filled. An invalid shape (see reshape) leaves the blob empty.
    explicit BlobGeneral(const std::vector<int>& shape) { reshape(shape, false); }

    // Changes the dimensions. With `keepData` the first elements stay as they
    // were (up to the smaller count) and new ones are zero; without it every
    // element becomes zero. A negative dimension, or a count that does not fit
    // an int, is refused: false and nothing changes.
    bool reshape(const std::vector<int>& shape, bool keepData) {
        const int64_t count = countOf(shape);
        if (count < 0) return false;
        if (keepData) {
            data_.resize(static_cast<size_t>(count));
        } else {
            data_.assign(static_cast<size_t>(count), T());
        }
        shape_ = shape;
        return true;
    }

    // The element count of `shape`, or -1 for a shape reshape() refuses.
    static int64_t countOf(const std::vector<int>& shape) {
        if (shape.empty()) return 0;
        int64_t count = 1;
        for (const int dim : shape) {
            if (dim < 0) return -1;
            count *= dim;
            if (count > std::numeric_limits<int>::max()) return -1;
        }
        return count;
    }

    const std::vector<int>& shape() const { return shape_; }
    int count() const { return static_cast<int>(data_.size()); }

    // The elements in storage order, count() of them.
    T* underneath() { return data_.data(); }
    const T* underneath() const { return data_.data(); }

private:
    std::vector<int> shape_;
    std::vector<T> data_;
};
