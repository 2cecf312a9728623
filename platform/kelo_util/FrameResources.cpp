#include "kelo_util/FrameReader.h"

FrameReader::Ptr singleton_FrameReader() {
    static auto reader = std::make_shared<FrameReader>();
    return reader;
}
