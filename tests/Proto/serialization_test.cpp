/*
 * Checks how the program's Residual and BlobGeneral structures convert to and from their protobuf
 * wire form. It uses serialize/deserialize round trips, parses the output with the generated
 * datashared messages, and builds messages by hand that break the blob rules. The helpers in the
 * anonymous namespace build a blob from a shape and values, read its elements back, and write wire
 * bytes with any shape and element count, so that refusals can be tested. The ROI helpers push and
 * convert_roi_cate are covered too, including the abort on an unknown category.
 */
#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "Proto/DataShared.pb.h"
#include "Proto/Serialization.h"

namespace {

// Builds a blob of the given shape and fills it with values in element order. The EXPECT_EQ checks
// that the value count equals the shape's element count, so shape {2, 3} needs six values.
template <typename T>
BlobGeneral<T> blobOf(const std::vector<int>& shape, const std::vector<T>& values) {
    BlobGeneral<T> blob(shape);
    EXPECT_EQ(static_cast<size_t>(blob.count()), values.size());
    std::copy(values.begin(), values.end(), blob.data());
    return blob;
}

template <typename T>
std::vector<T> elements(const BlobGeneral<T>& blob) {
    // Copies the blob's count() elements from data() into a vector, so two blobs can be compared
    // with EXPECT_EQ.
    return std::vector<T>(blob.data(), blob.data() + blob.count());
}

template <typename T>
void expectRoundTrip(const std::vector<int>& shape, const std::vector<T>& values) {
    const BlobGeneral<T> in = blobOf(shape, values);
    // The output starts with shape {7}, so the shape check below shows that deserialize replaces a
    // prior shape instead of keeping it.
    BlobGeneral<T> out(std::vector<int>{7});  // any prior shape
    ASSERT_TRUE(deserialize(serialize(in), out));
    EXPECT_EQ(out.shape(), shape);
    EXPECT_EQ(elements(out), values);
}

// Wire bytes of a blob message whose shape and data are given freely.
template <typename Msg>
std::string blobMessage(const std::vector<int64_t>& dims, int elements) {
    // Msg must have a shape submessage with add_dim and a repeated data field. The dims are
    // int64_t so that a case can write dimensions that do not fit an int. Every element is 1,
    // since only the count matters.
    Msg msg;
    for (const auto d : dims) msg.mutable_shape()->add_dim(d);
    for (int i = 0; i < elements; ++i) msg.add_data(1);
    return msg.SerializeAsString();
}

std::string bytesMessage(const std::vector<int64_t>& dims, size_t elements) {
    // The byte blob carries its data as one bytes field, so the element count is the string
    // length.
    datashared::BlobBytes msg;
    for (const auto d : dims) msg.mutable_shape()->add_dim(d);
    msg.set_data(std::string(elements, 'b'));
    return msg.SerializeAsString();
}

}  // namespace

TEST(Serialization, ResidualRoundTrip) {
    Residual in;
    in.normal_exit = true;
    in.horizontal_not_vertical = 1;
    in.width = 1920;
    in.height = 1080;
    in.roi_vec_center_as_origin = {1, 2, 3};
    Residual out;
    ASSERT_TRUE(deserialize(serialize(in), out));
    EXPECT_TRUE(out.normal_exit);
    EXPECT_EQ(out.horizontal_not_vertical, 1);
    EXPECT_EQ(out.width, 1920);
    EXPECT_EQ(out.height, 1080);
    EXPECT_EQ(out.roi_vec_center_as_origin, std::deque<int32_t>({1, 2, 3}));
}

TEST(Serialization, ResidualEncoding) {
    // Field numbers 1..5, the list packed: 08 01 10 01 18 80 0F 20 B8 08 2A 03 01 02 03.
    Residual in;
    in.normal_exit = true;
    in.horizontal_not_vertical = 1;
    in.width = 1920;
    in.height = 1080;
    in.roi_vec_center_as_origin = {1, 2, 3};
    EXPECT_EQ(serialize(in), std::string("\x08\x01\x10\x01\x18\x80\x0F\x20\xB8\x08\x2A\x03\x01\x02\x03", 15));

    // Defaults of the message are not written: false and zero sizes encode to nothing.
    Residual zero;
    // Residual's own defaults are -1 (see the reset test below), so the sizes are set to 0 here to
    // reach the proto3 defaults that are left off the wire.
    zero.horizontal_not_vertical = 0;
    zero.width = 0;
    zero.height = 0;
    EXPECT_EQ(serialize(zero), "");
}

