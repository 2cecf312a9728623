#pragma once

#include <glog/logging.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <boost/noncopyable.hpp>

#include "kelo_core/LogLimit.h"
#include "kelo_core/MiSys.h"
#include "kelo_core/Resource.h"

// Rows of elements in one stretch of memory: `highDimS` rows of `width`
// valid elements, `stride` elements apart, in `capacity` elements at `data`.
// Feature maps show their storage this way (see underneath()), and a camera
// frame mapped by physical address is one too: then `phyAddr` and
// `phy_capacity` (bytes) say what was mapped, and with `ownsMapping` the
// destructor unmaps it (MiSys.h). A failed unmapping is an ERROR line, never
// the end of the process: the address came from another process.
template <typename T>
class BlobLine : private boost::noncopyable {
public:
    BlobLine() = default;
    // Over physical memory that the caller maps next: nothing is mapped and
    // `data` stays null until then.
    BlobLine(uint64_t phy, uint32_t phyCapacity, uint32_t elements, int rows, int rowStride, int rowWidth)
        : phyAddr(phy),
          phy_capacity(phyCapacity),
          capacity(elements),
          highDimS(rows),
          stride(rowStride),
          width(rowWidth) {}
    virtual ~BlobLine() { unmap(); }

    // "highDimS = R, stride = S, width = W" and a newline; with `dump` not 0
    // each row after it: the first `width` elements, "| ", the rest up to
    // `stride`, each as "0x" and two upper-case hexadecimal digits and a blank.
    virtual std::string print(int dump) const {
        std::string text = "highDimS = " + std::to_string(highDimS) + ", stride = " + std::to_string(stride) +
                           ", width = " + std::to_string(width) + "\n";
        if (dump != 0) appendRows(text, data, highDimS);
        return text;
    }

    T* data = nullptr;
    uint64_t phyAddr = 0;
    bool ownsMapping = false;
    uint32_t phy_capacity = 0;
    uint32_t capacity = 0;
    int32_t highDimS = 0;
    int32_t stride = 0;
    int32_t width = 0;

protected:
    void appendRows(std::string& text, const T* first, int rows) const {
        if (!first) return;
        for (int r = 0; r < rows; ++r) {
            const T* row = first + static_cast<size_t>(r) * static_cast<size_t>(stride);
            for (int i = 0; i < width; ++i) appendElement(text, row[i]);
            text += "| ";
            for (int i = width; i < stride; ++i) appendElement(text, row[i]);
            text += "\n";
        }
    }

private:
    static void appendElement(std::string& text, T value) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02X ", static_cast<unsigned>(static_cast<unsigned char>(value)));
        text += hex;
    }

    void unmap() {
        if (!ownsMapping) return;
        ownsMapping = false;
        const int ret = MI_SYS_Munmap(data, phy_capacity);
        if (ret == 0) return;
        LOG_LIMITED(ERROR) << "Check failed: success == 0 "
                           << "MI_SYS_Munmap failed. data=0x" << std::hex << reinterpret_cast<uintptr_t>(data)
                           << ", ret=" << ret << std::dec << ", capacity=" << phy_capacity;
    }
};

// A BlobLine seen as `highDimHS` planes of `height` rows each, one after the
// other (a camera frame: one plane of its luma rows and chroma rows).
template <typename T>
class BlobPlane : public BlobLine<T> {
public:
    BlobPlane() = default;
    BlobPlane(uint64_t phy, uint32_t phyCapacity, uint32_t elements, int rows, int rowStride, int rowWidth)
        : BlobLine<T>(phy, phyCapacity, elements, rows, rowStride, rowWidth) {}
    ~BlobPlane() override = default;

    // "highDimHS = P, height = H, stride = S, width = W" and a newline; with
    // `dump` not 0 each plane's rows as BlobLine prints them, each plane
    // followed by the line "------ ------".
    std::string print(int dump) const override {
        std::string text =
            "highDimHS = " + std::to_string(highDimHS) + ", height = " + std::to_string(height) +
            ", stride = " + std::to_string(this->stride) + ", width = " + std::to_string(this->width) + "\n";
        if (dump == 0 || highDimHS <= 0 || !this->data) return text;
        const size_t planeElements = static_cast<size_t>(height) * static_cast<size_t>(this->stride);
        for (int p = 0; p < highDimHS; ++p) {
            this->appendRows(text, this->data + p * planeElements, height);
            text += "------ ------\n";
        }
        return text;
    }

    int32_t highDimHS = 0;
    int32_t height = 0;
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
        for (int r = 0; r < mine->highDimS; ++r) {
            std::copy(theirs->data + size_t(r) * theirs->stride,
                      theirs->data + size_t(r) * theirs->stride + theirs->width,
                      mine->data + size_t(r) * mine->stride);
        }
    }

    bool sameShape(const FeatureMapInterface& another) const {
        const auto a = underneath();
        const auto b = another.underneath();
        return a->highDimS == b->highDimS && a->width == b->width;
    }

private:
    template <typename F>
    void walk(const FeatureMapInterface& another, F f) const {
        const auto a = underneath();
        const auto b = another.underneath();
        for (int r = 0; r < a->highDimS; ++r) {
            const T* pa = a->data + size_t(r) * a->stride;
            const T* pb = b->data + size_t(r) * b->stride;
            for (int i = 0; i < a->width; ++i) f(pa[i], pb[i]);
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
        plane->capacity = static_cast<uint32_t>(data_.size());
        plane->width = shape.empty() || count == 0 ? 0 : shape.back();
        plane->stride = plane->width;
        plane->highDimS = plane->width ? static_cast<int>(count / plane->width) : 0;
        plane->highDimHS = 1;
        plane->height = plane->highDimS;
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
