#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "kelo_core/Annotation.h"
#include "kelo_core/BlobInfo.h"

// What a model function receives for one run: the network id, its input and
// output blob descriptions with resolved addresses (sizes already checked by
// the network store), and the annotations of the first input's block.
struct ModelCall {
    int networkId = 0;
    const std::vector<KELO_MODEL_BLOB_INFO_S>* inputs = nullptr;
    const std::vector<KELO_MODEL_BLOB_INFO_S>* outputs = nullptr;
    AnnotationRecord truth;
};

using ModelFunction = std::function<void(const ModelCall&)>;

// Model functions by network id, starting with the built-in ones (the
// detectors, DetectorModels.h). Tests may set any id, replacing what was
// there; clearing an id leaves the network without a model.
class ModelRegistry {
public:
    void set(int networkId, ModelFunction fn);
    void clear(int networkId);
    // An empty function when none is set.
    ModelFunction find(int networkId) const;
};

ModelRegistry& singleton_ModelRegistry();

// One output layer of a grid detector: its "<layer>_cls" and "<layer>_loc"
// blobs and its stride in input pixels.
struct GridLayer {
    const KELO_MODEL_BLOB_INFO_S* cls = nullptr;
    const KELO_MODEL_BLOB_INFO_S* loc = nullptr;
    float stride = 0;
};

// The call's "<layer>_cls" outputs paired with their "_loc" twins, in output
// order, for an input of inW x inH; `what` names the model in the fatal texts
// (a "_cls" without its "_loc", no "_cls" output at all).
std::vector<GridLayer> gridLayersOf(const ModelCall& call, uint32_t inW, uint32_t inH, const char* what);

// Writes into an output blob in its NHWC layout with its cell stride (bytes),
// quantising INT16 blobs (saturating) and storing FLOAT32 blobs as they are.
class NhwcWriter {
public:
    // Resolves the blob's data through the memory registry (fatal when it
    // does not resolve for the blob's whole size).
    explicit NhwcWriter(const KELO_MODEL_BLOB_INFO_S& blob);

    // A value as the blob stores it, for a model that writes one value to
    // many elements.
    struct Encoded {
        uint8_t bytes[4];
    };
    Encoded encode(float value) const {
        Encoded e{};
        if (int16_) {
            const int16_t raw = quantise_int16(value, scale_, offset_);
            std::memcpy(e.bytes, &raw, 2);
        } else {
            std::memcpy(e.bytes, &value, 4);
        }
        return e;
    }
    // Inline: the models call it for every element they write.
    void set(uint32_t n, uint32_t h, uint32_t w, uint32_t c, const Encoded& value) {
        if (n >= n_ || h >= h_ || w >= w_ || c >= c_) outside(n, h, w, c);
        uint8_t* at = data_ + ((size_t(n) * h_ + h) * w_ + w) * cellBytes_ + c * elementBytes_;
        std::memcpy(at, value.bytes, int16_ ? 2 : 4);
    }
    void set(uint32_t n, uint32_t h, uint32_t w, uint32_t c, float value) { set(n, h, w, c, encode(value)); }
    // Every element, padding included, to `value`.
    void fill(float value);

    uint32_t height() const { return h_; }
    uint32_t width() const { return w_; }
    uint32_t channels() const { return c_; }

private:
    // Fatal: the element lies outside the blob.
    [[noreturn]] void outside(uint32_t n, uint32_t h, uint32_t w, uint32_t c) const;

    const KELO_MODEL_BLOB_INFO_S& blob_;
    uint8_t* data_;
    uint32_t n_, h_, w_, c_;
    // The blob's layout and scale, read once: set() runs for every element.
    size_t cellBytes_, elementBytes_;
    bool int16_;
    float scale_;
    int32_t offset_;
};
