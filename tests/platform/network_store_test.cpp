/*
 * Tests NetworkStore and NetworkDetail. A JSON description of networks is parsed, and the store
 * built from it hands out a network by id along with the blobs its resources need. forward then
 * runs whatever model function the ModelRegistry holds for that id over those blobs. parse refuses
 * malformed descriptions with a reason, load_file ends the process on them, and forward ends it
 * when a bound image or blob does not match the description.
 */
#include <gtest/gtest.h>

#include <string>

#include "kelo_model/ModelFunctions.h"
#include "kelo_util/NetworkStore.h"
#include "support/TempDir.h"

namespace {

// One network of id 40: a 4 x 2 NV12 input (resource 1) and a 1 x 2 x 2
// output of 3 channels in cells of 8 bytes (resource 2).
const char* kDetail = R"({"networks": {"40": {"name": "Dummy", "model": "dummy.img",
    "inputs": [{"name": "data", "type": "NV12", "shape": [1, 2, 4, 3], "resource": 1}],
    "outputs": [{"name": "out", "type": "INT16", "shape": [1, 2, 2, 3], "cellStride": 8,
                 "scale": 0.125, "offset": 0, "resource": 2}]}}})";

// EXPECT, not ASSERT, because gtest's ASSERT macros work only in functions that return void.
NetworkStore makeStore() {
    std::string error;
    auto detail = NetworkDetail::parse(kDetail, error);
    EXPECT_TRUE(detail) << error;
    return NetworkStore(detail);
}

}  // namespace

TEST(NetworkStore, DummyNetworkRoundTripsValues) {
    NetworkStore store = makeStore();
    auto net = store.fetch(40);
    ASSERT_TRUE(net);
    EXPECT_EQ(net->name(), "Dummy");
    EXPECT_FALSE(store.fetch(41));
    // The first member is the inputs' resource and the second the outputs', 1 and 2 as the
    // description gives them.
    const auto sets = store.resource_union(40);
    EXPECT_EQ(sets, std::make_pair(uint64_t{1}, uint64_t{2}));

    auto resources = store.resources(40);
    const ResourceMap first = resources->produce_resources(3, 1, 2);
    EXPECT_EQ(first.at(1), resources->produce_resources(1, 1, 2).at(1)) << "the same blobs each call";
    // Resource 1 is the NV12 input, produced as an image resource.
    auto image = std::dynamic_pointer_cast<ResourceImage>(first.at(1));
    ASSERT_TRUE(image);
    AnnotationRecord truth;
    truth.objects.resize(3);
    // Three annotated objects, which the model below reads through call.truth.
    image->image()->set_annotations(truth);

    // The dummy model writes, per cell, the number of annotated objects plus the cell index and channel.
    singleton_ModelRegistry().set(40, [](const ModelCall& call) {
        NhwcWriter out(call.outputs->front());
        for (uint32_t h = 0; h < 2; ++h)
            for (uint32_t w = 0; w < 2; ++w)
                for (uint32_t c = 0; c < 3; ++c)
                    out.set(0, h, w, c, float(call.truth.objects.size()) + h * 2 + w + c * 0.125f);
    });
    EXPECT_TRUE(net->forward(pick(first, sets.first), pick(first, sets.second)));
    auto out = std::dynamic_pointer_cast<BlobSSCInt16>(first.at(2));
    ASSERT_TRUE(out);
    const auto values = out->to_float(false);
    // Cell (0, 0), channel 0 holds the 3 objects alone.
    EXPECT_EQ(values->data()[0], 3.0f);
    // Index 11 is cell (h 1, w 1), channel 2, since NHWC indexes (h * 2 + w) * 3 + c, giving 3 + 2
    // + 1 + 0.25. Steps of 0.125 match the output's scale, so the INT16 round trip is exact: 6.25
    // is stored as 50.
    EXPECT_EQ(values->data()[11], 3.0f + 3 + 0.25f);
    singleton_ModelRegistry().clear(40);
    // With no model registered for id 40, forward reports failure instead of running.
    EXPECT_FALSE(net->forward(pick(first, sets.first), pick(first, sets.second)));
}

TEST(NetworkStoreDeathTest, ForwardChecksWhatIsBound) {
    NetworkStore store = makeStore();
    auto net = store.fetch(40);
    const ResourceMap all = store.resources(40)->produce_resources(3, 1, 2);
    // A 4 x 4 image in place of the 4 x 2 input the description gives.
    ResourceMap wrongImage = {
        {1, std::make_shared<ResourceImage>(std::make_shared<ImageBase>(4, 4), "data")}};
    EXPECT_DEATH(net->forward(wrongImage, pick(all, 2)), "image of 4 x 4 .* bound to blob data of 4 x 2");
    // With an empty output map, forward dies naming the network and the missing resource.
    EXPECT_DEATH(net->forward(pick(all, 1), {}), "Dummy: blob out .resource 2. not given");
}

