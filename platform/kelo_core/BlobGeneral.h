#pragma once

#include <glog/logging.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kelo_core/Resource.h"

// The storage of a feature map seen as rows: `rows` rows of `rowLength`
// elements, `rowStride` elements apart, in `capacity` elements at `data`.
template <typename T>
struct BlobPlane {
    T* data = nullptr;
    size_t capacity = 0;
    int rows = 0;
    int rowStride = 0;
    int rowLength = 0;
};

// A feature map: rows of numbers with vector arithmetic between two maps of
// the same row count and row length (each side walks its own row stride).
template <typename T>
class FeatureMapInterface {
public:
    virtual std::shared_ptr<BlobPlane<T>> underneath() const = 0;
    virtual ~FeatureMapInterface() = default;
    virtual std::vector<int> shape() const = 0;

    // Euclidean distance, accumulated in float and widened at the end.
    virtual double distance(const FeatureMapInterface& another) const {
        CHECK(sameShape(another)) << "";
        float sum = 0;
        walk(another, [&](T a, T b) { sum += float(a - b) * float(a - b); });
        return double(std::sqrt(sum));
    }
    // Cosine similarity; two zero maps give 0.
    virtual double similarity(const FeatureMapInterface& another) const {
        CHECK(sameShape(another)) << "";
        float dot = 0, na = 0, nb = 0;
        walk(another, [&](T a, T b) {
            dot += float(a) * float(b);
            na += float(a) * float(a);
            nb += float(b) * float(b);
        });
        return dot / std::sqrt(std::max(double(na) * double(nb), 1e-8));
    }
    // Copies another map's elements into this one, row by row.
    virtual void copy_from(const FeatureMapInterface& another) {
        CHECK(sameShape(another)) << "";
        const auto mine = underneath();
        const auto theirs = another.underneath();
        for (int r = 0; r < mine->rows; ++r) {
            std::copy(theirs->data + size_t(r) * theirs->rowStride,
                      theirs->data + size_t(r) * theirs->rowStride + theirs->rowLength,
                      mine->data + size_t(r) * mine->rowStride);
        }
    }

    bool sameShape(const FeatureMapInterface& another) const {
        const auto a = underneath();
        const auto b = another.underneath();
        return a->rows == b->rows && a->rowLength == b->rowLength;
    }

private:
    template <typename F>
    void walk(const FeatureMapInterface& another, F f) const {
        const auto a = underneath();
        const auto b = another.underneath();
        for (int r = 0; r < a->rows; ++r) {
            const T* pa = a->data + size_t(r) * a->rowStride;
            const T* pb = b->data + size_t(r) * b->rowStride;
            for (int i = 0; i < a->rowLength; ++i) f(pa[i], pb[i]);
        }
    }
};

// A typed n-dimensional array in one contiguous block, dimensions outermost
// first, elements in row-major storage order. Feature vectors and network
// outputs travel as these. Its plane is one row per element of the
// outermost dimensions and the innermost dimension as the row, densely
// packed; the capacity is the element count.
//
// The element count is the product of the dimensions; a blob without
// dimensions holds nothing.
template <typename T>
class BlobGeneral : public ResourceBase, public FeatureMapInterface<T> {
public:
    using Ptr = std::shared_ptr<BlobGeneral<T>>;

    BlobGeneral() : plane_(std::make_shared<BlobPlane<T>>()) {}
    // Zero-filled. An invalid shape (see reshape) leaves the blob empty.
    explicit BlobGeneral(const std::vector<int>& shape, std::string name = "UNKNOWN_BLOBGENERAL")
        : ResourceBase("BlobGeneral", std::move(name)), plane_(std::make_shared<BlobPlane<T>>()) {
        reshape(shape, false);
    }
    // A copy owns its elements: its plane points at its own storage.
    BlobGeneral(const BlobGeneral& other) : ResourceBase(other), plane_(std::make_shared<BlobPlane<T>>()) {
        reshape(other.shape_, false);
        data_ = other.data_;
    }
    BlobGeneral& operator=(const BlobGeneral& other) {
        if (this != &other) {
            ResourceBase::operator=(other);
            reshape(other.shape_, false);
            data_ = other.data_;
        }
        return *this;
    }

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
        auto plane = std::make_shared<BlobPlane<T>>();
        plane->data = data_.data();
        plane->capacity = data_.size();
        plane->rowLength = shape.empty() || count == 0 ? 0 : shape.back();
        plane->rowStride = plane->rowLength;
        plane->rows = plane->rowLength ? static_cast<int>(count / plane->rowLength) : 0;
        plane_ = std::move(plane);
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

    std::vector<int> shape() const override { return shape_; }
    const std::vector<int>& dims() const { return shape_; }
    int count() const { return static_cast<int>(data_.size()); }

    // The elements in storage order, count() of them.
    T* data() { return data_.data(); }
    const T* data() const { return data_.data(); }
    std::shared_ptr<BlobPlane<T>> underneath() const override { return plane_; }

private:
    std::vector<int> shape_;
    std::vector<T> data_;
    std::shared_ptr<BlobPlane<T>> plane_;
};
