/*
 * Converts ROI geometry, detector categories, typed blobs and the Residual record to and from the
 * datashared protobuf messages. The three numeric blob types share two templates: putShape writes
 * the dimensions, serializeRepeated copies the elements into the repeated data field, and
 * deserializeRepeated parses, checks the shape against the carried element count with takeShape,
 * and only then reshapes and fills the blob. Byte blobs take the same path with a single bytes
 * field and memcpy.
 */
#include "Proto/Serialization.h"

#include <glog/logging.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <vector>

void push(datashared::RoiInfo& info, const BoundBox<float>& box) {
    // Every value that vec(true) yields is appended to the repeated roi field, in order.
    for (const float v : box.vec(true)) info.add_roi(v);
}

void push(datashared::RoiInfo& info, const std::complex<float>& point) {
    info.add_point(point.real());
    info.add_point(point.imag());
}

datashared::RoiInfo_RoiType convert_roi_cate(uint64_t category) {
    // Built once, on the first call. Each key is a single bit, so a category with several bits set
    // or with none finds no entry: 1 << 10 (1024) gives DET_FACE, while 3 (human and cat together)
    // fails the CHECK below.
    static const std::unordered_map<uint64_t, datashared::RoiInfo_RoiType> mapType2Type = {
        {1u << 0, datashared::RoiInfo::DET_HUMAN},    {1u << 1, datashared::RoiInfo::DET_CAT},
        {1u << 2, datashared::RoiInfo::DET_DOG},      {1u << 3, datashared::RoiInfo::DET_HORSE},
        {1u << 12, datashared::RoiInfo::DET_HAND},    {1u << 10, datashared::RoiInfo::DET_FACE},
        {1u << 11, datashared::RoiInfo::DET_HEAD},    {1u << 20, datashared::RoiInfo::TRACKER_CLASS},
        {1u << 21, datashared::RoiInfo::TRACKER_GOT},
    };
    const auto it = mapType2Type.find(category);
    // A miss aborts the process, and the message names the category.
    CHECK(it != mapType2Type.end()) << "category " << category;
    return it->second;
}

namespace {

template <typename T, typename Msg>
void putShape(const BlobGeneral<T>& blob, Msg& msg) {
    auto* shape = msg.mutable_shape();  // present even without dimensions
    for (const int dim : blob.shape()) shape->add_dim(dim);
}

// The shape in `msg`, or false when a dimension does not fit an int or the
// shape's element count differs from `elements`. Checked before anything is
// allocated, so the bytes bound every allocation.
template <typename Msg>
bool takeShape(const Msg& msg, size_t elements, std::vector<int>& shape) {
    shape.clear();
    for (const int64_t dim : msg.shape().dim()) {
        // A negative dimension, or one above INT_MAX, is refused before the count is computed, so
        // the shape only ever holds non-negative ints.
        if (dim < 0 || dim > std::numeric_limits<int>::max()) return false;
        shape.push_back(static_cast<int>(dim));
    }
    // Dimensions {2, 3} need exactly 6 carried elements; 5 or 7 give false. A negative count never
    // matches.
    const int64_t count = BlobGeneral<int>::countOf(shape);
    return count >= 0 && static_cast<uint64_t>(count) == elements;
}

template <typename Msg, typename T>
std::string serializeRepeated(const BlobGeneral<T>& blob) {
    Msg msg;
    putShape(blob, msg);
    // Appends blob.count() elements from the blob's storage, in order, after the shape.
    msg.mutable_data()->Add(blob.data(), blob.data() + blob.count());
    return msg.SerializeAsString();
}

template <typename Msg, typename T>
bool deserializeRepeated(const std::string& bytes, BlobGeneral<T>& blob) {
    Msg msg;
    std::vector<int> shape;
    // The element count is the size of the repeated field. A parse failure or a shape mismatch
    // returns here, before the blob is reshaped.
    if (!msg.ParseFromString(bytes) || !takeShape(msg, static_cast<size_t>(msg.data_size()), shape)) {
        return false;
    }
    // A failed reshape also returns false, before anything is copied.
    if (!blob.reshape(shape, false)) return false;
    // takeShape has made the element count equal to the shape's count, so the copy exactly fills
    // the reshaped blob.
    std::copy(msg.data().begin(), msg.data().end(), blob.data());
    return true;
}

}  // namespace

std::string serialize(const BlobGeneral<float>& blob) {
    return serializeRepeated<datashared::BlobFloat>(blob);
}
std::string serialize(const BlobGeneral<double>& blob) {
    return serializeRepeated<datashared::BlobDouble>(blob);
}
std::string serialize(const BlobGeneral<int>& blob) {
    return serializeRepeated<datashared::BlobS32>(blob);
}

std::string serialize(const BlobGeneral<unsigned char>& blob) {
    datashared::BlobBytes msg;
    putShape(blob, msg);
    // The bytes go out as one string field of count() bytes, not as a repeated field.
    msg.set_data(reinterpret_cast<const char*>(blob.data()), static_cast<size_t>(blob.count()));
    return msg.SerializeAsString();
}

bool deserialize(const std::string& bytes, BlobGeneral<float>& blob) {
    return deserializeRepeated<datashared::BlobFloat>(bytes, blob);
}
bool deserialize(const std::string& bytes, BlobGeneral<double>& blob) {
    return deserializeRepeated<datashared::BlobDouble>(bytes, blob);
}
bool deserialize(const std::string& bytes, BlobGeneral<int>& blob) {
    return deserializeRepeated<datashared::BlobS32>(bytes, blob);
}

bool deserialize(const std::string& bytes, BlobGeneral<unsigned char>& blob) {
    datashared::BlobBytes msg;
    std::vector<int> shape;
    // Here the element count is the length of the string in bytes.
    if (!msg.ParseFromString(bytes) || !takeShape(msg, msg.data().size(), shape)) return false;
    if (!blob.reshape(shape, false)) return false;
    // With a zero-element shape and no bytes, this returns true without copying.
    if (!msg.data().empty()) std::memcpy(blob.data(), msg.data().data(), msg.data().size());
    return true;
}

std::string serialize(const Residual& residual) {
    datashared::Residual msg;
    msg.set_normal_exit(residual.normal_exit);
    msg.set_horizontal_not_vertical(residual.horizontal_not_vertical);
    msg.set_width(residual.width);
    msg.set_height(residual.height);
    // The deque's values are appended one by one, in order.
    for (const int32_t v : residual.roi_vec_center_as_origin) msg.add_roi_vec_center_as_origin(v);
    return msg.SerializeAsString();
}

bool deserialize(const std::string& bytes, Residual& residual) {
    residual = Residual();
    datashared::Residual msg;
    // A parse failure returns with the defaults set above, not with the earlier contents.
    if (!msg.ParseFromString(bytes)) return false;
    residual.normal_exit = msg.normal_exit();
    residual.horizontal_not_vertical = msg.horizontal_not_vertical();
    residual.width = msg.width();
    residual.height = msg.height();
    // Replaces the deque's contents with the repeated field's values, in their order.
    residual.roi_vec_center_as_origin.assign(msg.roi_vec_center_as_origin().begin(),
                                             msg.roi_vec_center_as_origin().end());
    return true;
}