TEST(Serialization, ResidualDeserializeResetsFirst) {
    Residual r;
    r.normal_exit = true;
    r.width = 5;
    r.roi_vec_center_as_origin = {9};
    // The input does not parse, yet every field ends at the structure's defaults. This shows
    // deserialize resets the target before parsing, whether parsing then succeeds or not.
    EXPECT_FALSE(deserialize(std::string("\xFF\xFF\xFF", 3), r));
    EXPECT_FALSE(r.normal_exit);
    EXPECT_EQ(r.horizontal_not_vertical, -1);
    EXPECT_EQ(r.width, -1);
    EXPECT_EQ(r.height, -1);
    EXPECT_TRUE(r.roi_vec_center_as_origin.empty());

    // The empty message is valid: proto3 zeros, not the structure's -1.
    r.roi_vec_center_as_origin = {4};
    ASSERT_TRUE(deserialize("", r));
    EXPECT_FALSE(r.normal_exit);
    EXPECT_EQ(r.horizontal_not_vertical, 0);
    EXPECT_EQ(r.width, 0);
    EXPECT_EQ(r.height, 0);
    EXPECT_TRUE(r.roi_vec_center_as_origin.empty());
}

TEST(Serialization, BlobRoundTrips) {
    // The cases cover each element type, with extreme values: 1e300, INT_MAX and INT_MIN, and 0
    // and 255 for unsigned char.
    expectRoundTrip<float>({2, 3}, {0.f, 1.5f, -2.f, 3.25f, 4.f, 5.f});
    expectRoundTrip<double>({3}, {1e300, -0.5, 2.0});
    expectRoundTrip<int>({1, 2, 2},
                         {-7, 0, std::numeric_limits<int>::max(), std::numeric_limits<int>::min()});
    expectRoundTrip<unsigned char>({2, 2}, {0, 255, 0xAA, 7});
    // Shape {0} has no elements, and shape {} has no dimensions and no values; both must round
    // trip with an empty element list.
    expectRoundTrip<float>({0}, {});
    expectRoundTrip<unsigned char>({}, {});
}

TEST(Serialization, FloatBlobMessageLayout) {
    const BlobGeneral<float> in = blobOf<float>({2, 3}, {1, 2, 3, 4, 5, 6});
    datashared::BlobFloat msg;
    // Parses serialize's output directly with BlobFloat to pin the layout: the dims in order, then
    // the six values in element order.
    ASSERT_TRUE(msg.ParseFromString(serialize(in)));
    ASSERT_EQ(msg.shape().dim_size(), 2);
    EXPECT_EQ(msg.shape().dim(0), 2);
    EXPECT_EQ(msg.shape().dim(1), 3);
    ASSERT_EQ(msg.data_size(), 6);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(msg.data(i), static_cast<float>(i + 1));
    // The shape is written even for a blob without dimensions.
    datashared::BlobFloat empty;
    ASSERT_TRUE(empty.ParseFromString(serialize(BlobGeneral<float>())));
    EXPECT_TRUE(empty.has_shape());
}