TEST(NetworkDetail, MalformedFilesAreRefusedWithTheReason) {
    struct Case {
        const char* text;
        const char* reason;
    };
    // Each text breaks one rule: unparsable JSON, networks that are not an object, a non-numeric
    // id, empty inputs, an unknown type, cell strides that are too small, not a whole number of
    // elements or negative, and a resource id with more than one bit set.
    const Case cases[] = {
        {"{", "parse"},
        {R"({"networks": []})", "no \"networks\" object"},
        {R"({"networks": {"x": {}}})", "network id \"x\" is not a number"},
        {R"({"networks": {"1": {"name": "A", "model": "a", "inputs": [], "outputs": []}}})",
         "\"inputs\" is not"},
        {R"({"networks": {"1": {"name": "A", "model": "a",
             "inputs": [{"name": "i", "type": "RGB", "shape": [1, 2, 2, 3], "resource": 1}],
             "outputs": [{"name": "o", "type": "INT16", "shape": [1, 1, 1, 1], "resource": 2}]}}})",
         "unknown type \"RGB\""},
        {R"({"networks": {"1": {"name": "A", "model": "a",
             "inputs": [{"name": "i", "type": "NV12", "shape": [1, 2, 2, 3], "resource": 1}],
             "outputs": [{"name": "o", "type": "INT16", "shape": [1, 1, 1, 4], "cellStride": 4, "resource": 2}]}}})",
         "\"cellStride\" below"},
        // 7 bytes are taken as 6, short of the 8 bytes of 4 channels.
        {R"({"networks": {"1": {"name": "A", "model": "a",
             "inputs": [{"name": "i", "type": "NV12", "shape": [1, 2, 2, 3], "resource": 1}],
             "outputs": [{"name": "o", "type": "INT16", "shape": [1, 1, 1, 4], "cellStride": 7, "resource": 2}]}}})",
         "\"cellStride\" below"},
        {R"({"networks": {"1": {"name": "A", "model": "a",
             "inputs": [{"name": "i", "type": "NV12", "shape": [1, 2, 2, 3], "resource": 1}],
             "outputs": [{"name": "o", "type": "FLOAT32", "shape": [1, 1, 1, 2], "cellStride": 10, "resource": 2}]}}})",
         "\"cellStride\" not a whole number of elements"},
        {R"({"networks": {"1": {"name": "A", "model": "a",
             "inputs": [{"name": "i", "type": "NV12", "shape": [1, 2, 2, 3], "resource": 1}],
             "outputs": [{"name": "o", "type": "INT16", "shape": [1, 1, 1, 4], "cellStride": -8, "resource": 2}]}}})",
         "\"cellStride\" is not a byte count"},
        {R"({"networks": {"1": {"name": "A", "model": "a",
             "inputs": [{"name": "i", "type": "NV12", "shape": [1, 2, 2, 3], "resource": 3}],
             "outputs": [{"name": "o", "type": "INT16", "shape": [1, 1, 1, 4], "resource": 2}]}}})",
         "not a single bit"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(NetworkDetail::parse(c.text, error)) << c.text;
        // Only part of the reason is matched, so the wording around it may change.
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

// "cellStride" is the device's: bytes from one cell to the next, an odd one
// rounded down to even; without it the channels are packed.
TEST(NetworkDetail, CellStrideIsBytes) {
    struct Case {
        const char* type;
        int channels;
        const char* stride;  // the "cellStride" member, or empty
        uint32_t cellBytes, bufSize;
    };
    // The buffer holds 2 x 2 cells of cellBytes each. 3 packed INT16 channels take 6 bytes, giving
    // 24; a stride of 8 gives 32, 9 rounds down to 8, and 7 rounds down to 6, the packed size.
    const Case cases[] = {
        {"INT16", 3, "", 6, 24},
        {"INT16", 3, R"(, "cellStride": 8)", 8, 32},
        {"INT16", 3, R"(, "cellStride": 9)", 8, 32},
        {"INT16", 3, R"(, "cellStride": 7)", 6, 24},
        {"FLOAT32", 3, R"(, "cellStride": 16)", 16, 64},
        {"FLOAT32", 3, "", 12, 48},
    };
    for (const Case& c : cases) {
        const std::string text = std::string(R"({"networks": {"1": {"name": "A", "model": "a",
             "inputs": [{"name": "i", "type": "NV12", "shape": [1, 2, 2, 3], "resource": 1}],
             "outputs": [{"name": "o", "type": ")") +
                                 c.type + R"(", "shape": [1, 2, 2, )" + std::to_string(c.channels) + "]" +
                                 c.stride + R"(, "resource": 2}]}}})";
        SCOPED_TRACE(text);
        std::string error;
        const auto detail = NetworkDetail::parse(text, error);
        ASSERT_TRUE(detail) << error;
        // Resource 2 is the output; its cell size and buffer size follow from its type, channel
        // count and cellStride.
        const KELO_MODEL_BLOB_INFO_S out = detail->blob_get(2, true, "A");
        EXPECT_EQ(out.cell_bytes(), c.cellBytes);
        EXPECT_EQ(out.u32BufSize, c.bufSize);
    }
}

TEST(NetworkDetailDeathTest, MalformedFileStopsNamingIt) {
    TempDir dir;
    const std::string path = dir.path() + "/networks.json";
    FILE* f = std::fopen(path.c_str(), "w");
    // "name" is a number, so the description is invalid at network 1.
    std::fputs(R"({"networks": {"1": {"name": 5}}})", f);
    std::fclose(f);
    EXPECT_DEATH(NetworkDetail::load_file(path), "network detail file .*networks.json is invalid: network 1");
    // A missing file ends the process too, and the message names the file.
    EXPECT_DEATH(NetworkDetail::load_file(dir.path() + "/none.json"), "none.json not found");
}