TEST(Serialization, BlobMismatchesAreRefused) {
    // huge is 2^40, well beyond int.
    const int64_t huge = int64_t{1} << 40;
    struct Case {
        const char* name;
        std::vector<int64_t> dims;
        int elements;
    };
    // Each case is tried on all four blob message types. Case {2^30, 2^30} has a product of 2^60.
    // Case (2^32)+2 would become 2 if cut to 32 bits, which would match its 2 elements. Case
    // {2^20, 2^10} fits an int at 2^30 but carries no data.
    const std::vector<Case> cases = {
        {"fewer elements than the shape", {2, 3}, 5},
        {"more elements than the shape", {2, 3}, 7},
        {"no shape but elements", {}, 3},
        {"negative dimension", {-2, -3}, 6},
        {"dimension beyond int", {huge, 1}, 1},
        {"product beyond int", {1 << 30, 1 << 30}, 1},
        {"dimension cut to 32 bits would match", {(int64_t{1} << 32) + 2}, 2},
        {"huge shape with no data", {1 << 20, 1 << 10}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every blob starts with shape {4}, so the checks after the refusals can show that a
        // refused blob is left as it was.
        BlobGeneral<float> f(std::vector<int>{4});
        BlobGeneral<double> d(std::vector<int>{4});
        BlobGeneral<int> s(std::vector<int>{4});
        BlobGeneral<unsigned char> b(std::vector<int>{4});
        EXPECT_FALSE(deserialize(blobMessage<datashared::BlobFloat>(c.dims, c.elements), f));
        EXPECT_FALSE(deserialize(blobMessage<datashared::BlobDouble>(c.dims, c.elements), d));
        EXPECT_FALSE(deserialize(blobMessage<datashared::BlobS32>(c.dims, c.elements), s));
        EXPECT_FALSE(deserialize(bytesMessage(c.dims, static_cast<size_t>(c.elements)), b));
        // A refused blob keeps what it had.
        EXPECT_EQ(f.shape(), std::vector<int>{4});
        EXPECT_EQ(b.count(), 4);
    }
    BlobGeneral<float> f;
    EXPECT_FALSE(deserialize(std::string("\x0A\xFF", 2), f));  // truncated message
}

TEST(Serialization, RoiHelpers) {
    datashared::RoiInfo info;
    // A complex point is appended to point as its real part, then its imaginary part.
    push(info, std::complex<float>(0.25f, 0.75f));
    ASSERT_EQ(info.point_size(), 2);
    EXPECT_EQ(info.point(0), 0.25f);
    EXPECT_EQ(info.point(1), 0.75f);

    BoundBox<float> box;
    box.reset(std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}, true);
    // Pushing a box appends the same values that box.vec(true) returns, in the same order; the
    // loop below checks this element by element.
    push(info, box);
    const std::vector<float> corners = box.vec(true);
    ASSERT_EQ(info.roi_size(), static_cast<int>(corners.size()));
    for (int i = 0; i < info.roi_size(); ++i) EXPECT_EQ(info.roi(i), corners[static_cast<size_t>(i)]);

    // Maps category bit values to RoiInfo types. The death test below shows that 16 has no entry.
    const std::vector<std::pair<uint64_t, datashared::RoiInfo_RoiType>> table = {
        {1, datashared::RoiInfo::DET_HUMAN},         {2, datashared::RoiInfo::DET_CAT},
        {4, datashared::RoiInfo::DET_DOG},           {8, datashared::RoiInfo::DET_HORSE},
        {4096, datashared::RoiInfo::DET_HAND},       {1024, datashared::RoiInfo::DET_FACE},
        {2048, datashared::RoiInfo::DET_HEAD},       {1048576, datashared::RoiInfo::TRACKER_CLASS},
        {2097152, datashared::RoiInfo::TRACKER_GOT},
    };
    for (const auto& [cate, type] : table) EXPECT_EQ(convert_roi_cate(cate), type) << cate;
}

TEST(SerializationDeathTest, UnknownCategoryIsACallerBug) {
    // The regex escapes the parentheses of the CHECK text; convert_roi_cate aborts rather than
    // returning a default type.
    EXPECT_DEATH(convert_roi_cate(16), "Check failed: it != mapType2Type.end\\(\\) ");
}

TEST(DataShared, EmptyDisplayInfoWritesScalarsOnly) {
    datashared::DisplayInfo info;
    info.set_frame_id(5);
    // Only frame_id is set, so nothing else reaches the encoding.
    EXPECT_EQ(info.SerializeAsString(), std::string("\x08\x05", 2));
}
